// Runs a program once, with its output thrown away, and prints the peak
// resident set of that process in KiB.  A process's peak includes what its
// forked parent had in use before the exec, so this launcher is linked
// statically and stays tiny.

#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
  if (argc != 2) {
    fprintf(stderr, "usage: peak-rss PROGRAM\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    char *const child_argv[] = {argv[1], nullptr};
    execv(argv[1], child_argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid == -1 || wait4(pid, &status, 0, &usage) != pid) {
    perror("peak-rss");
    return 2;
  }
  printf("%ld\n", usage.ru_maxrss);
  return 0;
}
