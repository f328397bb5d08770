// The guest's init, the only program a matrix VM starts.
//
// It runs each probe found in /probes once, with standard output and
// standard error in files, waits for the probe and then for every process
// the probe left behind (as PID 1 it inherits them), writes one record per
// probe on the console, and powers the machine off.
//
// A record is one line the host can split on blanks without ambiguity:
//   PEEKUSER-RESULT <flavour> <status> <children> <stdout> <stderr> END
// <status> is exit:N or signal:N; <children> lists the fates of the
// processes left behind, comma-separated, or "-"; <stdout> and <stderr> are
// hexadecimal, or "-" when empty.  After the last record comes
// PEEKUSER-DONE.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int console_level_emergencies_only = 1;
constexpr int syslog_action_console_level = 8;

void print_fate(int status) {
  if (WIFEXITED(status)) {
    printf("exit:%d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    printf("signal:%d", WTERMSIG(status));
  } else {
    printf("status:%d", status);
  }
}

void print_hex_file(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  unsigned char buf[256];
  ssize_t got = 0;
  bool any = false;
  while (fd != -1 && (got = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < got; ++i) {
      printf("%02x", buf[i]);
    }
    any = true;
  }
  if (fd != -1) {
    close(fd);
  }
  printf("%s", any ? "" : "-");
}

void run_probe(const char *flavour) {
  char path[64];
  snprintf(path, sizeof path, "/probes/%s", flavour);
  if (access(path, X_OK) != 0) {
    return;
  }
  const int out = open("/probe.out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open("/probe.err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    char *const argv[] = {path, nullptr};
    execv(path, argv);
    _exit(127);
  }
  close(out);
  close(err);

  int status = 0;
  if (pid == -1 || waitpid(pid, &status, 0) != pid) {
    printf("PEEKUSER-INIT-ERROR cannot run %s: %s\n", path, strerror(errno));
    return;
  }
  printf("PEEKUSER-RESULT %s ", flavour);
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
  print_hex_file("/probe.out");
  printf(" ");
  print_hex_file("/probe.err");
  printf(" END\n");
  fflush(stdout);
}

}  // namespace

int main() {
  // The archive holds no device nodes: the console comes from devtmpfs, and
  // takes descriptors 0, 1 and 2 if the kernel could not open one for us.
  mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  int fd = open("/dev/console", O_RDWR | O_NOCTTY);
  while (fd >= 0 && fd < STDERR_FILENO) {
    fd = dup(fd);
  }
  // Keep kernel messages from cutting into the records.
  klogctl(syslog_action_console_level, nullptr, console_level_emergencies_only);

  printf("\nPEEKUSER-BOOTED\n");
  run_probe("i386");
  run_probe("native");
  printf("PEEKUSER-DONE\n");
  fflush(stdout);

  sync();
  reboot(RB_POWER_OFF);
  // Without ACPI power-off, a reboot ends a VM started with -no-reboot.
  reboot(RB_AUTOBOOT);
  return 1;
}
