// Runs the built probes as a user would and checks, exactly, what each
// prints on standard output and standard error, its exit status, and what
// became of the child it traced.
//
// Failures are brought about by real kernel conditions: a seccomp filter
// installed just before the probe starts refuses one system call, or SIGCHLD
// is ignored.  Only the successful cross-thread peek, which Linux never
// grants, comes from a preloaded ptrace double.
//
// The harness is a child subreaper, so the probe's child, orphaned when the
// probe ends, is handed to it and its fate can be read off its wait status.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct Flavour {
  const char *name;
  const char *probe;
  const char *ptrace_double;
  int word_bytes;
};

// Names the flavour in test names and messages.
void PrintTo(const Flavour &flavour, std::ostream *os) { *os << flavour.name; }

std::vector<Flavour> built_flavours() {
  std::vector<Flavour> all{{"native", PROBE_NATIVE, DOUBLE_NATIVE,
                            static_cast<int>(sizeof(long))}};
#ifdef PROBE_I386
  all.push_back({"i386", PROBE_I386, DOUBLE_I386, 4});
#endif
  return all;
}

// A system call to refuse: its numbers in the two ABIs the probes use, an
// optional test on the low word of one argument, and the errno to answer.
struct Refusal {
  int nr_x86_64;
  int nr_i386;
  unsigned arg;       // which argument is tested
  unsigned arg_mask;  // 0: any call
  unsigned arg_value;
  int error;
};

// x86_64 and i386 system call numbers; glibc maps memory with mmap2 on i386.
constexpr int ptrace_x86_64 = 101, ptrace_i386 = 26;
constexpr int execve_x86_64 = 59, execve_i386 = 11;
constexpr int clone_x86_64 = 56, clone_i386 = 120;
constexpr int mmap_x86_64 = 9, mmap2_i386 = 192;

const Refusal refuse_trace_me{ptrace_x86_64, ptrace_i386, 0, ~0U, PTRACE_TRACEME, EPERM};
const Refusal refuse_execve{execve_x86_64, execve_i386, 0, 0, 0, EACCES};
// fork is a clone without CLONE_THREAD (threads start with clone3).
const Refusal refuse_fork{clone_x86_64, clone_i386, 0, CLONE_THREAD, 0, EAGAIN};
// No memory for a thread's stack: pthread_create then returns EAGAIN while
// errno says ENOMEM, which shows that the report uses the returned error.
const Refusal refuse_thread_stack{mmap_x86_64, mmap2_i386, 3, MAP_STACK, MAP_STACK, ENOMEM};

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

enum class Output { captured, dev_full, closed, hung_up_terminal };

struct Conditions {
  std::vector<std::string> args{};
  std::vector<Refusal> refuse{};
  bool ignore_sigchld = false;
  Output out = Output::captured;
  std::vector<std::string> ptrace_double{};  // settings; empty: the real ptrace
};

struct Outcome {
  std::string out;
  std::string err;
  std::string status;
  std::vector<std::string> children;  // the fate of each process left behind
};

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
  for (std::string &s : strings) {
    ptrs.push_back(s.data());
  }
  ptrs.push_back(nullptr);
  return ptrs;
}

// Starts the probe under the given conditions, waits for it and for every
// process it leaves behind, and returns what happened.
Outcome run_probe(const Flavour &flavour, const Conditions &cond) {
  const int out_fd = memfd_create("probe-stdout", MFD_CLOEXEC);
  const int err_fd = memfd_create("probe-stderr", MFD_CLOEXEC);
  const int full_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  const int tty_fd = open_hung_up_terminal();
  const int exe_fd = open(flavour.probe, O_RDONLY | O_CLOEXEC);
  if (out_fd == -1 || err_fd == -1 || full_fd == -1 || tty_fd == -1 || exe_fd == -1) {
    ADD_FAILURE() << "cannot set up a run of " << flavour.probe << ": " << strerror(errno);
    return {};
  }

  std::vector<std::string> argv_strings{flavour.probe};
  argv_strings.insert(argv_strings.end(), cond.args.begin(), cond.args.end());
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; ++e) {
    env_strings.emplace_back(*e);
  }
  if (!cond.ptrace_double.empty()) {
    env_strings.push_back(std::string("LD_PRELOAD=") + flavour.ptrace_double);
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
      const int fd = cond.out == Output::dev_full           ? full_fd
                     : cond.out == Output::hung_up_terminal ? tty_fd
                                                            : out_fd;
      dup2(fd, STDOUT_FILENO);
    }
    dup2(err_fd, STDERR_FILENO);
    if (cond.ignore_sigchld) {
      signal(SIGCHLD, SIG_IGN);
    }
    // The filter spares execveat, which starts the probe; the probe's own
    // exec of /bin/true goes through execve.
    if (!cond.refuse.empty() &&
        (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)) {
      _exit(126);
    }
    syscall(SYS_execveat, exe_fd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    _exit(127);
  }
  close(full_fd);
  close(tty_fd);
  close(exe_fd);

  Outcome outcome;
  int status = 0;
  if (pid == -1 || waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "cannot run " << flavour.probe << ": " << strerror(errno);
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

const std::string refusal = "Ptrace error in thread for PTRACE_PEEKUSER: No such process\n";
const std::vector<std::string> no_child{};

class Probe : public testing::TestWithParam<Flavour> {
 protected:
  Outcome run(const Conditions &cond) { return run_probe(GetParam(), cond); }
};

TEST_P(Probe, KernelRefusesPeekFromTracersSiblingThread) {
  const std::vector<std::vector<std::string>> argument_lists{
      {}, {"--help"}, {"-v", "", "two words", "--", "/bin/false"}};
  for (const auto &args : argument_lists) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome o = run({.args = args});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, refusal);
    EXPECT_EQ(o.status, "exited 1");
    EXPECT_EQ(o.children, std::vector<std::string>{"exited 0"});
  }
}

TEST_P(Probe, IgnoredSigchldDoesNotReapTracedChild) {
  // A traced child's stop is still reported to the wait, so the run goes on
  // to the kernel's refusal rather than to a failed wait.
  const Outcome o = run({.ignore_sigchld = true});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, refusal);
  EXPECT_EQ(o.status, "exited 1");
  EXPECT_EQ(o.children, std::vector<std::string>{"exited 0"});
}

TEST_P(Probe, EachFailedStepReportsItAndEndsWithStatusOne) {
  struct Case {
    const char *what;
    Conditions cond;
    std::string err;
    std::vector<std::string> children;
  };
  const std::vector<Case> cases{
      // The child ends by itself; the wait reaps it, so the peek finds no one.
      {"trace refused", {.refuse = {refuse_trace_me}},
       "Error: could not start trace: Operation not permitted\n" + refusal, no_child},
      {"exec refused", {.refuse = {refuse_execve}},
       "Exec returned. Whoops!: Permission denied\n" + refusal, no_child},
      {"fork refused", {.refuse = {refuse_fork}},
       "Error: could not fork child process: Resource temporarily unavailable\n", no_child},
      // The traced child is left stopped at its exec, unsignalled; the kernel
      // lets it go when the probe ends.
      {"no memory for the thread", {.refuse = {refuse_thread_stack}},
       "Error: could not create probe thread: Resource temporarily unavailable\n",
       {"exited 0"}},
      // An untraced child of a process that ignores SIGCHLD is reaped by the
      // kernel as it ends, so the wait finds nothing.
      {"wait finds no child", {.refuse = {refuse_trace_me}, .ignore_sigchld = true},
       "Error: could not start trace: Operation not permitted\n"
       "waitpid didn't return the child pid: No child processes\n",
       no_child},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = run(c.cond);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, "exited 1");
    EXPECT_EQ(o.children, c.children);
  }
}

TEST_P(Probe, PrintsWhateverWordAGrantedPeekReturns) {
  const std::string all_ones(2 * static_cast<size_t>(GetParam().word_bytes), 'f');
  for (const std::string &word : {std::string("0"), std::string("deadbeef"), all_ones}) {
    SCOPED_TRACE(word);
    const Outcome o = run({.ptrace_double = {"PTRACE_DOUBLE_WORD=" + word}});
    EXPECT_EQ(o.out, "Got word: " + word + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, "exited 0");
    // Killed by the probe and left unreaped: the harness reaps it.
    EXPECT_EQ(o.children, std::vector<std::string>{"killed by SIGKILL"});
  }
}

TEST_P(Probe, ReportsARefusalWithItsOwnErrno) {
  const Outcome o = run({.ptrace_double = {"PTRACE_DOUBLE_ERRNO=" + std::to_string(EIO)}});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Ptrace error in thread for PTRACE_PEEKUSER: Input/output error\n");
  EXPECT_EQ(o.status, "exited 1");
  EXPECT_EQ(o.children, std::vector<std::string>{"exited 0"});
}

TEST_P(Probe, AWordThatCannotBeWrittenIsAFailure) {
  struct Case {
    const char *what;
    Output out;
    std::string err;
  };
  const std::vector<Case> cases{
      {"stdout on a full device", Output::dev_full,
       "Error: could not write result: No space left on device\n"},
      {"stdout closed", Output::closed, "Error: could not write result: Bad file descriptor\n"},
      // Line-buffered, so the line is lost in the probe thread's printf.
      {"stdout on a hung-up terminal", Output::hung_up_terminal,
       "Error: could not write result: Input/output error\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = run({.out = c.out, .ptrace_double = {"PTRACE_DOUBLE_WORD=deadbeef"}});
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, "exited 1");
    // The child is killed before the result is flushed.
    EXPECT_EQ(o.children, std::vector<std::string>{"killed by SIGKILL"});
  }
}

TEST_P(Probe, LoadsOnlyTheCLibrary) {
  const std::string command = std::string("readelf -d '") + GetParam().probe + "'";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> needed;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    const char *lib = strstr(line, "(NEEDED)") != nullptr ? strchr(line, '[') : nullptr;
    if (lib != nullptr) {
      needed.emplace_back(lib + 1, strcspn(lib + 1, "]"));
    }
  }
  ASSERT_EQ(pclose(pipe), 0) << command;
  EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
}

INSTANTIATE_TEST_SUITE_P(Flavours, Probe, testing::ValuesIn(built_flavours()),
                         [](const testing::TestParamInfo<Flavour> &info) {
                           return std::string(info.param.name);
                         });

TEST(Build, HasTheI386Flavour) {
#ifndef PROBE_I386
  if (getenv("CI") != nullptr) {
    FAIL() << "the i386 flavour was not built: install g++-multilib and "
              "configure with -DPEEKUSER_PROBE_I386=ON";
  }
  GTEST_SKIP() << "the i386 flavour is turned off: install g++-multilib and "
                  "configure with -DPEEKUSER_PROBE_I386=ON to test it";
#endif
}

}  // namespace

int main(int argc, char **argv) {
  // Orphans of the probe are handed to the harness, which reaps them and
  // reads their fate.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    perror("prctl(PR_SET_CHILD_SUBREAPER)");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
