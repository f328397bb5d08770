// The matrix's control for the probe: the same run, but the peek comes from
// the tracer thread itself.
//
// Like peekuser-probe it forks /bin/true as a child that asks to be traced,
// waits for the child's stop at its exec, and reads the first word of the
// child's user area with PTRACE_PEEKUSER; then it kills the child.  Here
// the main thread, the child's tracer, asks, and no other thread exists.
// Its answer says whether tracing works on a platform at all: Linux grants
// the peek.  It prints and exits as the probe does, message for message,
// so that the two answers compare line for line.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main() {
  const pid_t child_pid = fork();
  if (child_pid == -1) {
    perror("Error: could not fork child process");
    exit(1);
  }

  if (child_pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, 0, 0) == -1) {
      perror("Error: could not start trace");
      exit(1);
    }
    // After a successful exec the kernel stops the traced child with SIGTRAP
    // and reports the stop to the parent's wait.
    char *const child_argv[] = {const_cast<char *>("/bin/true"), nullptr};
    execv(child_argv[0], child_argv);
    perror("Exec returned. Whoops!");
    exit(1);
  }

  // As in the probe, the status is not examined: if the child ended
  // instead of stopping, the peek's refusal tells.
  int status = 0;
  if (waitpid(child_pid, &status, __WALL) != child_pid) {
    perror("waitpid didn't return the child pid");
    exit(1);
  }

  // Only errno tells a refusal from a word that happens to be -1.  The
  // message is the probe's, thread and all, so that a refusal reads alike.
  errno = 0;
  const long word = ptrace(PTRACE_PEEKUSER, child_pid, 0, 0);
  if (errno != 0) {
    perror("Ptrace error in thread for PTRACE_PEEKUSER");
    exit(1);
  }
  printf("Got word: %lx\n", word);

  syscall(SYS_tkill, child_pid, SIGKILL);

  // A word that cannot be written must not end in a status that says
  // success.  Into a pipe or a file the line still sits in stdout's buffer,
  // and the flush reports the error.  A terminal is line-buffered, so there
  // printf already met the error and only the stream's error flag remains;
  // a terminal that refuses output has hung up, which is an I/O error, as
  // the probe reports it.
  const bool flush_failed = fflush(stdout) != 0;
  if (flush_failed || ferror(stdout) != 0) {
    if (!flush_failed) {
      errno = EIO;
    }
    perror("Error: could not write result");
    exit(1);
  }
  return 0;
}
