// peekuser-matrix: starts the platform matrix, a Python program, and
// stays beside it until it ends, with its status.
//
// The signals that stop the matrix (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, SIGPIPE) are blocked in it until it has put its own handlers
// in place, so that one that comes while Python starts waits for them and
// ends the matrix as at any other time: quietly, with status 128 plus the
// signal, where Python's own handler would print a traceback.  Blocking
// is not enough for SIGPIPE: Python ignores it as it starts, which
// discards one already pending.  So the matrix runs as this program's
// child, and a signal sent to this program is passed on to the matrix
// once the matrix says, by closing the pipe PEEKUSER_MATRIX_READY names,
// that it handles them; until then it is kept.  A signal the terminal
// sends to the whole process group reaches the matrix itself too, which
// takes the second as it takes any later one.  The matrix dies with this
// program, even on SIGKILL.
//
// The matrix's home (its Python package, expectations and guests) is
// PEEKUSER_MATRIX_HOME, relative to this program's own folder, so that an
// install runs wherever it lands.

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PEEKUSER_MATRIX_HOME
#error "PEEKUSER_MATRIX_HOME names the matrix's home, relative to this program"
#endif

namespace {

constexpr int most_arguments = 4096;
// As a shell says of a command it cannot run.
constexpr int cannot_run = 127;
constexpr int bad_usage = 2;
constexpr int signalled = 128;
// An int in decimal, its sign and the terminating null.
constexpr int int_digits = 12;
// python3, -S (no site packages: the matrix needs the standard library
// alone), the script, and the terminating null pointer.
constexpr int own_arguments = 4;

// Those that end the run cleanly, as the matrix's SIGNALS are.
constexpr int stopping_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE};

char python[] = "python3";
char no_site[] = "-S";

// The stopping signals that whoever started this program did not ignore:
// those it passes on.  An ignored one stays ignored, in the matrix too,
// which reads its blocked signals to know which Python ignored itself.
sigset_t passed_on() {
  sigset_t found;
  sigemptyset(&found);
  for (const int signum : stopping_signals) {
    struct sigaction action = {};
    if (sigaction(signum, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
      sigaddset(&found, signum);
    }
  }
  return found;
}

// Fills ARGUMENTS with the matrix's command line, ending in a null
// pointer, its script's path kept in SCRIPT; 0, or the status to exit
// with, having said why.
int command_line(int argc, char *argv[], char (&script)[PATH_MAX], char **arguments) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    perror("peekuser-matrix: cannot find itself (/proc/self/exe)");
    return cannot_run;
  }
  self[length] = '\0';
  char *const folder_end = strrchr(self, '/');
  const size_t folder = folder_end == nullptr ? 0 : static_cast<size_t>(folder_end - self);
  const int needed = snprintf(script, sizeof script, "%.*s/%s/peekuser-matrix.py",
                              static_cast<int>(folder), self, PEEKUSER_MATRIX_HOME);
  if (needed < 0 || static_cast<size_t>(needed) >= sizeof script) {
    (void)fprintf(stderr, "peekuser-matrix: the path of its home is too long\n");
    return cannot_run;
  }
  if (argc > most_arguments) {
    (void)fprintf(stderr, "peekuser-matrix: more than %d arguments\n", most_arguments);
    return bad_usage;
  }
  int count = 0;
  arguments[count++] = python;
  arguments[count++] = no_site;
  arguments[count++] = script;
  for (int i = 1; i < argc; ++i) {
    arguments[count++] = argv[i];
  }
  arguments[count] = nullptr;
  return 0;
}

// In the child: becomes the matrix, told of READY, the pipe to close once
// it handles the signals, and started with the signals MASK blocked.
[[noreturn]] void become_matrix(int ready, const sigset_t &mask, char **arguments) {
  char number[int_digits];
  (void)snprintf(number, sizeof number, "%d", ready);
  if (fcntl(ready, F_SETFD, 0) != 0 || setenv("PEEKUSER_MATRIX_READY", number, 1) != 0) {
    perror("peekuser-matrix: cannot start the matrix");
    _exit(cannot_run);
  }
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  execvp(python, arguments);
  perror("peekuser-matrix: cannot run python3");
  _exit(cannot_run);
}

// This program's own end as the matrix's, which ended with STATUS.
int ended_as(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  const int signum = WTERMSIG(status);
  (void)signal(signum, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signum);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  (void)raise(signum);
  return signalled + signum;
}

// The next signal that SIGNALS, a signalfd, gives; 0 once the pipe CLOSING
// (-1: none) is closed at its other end; -1 if neither can be read.
int next_signal(int signals, int closing) {
  struct pollfd watch[] = {{signals, POLLIN, 0}, {closing, POLLIN, 0}};
  while (poll(watch, 2, -1) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  // The matrix writes nothing to the pipe: whatever it shows is its end.
  if (watch[1].revents != 0) {
    return 0;
  }
  struct signalfd_siginfo info = {};
  if (read(signals, &info, sizeof info) != sizeof info) {
    return -1;
  }
  return static_cast<int>(info.ssi_signo);
}

// Sends the matrix, MATRIX, each stopping signal in KEPT.
void pass_on(const sigset_t &kept, pid_t matrix) {
  for (const int signum : stopping_signals) {
    if (sigismember(&kept, signum) == 1) {
      kill(matrix, signum);
    }
  }
}

// Passes on the signals in PASSED to the matrix, MATRIX, keeping those
// that come before it closes READY; returns when the matrix has ended,
// with the status to exit with.
int stay_beside(int ready, const sigset_t &passed, pid_t matrix) {
  sigset_t watched = passed;
  sigaddset(&watched, SIGCHLD);
  const int signals = signalfd(-1, &watched, SFD_CLOEXEC);
  if (signals < 0) {
    perror("peekuser-matrix: cannot watch its signals");
    kill(matrix, SIGKILL);
  }
  sigset_t kept;
  sigemptyset(&kept);
  int closing = ready;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(matrix, &status, signals < 0 ? 0 : WNOHANG);
    if (ended == matrix) {
      return signals < 0 ? cannot_run : ended_as(status);
    }
    if (ended < 0 && errno != EINTR) {
      perror("peekuser-matrix: cannot wait for the matrix");
      return cannot_run;
    }
    const int signum = signals < 0 ? SIGCHLD : next_signal(signals, closing);
    if (signum == 0) {
      close(closing);
      closing = -1;
      pass_on(kept, matrix);
    } else if (signum < 0) {
      perror("peekuser-matrix: cannot watch its signals");
      kill(matrix, SIGKILL);
    } else if (signum != SIGCHLD && closing < 0) {
      kill(matrix, signum);
    } else if (signum != SIGCHLD) {
      sigaddset(&kept, signum);
    }
  }
}

}  // namespace

int main(int argc, char *argv[]) {
  const sigset_t passed = passed_on();
  sigset_t blocked = passed;
  sigaddset(&blocked, SIGCHLD);
  sigset_t before;
  sigprocmask(SIG_BLOCK, &blocked, &before);
  // The matrix's own mask: the stopping signals blocked, SIGCHLD as found.
  sigset_t matrix_mask = before;
  for (const int signum : stopping_signals) {
    if (sigismember(&passed, signum) == 1) {
      sigaddset(&matrix_mask, signum);
    }
  }

  char script[PATH_MAX];
  char *arguments[most_arguments + own_arguments];
  const int trouble = command_line(argc, argv, script, arguments);
  if (trouble != 0) {
    return trouble;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    perror("peekuser-matrix: cannot start the matrix");
    return cannot_run;
  }
  const pid_t launcher = getpid();
  const pid_t matrix = fork();
  if (matrix < 0) {
    perror("peekuser-matrix: cannot start the matrix");
    return cannot_run;
  }
  if (matrix == 0) {
    // It dies with this program, which may have died already.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher) {
      _exit(cannot_run);
    }
    close(ready[0]);
    become_matrix(ready[1], matrix_mask, arguments);
  }
  close(ready[1]);
  return stay_beside(ready[0], passed, matrix);
}
