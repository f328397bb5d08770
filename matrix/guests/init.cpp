// The matrix's cell runner: the init of every matrix guest, and on the host
// the program that runs one probe under a layer.
//
// As PID 1 with no arguments (a VM or user-mode Linux guest) it runs each
// program found in /probes (the probe) and /controls (the control, whose
// peek comes from the tracer's own thread) once, under the layer of the
// same flavour in /layers if there is one: first as root, then as the
// unprivileged user nobody (uid and gid 65534, no capabilities); in a
// guest of more than one CPU, as many programs at once as it has CPUs.  It
// writes one record per program on the console, in that order, and powers
// the machine off.  Anywhere else it is started as
//   init CELL PROGRAM [ARGS...]
// runs PROGRAM once as a child subreaper, and writes the one record on its
// standard output; as
//   init --cells CELL PROGRAM [CELL PROGRAM]...
// it does so for each CELL and its PROGRAM in turn (a sandbox that takes
// long to start is started once for them all).  Either way it waits for
// each program and then for every process the program left behind, which
// are handed to it.
//
// A record is one line the host can split on blanks without ambiguity:
//   PEEKUSER-RESULT <cell> <status> <children> <stdout> <stderr> END
// <cell> names what ran: FLAVOUR:ASKER:USER, as i386:sibling:root (in a
// guest) or whatever the host passed; <status> is exit:N or signal:N;
// <children> lists the fates of the processes left behind, comma-separated,
// or "-"; <stdout> and <stderr> are hexadecimal, or "-" when empty.  A
// program that cannot be executed at all gives instead
//   PEEKUSER-NOEXEC <cell> <error> END
// with the system's text for execvp's error in hexadecimal.  In a guest,
// the records follow the boot mark
//   PEEKUSER-BOOTED <token>
// where <token> is the run's: the host makes it anew for each run and puts
// it on no command line, so that the kernel's echo of its command line
// cannot pass for the records.  PEEKUSER-DONE follows the last record.
//
// A user-mode Linux guest finds its token in its archive's /boot-token.  A
// QEMU guest, which may be saved once booted and resumed by later runs,
// has none there: once booted, its init says
//   PEEKUSER-READY
// on a line of its own and reads from the console (which does not echo)
// the token on a line, then the rounds it is asked in, a line each, then
//   PEEKUSER-GO
// With no line of rounds it runs its programs once, unmarked.  Each line
// of a round is the sysctl settings (PATH=VALUE, PATH under /proc/sys,
// blank-separated; none for a round as booted) made before the round's
// programs run and undone after them, and apparmor.profile=NAME, the
// AppArmor profile that its programs run under.  Each round begins with
//   PEEKUSER-ROUND <n>
// counted from 0.  A setting that cannot be made gives
//   PEEKUSER-UNSET <n> <error> END
// and the round's programs do not run; one that cannot be undone gives
//   PEEKUSER-STUCK <n> <error> END
// and no further round runs.  <error> is hexadecimal, "PATH: " and the
// system's text.

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int console_level_emergencies_only = 1;
constexpr uid_t nobody = 65534;  // and its group, as Debian numbers them

void end_process_group(int /*signal*/) { kill(0, SIGKILL); }
constexpr int syslog_action_console_level = 8;
constexpr size_t token_size = 64;  // the host's token is 32 hexadecimal digits

// Keeps of TEXT, in place, its hexadecimal digits up to the first other
// byte: the token, whatever came after it.
void keep_token(char *text) {
  size_t length = 0;
  while (isxdigit(static_cast<unsigned char>(text[length])) != 0) {
    ++length;
  }
  text[length] = '\0';
}

// Reads the run's boot token from /boot-token into TOKEN; false if there is
// no such file.
bool read_token_file(char (&token)[token_size + 1]) {
  token[0] = '\0';
  const int fd = open("/boot-token", O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    return false;
  }
  const ssize_t got = read(fd, token, token_size);
  close(fd);
  token[got > 0 ? got : 0] = '\0';
  keep_token(token);
  return true;
}

void print_fate(int status) {
  if (WIFEXITED(status)) {
    printf("exit:%d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    printf("signal:%d", WTERMSIG(status));
  } else {
    printf("status:%d", status);
  }
}

void print_hex(const unsigned char *data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    printf("%02x", data[i]);
  }
  printf("%s", size == 0 ? "-" : "");
}

// Prints what a memory file holds, from its start, in hexadecimal.
void print_hex_file(int fd) {
  unsigned char buf[256];
  ssize_t got = 0;
  off_t at = 0;
  bool any = false;
  while ((got = pread(fd, buf, sizeof buf, at)) > 0) {
    print_hex(buf, static_cast<size_t>(got));
    at += got;
    any = true;
  }
  if (!any) {
    print_hex(buf, 0);
  }
}

// Leaves root for nobody: its groups, then its group, then its user, which
// drops every capability.  Says on standard error why it could not.
bool become_nobody() {
  if (setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0) {
    return true;
  }
  perror("cannot become nobody");
  return false;
}

// The setting of a round that names the AppArmor profile its programs
// run under, rather than a sysctl: the profile is one of the policy that
// the guest's archive holds at apparmor_policy, which the first such
// round of a boot loads.
constexpr char apparmor_setting[] = "apparmor.profile";
constexpr char apparmor_policy[] = "/peekuser-apparmor";
constexpr size_t policy_size = 1 << 16;

// Loads (or replaces) the AppArmor policy of the archive into the kernel,
// through securityfs; false, with errno set, if it could not.
bool load_policy() {
  mkdir("/sys", 0555);
  mount("sysfs", "/sys", "sysfs", 0, nullptr);
  mount("securityfs", "/sys/kernel/security", "securityfs", 0, nullptr);
  char policy[policy_size];
  const int in = open(apparmor_policy, O_RDONLY | O_CLOEXEC);
  if (in == -1) {
    return false;
  }
  const ssize_t size = read(in, policy, sizeof policy);
  int error = errno;
  close(in);
  if (size <= 0 || static_cast<size_t>(size) == sizeof policy) {
    errno = size < 0 ? error : EFBIG;
    return false;
  }
  const int out = open("/sys/kernel/security/apparmor/.replace", O_WRONLY | O_CLOEXEC);
  if (out == -1) {
    return false;
  }
  const bool loaded = write(out, policy, static_cast<size_t>(size)) == size;
  error = errno;
  close(out);
  errno = error;
  return loaded;
}

// Has this process's next exec enter the AppArmor profile PROFILE, as
// aa_change_onexec does; false, with errno set, if it could not.
bool confine_on_exec(const char *profile) {
  int fd = open("/proc/self/attr/apparmor/exec", O_WRONLY | O_CLOEXEC);
  if (fd == -1) {
    fd = open("/proc/self/attr/exec", O_WRONLY | O_CLOEXEC);
  }
  if (fd == -1) {
    return false;
  }
  char request[256];
  const int length = snprintf(request, sizeof request, "exec %s", profile);
  const bool done = length > 0 && static_cast<size_t>(length) < sizeof request &&
                    write(fd, request, static_cast<size_t>(length)) == length;
  const int error = errno;
  close(fd);
  errno = error;
  return done;
}

// Runs argv[0] with standard output and standard error in memory files,
// as nobody if AS_NOBODY and in the AppArmor profile PROFILE if one is
// named, and writes its record for CELL.  An exec error comes back
// through a pipe that closes on a successful exec.
void run_program(const char *cell, char *const argv[], bool as_nobody, const char *profile) {
  const int out = memfd_create("probe.out", MFD_CLOEXEC);
  const int err = memfd_create("probe.err", MFD_CLOEXEC);
  int exec_error[2] = {-1, -1};
  if (out == -1 || err == -1 || pipe2(exec_error, O_CLOEXEC) != 0) {
    printf("PEEKUSER-INIT-ERROR cannot run %s: %s\n", argv[0], strerror(errno));
    return;
  }
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    // On the host, the program dies with the cell runner, which dies with
    // the matrix: a killed matrix leaves nothing running.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull != -1) {
      dup2(devnull, STDIN_FILENO);
    }
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (as_nobody && !become_nobody()) {
      _exit(127);
    }
    // A profile that cannot be entered is the cell's own answer, never
    // one that passes for a program the kernel cannot execute.
    if (profile[0] != '\0' && !confine_on_exec(profile)) {
      fprintf(stderr, "cannot enter the AppArmor profile %s: %s\n", profile, strerror(errno));
      _exit(126);
    }
    // A bare command name is looked up in PATH.  execvp is not used for
    // paths: for a file the kernel cannot execute it would try /bin/sh,
    // and report that shell's absence instead of the kernel's answer.
    if (strchr(argv[0], '/') != nullptr) {
      execv(argv[0], argv);
    } else {
      execvp(argv[0], argv);
    }
    const int error = errno;
    (void)!write(exec_error[1], &error, sizeof error);
    _exit(127);
  }
  close(exec_error[1]);
  int error = 0;
  const bool exec_failed =
      pid != -1 && read(exec_error[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error);
  close(exec_error[0]);

  int status = 0;
  if (pid == -1 || waitpid(pid, &status, 0) != pid) {
    printf("PEEKUSER-INIT-ERROR cannot run %s: %s\n", argv[0], strerror(errno));
  } else if (exec_failed) {
    const char *text = strerror(error);
    printf("PEEKUSER-NOEXEC %s ", cell);
    print_hex(reinterpret_cast<const unsigned char *>(text), strlen(text));
    printf(" END\n");
  } else {
    printf("PEEKUSER-RESULT %s ", cell);
    print_fate(status);
    printf(" ");
    int child_status = 0;
    bool first = true;
    while (waitpid(-1, &child_status, __WALL) > 0) {
      printf("%s", first ? "" : ",");
      print_fate(child_status);
      first = false;
    }
    printf("%s ", first ? "-" : "");
    print_hex_file(out);
    printf(" ");
    print_hex_file(err);
    printf(" END\n");
  }
  fflush(stdout);
  close(out);
  close(err);
}

// Runs FOLDER/FLAVOUR, the program of ASKER, under /layers/FLAVOUR where
// the guest has one (a program that runs another, such as QEMU's user
// mode), as USER: root, or nobody.
void run_guest_program(const char *folder, const char *asker, const char *flavour, const char *user,
                       const char *profile) {
  char path[64];
  char layer[64];
  char cell[64];
  snprintf(path, sizeof path, "/%s/%s", folder, flavour);
  snprintf(layer, sizeof layer, "/layers/%s", flavour);
  snprintf(cell, sizeof cell, "%s:%s:%s", flavour, asker, user);
  if (access(path, F_OK) != 0) {
    return;
  }
  char *const alone[] = {path, nullptr};
  char *const layered[] = {layer, path, nullptr};
  run_program(cell, access(layer, F_OK) == 0 ? layered : alone, strcmp(user, "nobody") == 0,
              profile);
}

// A program of the guest to run: the program of ASKER in FOLDER, of
// FLAVOUR, as USER (see run_guest_program).
struct GuestProgram {
  const char *folder;
  const char *asker;
  const char *flavour;
  const char *user;
};

constexpr size_t guest_program_count = 12;

// Every program of the guest, as root and then as nobody: each flavour's
// probe, then its control, of the flavours the guest has (x32's only where
// its kernel was booted to execute them).
constexpr GuestProgram guest_programs[guest_program_count] = {
    {"probes", "sibling", "i386", "root"},     {"controls", "control", "i386", "root"},
    {"probes", "sibling", "native", "root"},   {"controls", "control", "native", "root"},
    {"probes", "sibling", "x32", "root"},      {"controls", "control", "x32", "root"},
    {"probes", "sibling", "i386", "nobody"},   {"controls", "control", "i386", "nobody"},
    {"probes", "sibling", "native", "nobody"}, {"controls", "control", "native", "nobody"},
    {"probes", "sibling", "x32", "nobody"},    {"controls", "control", "x32", "nobody"},
};

void run_one(const GuestProgram &program, const char *profile) {
  run_guest_program(program.folder, program.asker, program.flavour, program.user, profile);
}

// Writes what the memory file FD holds, from its start, on standard output.
void copy_file(int fd) {
  char buf[4096];
  ssize_t got = 0;
  off_t at = 0;
  while ((got = pread(fd, buf, sizeof buf, at)) > 0) {
    fwrite(buf, 1, static_cast<size_t>(got), stdout);
    at += got;
  }
}

// Starts PROGRAM in a process of its own, a child subreaper, so that what
// the program leaves behind is handed to it and not to init, writing its
// record into a memory file: the worker's pid and that file, or -1 for
// either that could not be made.
pid_t start_worker(const GuestProgram &program, const char *profile, int *record) {
  *record = memfd_create("record", MFD_CLOEXEC);
  if (*record == -1) {
    return -1;
  }
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 || dup2(*record, STDOUT_FILENO) == -1) {
      _exit(1);
    }
    run_one(program, profile);
    fflush(stdout);
    _exit(0);
  }
  return pid;
}

// Every program of the guest, as many at once as it has CPUs, each in a
// worker of its own, their records then written in their order.  A
// program whose worker could not start, or ended without a record, runs
// once they all have ended, by init itself, as where there is one CPU.
void run_at_once(const char *profile, long cpus) {
  pid_t workers[guest_program_count];
  int records[guest_program_count];
  long running = 0;
  size_t next = 0;
  for (size_t i = 0; i < guest_program_count; ++i) {
    workers[i] = -1;
    records[i] = -1;
  }
  while (next < guest_program_count || running > 0) {
    if (next < guest_program_count && running < cpus) {
      workers[next] = start_worker(guest_programs[next], profile, &records[next]);
      running += workers[next] != -1 ? 1 : 0;
      ++next;
      continue;
    }
    int status = 0;
    const pid_t ended = wait(&status);
    if (ended == -1) {
      break;
    }
    for (size_t i = 0; i < guest_program_count; ++i) {
      if (workers[i] == ended) {
        running -= 1;
        workers[i] = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
      }
    }
  }
  for (size_t i = 0; i < guest_program_count; ++i) {
    if (workers[i] == 0) {
      copy_file(records[i]);
    } else {
      run_one(guest_programs[i], profile);
    }
    if (records[i] != -1) {
      close(records[i]);
    }
  }
  fflush(stdout);
}

// Every program of the guest (see guest_programs): one at a time, or, in a
// guest of more than one CPU, as many at once as it has.
void run_guest_programs(const char *profile) {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus > 1) {
    run_at_once(profile, cpus);
    return;
  }
  for (const GuestProgram &program : guest_programs) {
    run_one(program, profile);
  }
}

constexpr size_t settings_size = 4096;  // the host writes a few lines
constexpr size_t most_settings = 16;    // in one round
constexpr size_t value_size = 256;

// A setting of a round, and the value it had before.
struct Setting {
  const char *path;  // under /proc/sys
  const char *value;
  char before[value_size];
  size_t before_size;
};

// Prints, for round N, the record KIND ("UNSET" or "STUCK") of PATH and
// the system's text for ERROR.
void print_setting_error(const char *kind, size_t n, const char *path, int error) {
  char text[value_size];
  const int length = snprintf(text, sizeof text, "%s: %s", path, strerror(error));
  printf("PEEKUSER-%s %zu ", kind, n);
  const size_t size = length < 0 ? 0 : static_cast<size_t>(length);
  print_hex(reinterpret_cast<const unsigned char *>(text),
            size < sizeof text ? size : sizeof text - 1);
  printf(" END\n");
}

// Opens /proc/sys/PATH with FLAGS, or gives -1 with errno set; a path that
// leaves /proc/sys is refused with EINVAL.
int open_sysctl(const char *path, int flags) {
  char full[value_size];
  if (path[0] == '/' || strstr(path, "..") != nullptr ||
      snprintf(full, sizeof full, "/proc/sys/%s", path) >= static_cast<int>(sizeof full)) {
    errno = EINVAL;
    return -1;
  }
  return open(full, flags | O_CLOEXEC);
}

// Writes SIZE bytes of VALUE to /proc/sys/PATH; false, with errno set, if
// it could not.
bool write_sysctl(const char *path, const char *value, size_t size) {
  const int fd = open_sysctl(path, O_WRONLY);
  if (fd == -1) {
    return false;
  }
  const bool written = write(fd, value, size) == static_cast<ssize_t>(size);
  const int error = errno;
  close(fd);
  errno = error;
  return written;
}

// Reads /proc/sys/PATH into SETTING's before; false, with errno set, if it
// could not.
bool read_sysctl(Setting &setting) {
  const int fd = open_sysctl(setting.path, O_RDONLY);
  if (fd == -1) {
    return false;
  }
  const ssize_t got = read(fd, setting.before, sizeof setting.before);
  const int error = errno;
  close(fd);
  errno = got < 0 ? error : ENAMETOOLONG;
  if (got < 0 || static_cast<size_t>(got) == sizeof setting.before) {
    return false;
  }
  setting.before_size = static_cast<size_t>(got);
  return true;
}

// Undoes the first COUNT of SETTINGS, the last first; false, having said
// which, if one could not be undone.
bool undo_settings(size_t n, Setting *settings, size_t count) {
  for (size_t i = count; i > 0; --i) {
    Setting &setting = settings[i - 1];
    if (!write_sysctl(setting.path, setting.before, setting.before_size)) {
      print_setting_error("STUCK", n, setting.path, errno);
      return false;
    }
  }
  return true;
}

// Runs round N, whose settings LINE holds (and which it splits in place),
// and undoes them; false if they could not be undone.  POLICY_LOADED says
// whether an earlier round loaded the AppArmor policy.
bool run_round(size_t n, char *line, bool &policy_loaded) {
  printf("PEEKUSER-ROUND %zu\n", n);
  Setting settings[most_settings];
  size_t count = 0;
  const char *profile = "";
  char *rest = nullptr;
  for (char *word = strtok_r(line, " \t", &rest); word != nullptr;
       word = strtok_r(nullptr, " \t", &rest)) {
    char *equals = strchr(word, '=');
    if (equals == nullptr || count == most_settings) {
      print_setting_error("UNSET", n, word, EINVAL);
      return undo_settings(n, settings, count);
    }
    *equals = '\0';
    if (strcmp(word, apparmor_setting) == 0) {
      profile = equals + 1;
      if (!policy_loaded && !load_policy()) {
        print_setting_error("UNSET", n, word, errno);
        return undo_settings(n, settings, count);
      }
      policy_loaded = true;
      continue;
    }
    Setting &setting = settings[count];
    setting.path = word;
    setting.value = equals + 1;
    if (!read_sysctl(setting)) {
      print_setting_error("UNSET", n, setting.path, errno);
      return undo_settings(n, settings, count);
    }
    ++count;
    if (!write_sysctl(setting.path, setting.value, strlen(setting.value))) {
      print_setting_error("UNSET", n, setting.path, errno);
      return undo_settings(n, settings, count);
    }
  }
  run_guest_programs(profile);
  return undo_settings(n, settings, count);
}

// Runs each round that TEXT gives a line of (see the top of this file).
void run_rounds(char *text) {
  mkdir("/proc", 0555);
  mount("proc", "/proc", "proc", 0, nullptr);
  // Each line is a round, an empty one too (strsep keeps them), but for
  // what follows the last line's end.
  char *cursor = text;
  size_t n = 0;
  bool policy_loaded = false;
  for (char *line = strsep(&cursor, "\n"); line != nullptr && (cursor != nullptr || *line != '\0');
       line = strsep(&cursor, "\n")) {
    if (!run_round(n++, line, policy_loaded)) {
      break;
    }
  }
}

constexpr char go_line[] = "PEEKUSER-GO";
constexpr int ready_interval_ms = 50;

// Reads a line from the console into LINE (SIZE bytes), without its end;
// false at the console's end, on an error, or on a line too long.
bool read_line(char *line, size_t size) {
  size_t length = 0;
  for (;;) {
    char byte = '\0';
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == -1 && errno == EINTR) {
      continue;
    }
    if (got != 1 || length + 1 == size) {
      return false;
    }
    if (byte == '\n') {
      line[length] = '\0';
      return true;
    }
    line[length++] = byte;
  }
}

// Says that the guest is ready on a console that echoes nothing, then
// reads what the host sends (see the top of this file): the token into
// TOKEN, and the rounds' lines, each with its end, into ROUNDS; false,
// having said why, if the console did not give them whole.
bool read_orders(char (&token)[token_size + 1], char (&rounds)[settings_size + 1]) {
  termios mode = {};
  if (tcgetattr(STDIN_FILENO, &mode) == 0) {
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    mode.c_lflag |= ICANON;
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  }
  // Said again and again until the host answers: a guest saved as it
  // waits, and resumed in another run, says it there too.
  pollfd input = {STDIN_FILENO, POLLIN, 0};
  int ready = 0;
  do {
    printf("\nPEEKUSER-READY\n");
    fflush(stdout);
    tcdrain(STDOUT_FILENO);
    ready = poll(&input, 1, ready_interval_ms);
  } while (ready == 0 || (ready == -1 && errno == EINTR));
  if (!read_line(token, sizeof token)) {
    printf("PEEKUSER-INIT-ERROR cannot read the run's token from the console\n");
    return false;
  }
  keep_token(token);
  // Each line is read in place, after those before it, with room left for
  // its end, which is put back.
  size_t length = 0;
  rounds[0] = '\0';
  while (read_line(rounds + length, sizeof rounds - length - 1)) {
    if (strcmp(rounds + length, go_line) == 0) {
      rounds[length] = '\0';
      return true;
    }
    length += strlen(rounds + length);
    rounds[length++] = '\n';
    rounds[length] = '\0';
  }
  printf("PEEKUSER-INIT-ERROR cannot read the rounds from the console\n");
  return false;
}

int run_guest() {
  // The archive holds no device nodes: the console comes from devtmpfs, and
  // takes descriptors 0, 1 and 2 if the kernel could not open one for us.
  mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  int fd = open("/dev/console", O_RDWR | O_NOCTTY);
  while (fd >= 0 && fd < STDERR_FILENO) {
    fd = dup(fd);
  }
  // Keep kernel messages from cutting into the records.
  klogctl(syslog_action_console_level, nullptr, console_level_emergencies_only);

  // A user-mode Linux guest has its token in its archive, and no rounds.
  char token[token_size + 1];
  char rounds[settings_size + 1];
  const bool from_file = read_token_file(token);
  if (from_file || read_orders(token, rounds)) {
    printf("\nPEEKUSER-BOOTED %s\n", token);
    if (from_file || rounds[0] == '\0') {
      run_guest_programs("");
    } else {
      run_rounds(rounds);
    }
  }
  printf("PEEKUSER-DONE\n");
  fflush(stdout);
  // The console's driver sends what was written after write returns: wait
  // until it has sent the last line, which a power-off would cut off.
  tcdrain(STDOUT_FILENO);

  sync();
  reboot(RB_POWER_OFF);
  // Without ACPI power-off, a reboot ends a VM started with -no-reboot.
  reboot(RB_AUTOBOOT);
  return 1;
}

}  // namespace

int main(int argc, char *argv[]) {
  // The kernel starts a guest's init with no program to run (or with the
  // words of its command line that it did not know); in a sandbox that
  // gives it a process namespace of its own it is PID 1 as well, but it is
  // told what cell to run, and a cell's name holds colons.
  const bool listed = argc >= 2 && strcmp(argv[1], "--cells") == 0;
  const bool told =
      listed ? argc >= 4 && argc % 2 == 0 : argc >= 3 && strchr(argv[1], ':') != nullptr;
  if (getpid() == 1 && !told && !listed) {
    return run_guest();
  }
  if (!told) {
    fprintf(stderr,
            "usage: %s FLAVOUR:ASKER:USER PROGRAM [ARGS...]\n"
            "       %s --cells FLAVOUR:ASKER:USER PROGRAM [FLAVOUR:ASKER:USER PROGRAM]...\n",
            argv[0], argv[0]);
    return 2;
  }
  // The probe's orphaned child is handed to this process, not to init.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    perror("prctl(PR_SET_CHILD_SUBREAPER)");
    return 1;
  }
  // When what started this process dies (a killed matrix, a sandbox), the
  // whole process group dies with it at once: the probe, and the child it
  // forked, which would otherwise be handed to init, and if it asked to be
  // traced only then, be traced by init and stopped for good.
  struct sigaction action = {};
  action.sa_handler = end_process_group;
  if (sigaction(SIGTERM, &action, nullptr) != 0 || prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0) {
    perror("prctl(PR_SET_PDEATHSIG)");
    return 1;
  }
  if (listed) {
    for (int cell = 2; cell + 1 < argc; cell += 2) {
      char *const program[] = {argv[cell + 1], nullptr};
      run_program(argv[cell], program, false, "");
    }
  } else {
    run_program(argv[1], argv + 2, false, "");
  }
  return ferror(stdout) != 0 ? 1 : 0;
}
