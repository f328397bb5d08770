#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

void PrintTo(const Flavour &flavour, std::ostream *os) { *os << flavour.name; }

std::vector<Flavour> built_flavours() {
#ifdef PROBES_STATIC
  constexpr bool is_static = true;
#else
  constexpr bool is_static = false;
#endif
  std::vector<Flavour> all{
      {"native", PROBE_NATIVE, DOUBLE_NATIVE, static_cast<int>(sizeof(long)), is_static}};
#ifdef PROBE_I386
  all.push_back({"i386", PROBE_I386, DOUBLE_I386, 4, is_static});
#endif
  return all;
}

// x86_64 and i386 system call numbers; glibc maps memory with mmap2 on i386.
namespace {
constexpr int ptrace_x86_64 = 101, ptrace_i386 = 26;
constexpr int execve_x86_64 = 59, execve_i386 = 11;
constexpr int clone_x86_64 = 56, clone_i386 = 120;
constexpr int mmap_x86_64 = 9, mmap2_i386 = 192;
}  // namespace

const Refusal refuse_trace_me{ptrace_x86_64, ptrace_i386, 0, ~0U, PTRACE_TRACEME, EPERM};
const Refusal refuse_execve{execve_x86_64, execve_i386, 0, 0, 0, EACCES};
// fork is a clone without CLONE_THREAD (threads start with clone3).
const Refusal refuse_fork{clone_x86_64, clone_i386, 0, CLONE_THREAD, 0, EAGAIN};
// No memory for a thread's stack: pthread_create then returns EAGAIN while
// errno says ENOMEM, which shows that the report uses the returned error.
const Refusal refuse_thread_stack{mmap_x86_64, mmap2_i386, 3, MAP_STACK, MAP_STACK, ENOMEM};

const std::string refusal = "Ptrace error in thread for PTRACE_PEEKUSER: No such process\n";

namespace {

// One block of the filter: if the call is this one, answer the errno; else
// fall through to the next block.
void add_block(std::vector<sock_filter> &prog, unsigned arch, int nr, const Refusal &r) {
  const bool test_arg = r.arg_mask != 0;
  const unsigned char len = test_arg ? 8 : 5;
  auto skip_from = [&](unsigned char at) { return static_cast<unsigned char>(len - at - 1); };
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, skip_from(1)));
  prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, skip_from(3)));
  if (test_arg) {
    // The low word of a 64-bit argument, on this little-endian machine.
    const auto offset = offsetof(seccomp_data, args) + r.arg * sizeof(__u64);
    prog.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(offset)));
    prog.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, r.arg_mask));
    prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, r.arg_value, 0, skip_from(6)));
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K,
                          SECCOMP_RET_ERRNO | (static_cast<unsigned>(r.error) & SECCOMP_RET_DATA)));
}

std::vector<sock_filter> seccomp_program(const std::vector<Refusal> &refusals) {
  std::vector<sock_filter> prog;
  for (const Refusal &r : refusals) {
    add_block(prog, AUDIT_ARCH_X86_64, r.nr_x86_64, r);
    add_block(prog, AUDIT_ARCH_I386, r.nr_i386, r);
  }
  prog.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return prog;
}

// The far end of a terminal whose near end has been closed: still a
// terminal, so line-buffered, but every write to it fails.
int open_hung_up_terminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master == -1 || grantpt(master) != 0 || unlockpt(master) != 0) {
    return -1;
  }
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  close(master);
  return slave;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> ptrs;
  ptrs.reserve(strings.size() + 1);
  for (std::string &s : strings) {
    ptrs.push_back(s.data());
  }
  ptrs.push_back(nullptr);
  return ptrs;
}

bool write_file(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  const bool written =
      fd != -1 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd != -1) {
    close(fd);
  }
  return written;
}

// A mount namespace of this (single-threaded) process's own: with root's
// privilege, or else inside an unprivileged user namespace of its own, in
// which this user and group map to themselves, so the probe runs as the
// same user either way.
bool own_mount_namespace() {
  if (unshare(CLONE_NEWNS) == 0) {
    return true;
  }
  const std::string uid = std::to_string(geteuid());
  const std::string gid = std::to_string(getegid());
  return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", uid + " " + uid + " 1") &&
         write_file("/proc/self/gid_map", gid + " " + gid + " 1");
}

// In a new mount namespace, kept from passing mounts back to the host's,
// puts the descriptor checker over /bin/true.
bool replace_bin_true() {
  return own_mount_namespace() && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(FD_CHECKER, "/bin/true", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

std::string describe(int status) {
  if (WIFEXITED(status)) {
    return "exited " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status));
  }
  return "status " + std::to_string(status);
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t got = 0;
  lseek(fd, 0, SEEK_SET);
  while ((got = read(fd, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

pid_t start_probe(const Flavour &flavour, const Conditions &cond, int out_fd, int err_fd) {
  const bool use_double = !cond.ptrace_double.empty();
  const char *program = use_double && flavour.is_static ? flavour.ptrace_double : flavour.probe;
  // Standard output is the caller's descriptor, none, or one opened here.
  const bool opens_stdout = cond.out == Output::dev_full || cond.out == Output::hung_up_terminal;
  const int own_fd = cond.out == Output::dev_full ? open("/dev/full", O_WRONLY | O_CLOEXEC)
                     : opens_stdout               ? open_hung_up_terminal()
                                                  : -1;
  const int stdout_fd = opens_stdout ? own_fd : out_fd;
  const int exe_fd = open(program, O_RDONLY | O_CLOEXEC);
  if ((opens_stdout && own_fd == -1) || exe_fd == -1) {
    ADD_FAILURE() << "cannot set up a run of " << program << ": " << strerror(errno);
    if (own_fd != -1) {
      close(own_fd);
    }
    if (exe_fd != -1) {
      close(exe_fd);
    }
    return -1;
  }

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), cond.args.begin(), cond.args.end());
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; ++e) {
    env_strings.emplace_back(*e);
  }
  if (use_double) {
    if (!flavour.is_static) {
      env_strings.push_back(std::string("LD_PRELOAD=") + flavour.ptrace_double);
    }
    env_strings.insert(env_strings.end(), cond.ptrace_double.begin(), cond.ptrace_double.end());
  }
  std::vector<char *> argv = pointers(argv_strings);
  std::vector<char *> envp = pointers(env_strings);
  std::vector<sock_filter> filter = seccomp_program(cond.refuse);
  const sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};

  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    if (cond.out == Output::closed) {
      close(STDOUT_FILENO);
    } else {
      dup2(stdout_fd, STDOUT_FILENO);
    }
    dup2(err_fd, STDERR_FILENO);
    // The probe gets standard input, output and error alone, whatever this
    // program inherited or holds for other runs; the probe itself is
    // started from exe_fd, which the kernel holds on to through the exec.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (cond.ignore_sigchld) {
      signal(SIGCHLD, SIG_IGN);
    }
    if (cond.check_child_fds && !replace_bin_true()) {
      _exit(125);
    }
    // The filter spares execveat, which starts the probe; the probe's own
    // exec of /bin/true goes through execve.
    if (!cond.refuse.empty() && (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                                 syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)) {
      _exit(126);
    }
    syscall(SYS_execveat, exe_fd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    _exit(127);
  }
  if (own_fd != -1) {
    close(own_fd);
  }
  close(exe_fd);
  if (pid == -1) {
    ADD_FAILURE() << "cannot fork to run " << program << ": " << strerror(errno);
  }
  return pid;
}

Outcome run_probe(const Flavour &flavour, const Conditions &cond) {
  const int out_fd = memfd_create("probe-stdout", MFD_CLOEXEC);
  const int err_fd = memfd_create("probe-stderr", MFD_CLOEXEC);
  if (out_fd == -1 || err_fd == -1) {
    ADD_FAILURE() << "memfd_create: " << strerror(errno);
    return {};
  }
  const pid_t pid = start_probe(flavour, cond, out_fd, err_fd);
  Outcome outcome;
  int status = 0;
  if (pid == -1 || waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "cannot run " << flavour.probe << ": " << strerror(errno);
    close(out_fd);
    close(err_fd);
    return {};
  }
  outcome.status = describe(status);
  // The probe has ended, so its orphans are already ours.
  while (waitpid(-1, &status, __WALL) > 0) {
    outcome.children.push_back(describe(status));
  }
  EXPECT_EQ(errno, ECHILD) << "waiting for the probe's orphans";
  outcome.out = read_all(out_fd);
  outcome.err = read_all(err_fd);
  return outcome;
}

bool can_replace_bin_true(std::string &why) {
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(replace_bin_true() ? 0 : 1);
  }
  int status = 0;
  if (pid == -1 || waitpid(pid, &status, 0) != pid || status != 0) {
    why =
        "cannot bind-mount over /bin/true in a mount namespace of its own "
        "(needs root, or unprivileged user namespaces: sysctl "
        "kernel.unprivileged_userns_clone=1)";
    return false;
  }
  return true;
}

int harness_main(int argc, char **argv) {
  // Orphans of the probe are handed to the test program, which reaps them
  // and reads their fate.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    perror("prctl(PR_SET_CHILD_SUBREAPER)");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
