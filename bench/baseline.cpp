// The bare kernel work of the probe's question, for the benchmark to
// measure the probe against: fork, PTRACE_TRACEME and the exec of
// /bin/true to its stop, the wait, and one peek from the tracer thread
// itself, which the kernel grants.  It prints nothing; its status says
// whether every step succeeded.

#include <cerrno>

#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main() {
  const pid_t pid = fork();
  if (pid == -1) {
    return 1;
  }
  if (pid == 0) {
    char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
    if (ptrace(PTRACE_TRACEME, 0, 0, 0) == 0) {
      execv(argv[0], argv);
    }
    _exit(1);
  }
  int status = 0;
  if (waitpid(pid, &status, __WALL) != pid) {
    return 1;
  }
  errno = 0;
  ptrace(PTRACE_PEEKUSER, pid, 0, 0);
  return errno == 0 ? 0 : 1;
}
