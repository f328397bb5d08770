// A stand-in for the C library's ptrace, preloaded into the probe (or, for a
// static probe, linked into it in place of ptrace) so that a test can see
// what the probe does with a cross-thread peek that succeeds, which Linux
// itself never grants.
//
// It answers PTRACE_PEEKUSER (PTRACE_PEEKUSR in the kernel's header) alone
// and passes every other request to the real ptrace.  Settings come from the
// environment:
//   PTRACE_DOUBLE_WORD   the word to answer, in hexadecimal (errno 0)
//   PTRACE_DOUBLE_ERRNO  refuse instead, with this errno
// It removes these and LD_PRELOAD from the environment as it loads, so the
// traced /bin/true sees the environment the probe would have had without it.
//
// Before it answers it checks that the peek is one the real kernel would have
// judged: issued by a thread other than the main thread, at offset 0, against
// /bin/true stopped under trace by this process.  Anything else ends the
// process with status 99 and a message on standard error.

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/ptrace.h>
#include <sys/types.h>
#include <unistd.h>

#ifdef PTRACE_DOUBLE_LINKED_IN
// Linked into a static probe with --wrap=ptrace: the probe's calls of
// ptrace come here as __wrap_ptrace, and __real_ptrace is the C library's.
#define PTRACE_DOUBLE_ENTRY __wrap_ptrace
extern "C" long __real_ptrace(int request, ...);
#else
#define PTRACE_DOUBLE_ENTRY ptrace
#endif

namespace {

using ptrace_fn = long (*)(int, ...);

ptrace_fn real_ptrace;
bool answer_given;
long answer_word;
int answer_errno;

[[noreturn]] void fail(const char *what) {
  dprintf(STDERR_FILENO, "ptrace double: %s\n", what);
  _exit(99);
}

// Reads a small /proc file whole; NUL-separated files keep their NULs.
size_t read_file(const char *path, char *buf, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    fail(path);
  }
  size_t used = 0;
  ssize_t got = 0;
  while (used < size - 1 && (got = read(fd, buf + used, size - 1 - used)) > 0) {
    used += static_cast<size_t>(got);
  }
  close(fd);
  buf[used] = '\0';
  return used;
}

void check_tracee(pid_t pid) {
  char path[64];
  char buf[8192];

  snprintf(path, sizeof path, "/proc/%d/status", pid);
  read_file(path, buf, sizeof buf);
  if (strstr(buf, "\nState:\tt (tracing stop)\n") == nullptr) {
    fail("the peeked process is not in a tracing stop");
  }
  char tracer[64];
  snprintf(tracer, sizeof tracer, "\nTracerPid:\t%d\n", getpid());
  if (strstr(buf, tracer) == nullptr) {
    fail("the peeked process is not traced by this process");
  }

  snprintf(path, sizeof path, "/proc/%d/exe", pid);
  char exe[PATH_MAX] = {};
  char truth[PATH_MAX] = {};
  if (readlink(path, exe, sizeof exe - 1) == -1 || realpath("/bin/true", truth) == nullptr ||
      strcmp(exe, truth) != 0) {
    fail("the peeked process is not /bin/true");
  }

  snprintf(path, sizeof path, "/proc/%d/environ", pid);
  const size_t len = read_file(path, buf, sizeof buf);
  for (size_t at = 0; at < len; at += strlen(buf + at) + 1) {
    if (strncmp(buf + at, "LD_PRELOAD=", 11) == 0 || strncmp(buf + at, "PTRACE_DOUBLE_", 14) == 0) {
      fail("/bin/true inherited the double's environment");
    }
  }
}

__attribute__((constructor)) void load() {
#ifdef PTRACE_DOUBLE_LINKED_IN
  real_ptrace = __real_ptrace;
#else
  real_ptrace = reinterpret_cast<ptrace_fn>(dlsym(RTLD_NEXT, "ptrace"));
#endif
  if (real_ptrace == nullptr) {
    fail("no ptrace to stand in for");
  }
  if (const char *word = getenv("PTRACE_DOUBLE_WORD")) {
    answer_word = static_cast<long>(strtoul(word, nullptr, 16));
    answer_given = true;
  }
  if (const char *err = getenv("PTRACE_DOUBLE_ERRNO")) {
    answer_errno = atoi(err);
    answer_given = true;
  }
  unsetenv("PTRACE_DOUBLE_WORD");
  unsetenv("PTRACE_DOUBLE_ERRNO");
  unsetenv("LD_PRELOAD");
}

}  // namespace

// The C library declares the request as an enum; it is passed as an int, and
// an int is what va_start may safely follow.
extern "C" long PTRACE_DOUBLE_ENTRY(int request, ...) {
  va_list args;
  va_start(args, request);
  const pid_t pid = va_arg(args, pid_t);
  void *const addr = va_arg(args, void *);
  void *const data = va_arg(args, void *);
  va_end(args);

  if (request != PTRACE_PEEKUSR) {
    return real_ptrace(request, pid, addr, data);
  }
  if (gettid() == getpid()) {
    fail("PTRACE_PEEKUSER from the main thread");
  }
  if (addr != nullptr) {
    fail("PTRACE_PEEKUSER at an offset other than 0");
  }
  check_tracee(pid);
  if (!answer_given) {
    fail("no answer given in PTRACE_DOUBLE_WORD or PTRACE_DOUBLE_ERRNO");
  }
  if (answer_errno != 0) {
    errno = answer_errno;
    return -1;
  }
  // The C library clears errno on a successful peek, as the kernel's answer
  // alone cannot tell a word of -1 from a failure.
  errno = 0;
  return answer_word;
}
