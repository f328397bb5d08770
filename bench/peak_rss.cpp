// Runs a program once, with its output thrown away, and prints the peak
// resident set of that process in KiB.  A process's peak includes what its
// forked parent had in use before the exec, so this launcher is linked
// statically and stays tiny.

#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
constexpr int usage_error = 2;
constexpr int exec_failed = 127;
}  // namespace

int main(int argc, char *argv[]) {
  if (argc != 2) {
    static_cast<void>(fputs("usage: peak-rss PROGRAM\n", stderr));
    return usage_error;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    char *const child_argv[] = {argv[1], nullptr};
    execv(argv[1], child_argv);
    _exit(exec_failed);
  }
  int status = 0;
  rusage usage{};
  if (pid == -1 || wait4(pid, &status, 0, &usage) != pid) {
    perror("peak-rss");
    return usage_error;
  }
  printf("%ld\n", usage.ru_maxrss);
  return 0;
}
