// Runs a built probe as a user would, under conditions a test sets, and
// tells what became of it and of the child it traced.
//
// Failures are brought about by real kernel conditions: a seccomp filter
// installed just before the probe starts refuses one system call, SIGCHLD
// is ignored, standard output cannot be written.  Only a cross-thread peek
// that succeeds, which Linux never grants, comes from a ptrace double.
//
// The test program is a child subreaper (harness_main), so the probe's
// child, orphaned when the probe ends, is handed to it and its fate can be
// read off its wait status.

#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

struct Flavour {
  const char *name;
  const char *probe;
  // The ptrace double: a library to preload into the probe, or, for a
  // statically linked probe, which preloads nothing, the probe linked with
  // the double in place of the C library's ptrace.
  const char *ptrace_double;
  int word_bytes;
  bool is_static;
};

// Names the flavour in test names and messages.
void PrintTo(const Flavour &flavour, std::ostream *os);

std::vector<Flavour> built_flavours();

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

extern const Refusal refuse_trace_me;
extern const Refusal refuse_execve;
extern const Refusal refuse_fork;
extern const Refusal refuse_thread_stack;

enum class Output { captured, dev_full, closed, hung_up_terminal };

struct Conditions {
  std::vector<std::string> args{};
  std::vector<Refusal> refuse{};
  bool ignore_sigchld = false;
  Output out = Output::captured;
  std::vector<std::string> ptrace_double{};  // its settings; empty: the real ptrace
  // In a mount namespace of the probe's own, /bin/true is a program that
  // exits 0 only if it inherited no descriptor beyond 0, 1 and 2.
  bool check_child_fds = false;
};

struct Outcome {
  std::string out;
  std::string err;
  std::string status;
  std::vector<std::string> children;  // the fate of each process left behind
};

// "exited N" or "killed by SIGNAME".
std::string describe(int status);

// Reads a memory file from its start, and closes it.
std::string read_all(int fd);

// Starts the probe with standard output (when captured) and standard error
// on the given descriptors; returns its pid, or -1 after a test failure.
pid_t start_probe(const Flavour &flavour, const Conditions &cond, int out_fd, int err_fd);

// Runs the probe, waits for it and for every process it leaves behind.
Outcome run_probe(const Flavour &flavour, const Conditions &cond);

// Whether this process may make a mount namespace, with root's privilege
// or in a user namespace of its own, which check_child_fds needs; if not,
// why.
bool can_replace_bin_true(std::string &why);

extern const std::string refusal;

// main for a test program: makes it a subreaper, then runs its tests.
int harness_main(int argc, char **argv);
