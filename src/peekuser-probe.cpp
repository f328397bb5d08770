// peekuser-probe: asks the kernel whether a thread that is not a tracee's
// tracer may read the tracee's user area.
//
// The main thread forks /bin/true as a child that asks to be traced, so the
// main thread becomes its tracer.  Once the child has stopped at its exec, a
// second thread of this process issues PTRACE_PEEKUSER at offset 0 and
// reports the word, or the kernel's refusal.  Linux refuses: a tracee answers
// only to the thread that attached to it.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__i386__)
static_assert(SYS_tkill == 238,  // NOLINT(readability-magic-numbers): the number checked
              "tkill is system call 238 on i386 Linux");
#endif

// The child's pid, written once by the main thread right after fork, before
// the probe thread exists; pthread_create orders that write before the
// probe's read, so no lock is needed.
pid_t child_pid;

// Sends a signal to one thread through the kernel's tkill call.
void raw_tkill(int tid, int sig) { syscall(SYS_tkill, tid, sig); }

// The probe thread: reads the first word of the child's user area (on i386
// the saved EBX).  Only errno tells a refusal from a word that happens to be
// -1, so errno is cleared just before the call and tested just after it.
void *peekuser_thread(void * /*unused*/) {
  errno = 0;
  const long word = ptrace(PTRACE_PEEKUSER, child_pid, 0, 0);
  if (errno != 0) {
    perror("Ptrace error in thread for PTRACE_PEEKUSER");
    exit(1);
  }
  printf("Got word: %lx\n", word);
  return nullptr;
}

int main(int /*argc*/, char * /*argv*/[]) {
  child_pid = fork();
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

  // The status is not examined: whether the child stopped at its exec or
  // ended because its set-up failed, the probe's answer tells.
  int status = 0;
  if (waitpid(child_pid, &status, __WALL) != child_pid) {
    perror("waitpid didn't return the child pid");
    exit(1);
  }

  pthread_t probe_thread;
  const int create_error = pthread_create(&probe_thread, nullptr, peekuser_thread, nullptr);
  if (create_error != 0) {
    // pthread_create returns its error number instead of setting errno.
    errno = create_error;
    perror("Error: could not create probe thread");
    exit(1);
  }
  void *probe_result = nullptr;
  pthread_join(probe_thread, &probe_result);

  raw_tkill(child_pid, SIGKILL);

  // A word that cannot be written must not end in a status that says
  // success.  Into a pipe or a file the line still sits in stdout's buffer,
  // and the flush reports the error.  A terminal is line-buffered, so there
  // the probe thread's printf already met the error, and only the stream's
  // error flag remains: that errno was the probe thread's own, and a
  // terminal that refuses output has hung up, which is an I/O error.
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
