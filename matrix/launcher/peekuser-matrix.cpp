// peekuser-matrix: starts the platform matrix, a Python program, with
// the signals that stop it (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
// SIGPIPE) blocked until the matrix has put its own handlers in place.
// A signal that comes while Python starts then waits for them, and ends
// the matrix as at any other time: quietly, with status 128 plus the
// signal, where Python's own handler would print a traceback.
//
// The matrix's home (its Python package, expectations and guests) is
// PEEKUSER_MATRIX_HOME, relative to this program's own folder, so that an
// install runs wherever it lands.

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#ifndef PEEKUSER_MATRIX_HOME
#error "PEEKUSER_MATRIX_HOME names the matrix's home, relative to this program"
#endif

namespace {

constexpr int most_arguments = 4096;
// As a shell says of a command it cannot run.
constexpr int cannot_run = 127;
constexpr int bad_usage = 2;
// python3, -S (no site packages: the matrix needs the standard library
// alone), the script, and the terminating null pointer.
constexpr int own_arguments = 4;

// Those that end the run cleanly, as the matrix's SIGNALS are.
constexpr int stopping_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE};

char python[] = "python3";
char no_site[] = "-S";

}  // namespace

int main(int argc, char *argv[]) {
  // Only those that whoever started it did not ignore: Python ignores
  // SIGPIPE itself as it starts, and the matrix reads this mask to know
  // whether it was ignored before.
  sigset_t blocked;
  sigemptyset(&blocked);
  for (const int signum : stopping_signals) {
    struct sigaction found = {};
    if (sigaction(signum, nullptr, &found) == 0 && found.sa_handler != SIG_IGN) {
      sigaddset(&blocked, signum);
    }
  }
  sigprocmask(SIG_BLOCK, &blocked, nullptr);

  char script[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", script, sizeof script - 1);
  if (length <= 0) {
    perror("peekuser-matrix: cannot find itself (/proc/self/exe)");
    return cannot_run;
  }
  script[length] = '\0';
  char *const folder_end = strrchr(script, '/');
  const size_t folder = folder_end == nullptr ? 0 : static_cast<size_t>(folder_end - script);
  char home[PATH_MAX];
  const int needed = snprintf(home, sizeof home, "%.*s/%s/peekuser-matrix.py",
                              static_cast<int>(folder), script, PEEKUSER_MATRIX_HOME);
  if (needed < 0 || static_cast<size_t>(needed) >= sizeof home) {
    (void)fprintf(stderr, "peekuser-matrix: the path of its home is too long\n");
    return cannot_run;
  }
  if (argc > most_arguments) {
    (void)fprintf(stderr, "peekuser-matrix: more than %d arguments\n", most_arguments);
    return bad_usage;
  }

  char *arguments[most_arguments + own_arguments];
  int count = 0;
  arguments[count++] = python;
  arguments[count++] = no_site;
  arguments[count++] = home;
  for (int i = 1; i < argc; ++i) {
    arguments[count++] = argv[i];
  }
  arguments[count] = nullptr;

  execvp(python, arguments);
  perror("peekuser-matrix: cannot run python3");
  return cannot_run;
}
