// The matrix's control program, the tracer thread's own peek, for both of
// its static builds on this host: what it prints, its exit status, and what
// became of its child, against the real kernel.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

const std::vector<std::string> no_child{};
const std::vector<std::string> killed{"killed by SIGKILL"};

// Run like the probe; a control has no ptrace double.
std::vector<Flavour> controls() {
  return {{"x86_64", CONTROL_X86_64, nullptr, 8, true}, {"i386", CONTROL_I386, nullptr, 4, true}};
}

class Control : public testing::TestWithParam<Flavour> {
 protected:
  Outcome run(const Conditions &cond) { return run_probe(GetParam(), cond); }
};

TEST_P(Control, KernelGrantsTheTracersOwnPeek) {
  // One word of the platform's long, in hexadecimal as printf's %lx writes it.
  const std::string digits = std::to_string(2 * GetParam().word_bytes);
  const std::regex got_word("Got word: [0-9a-f]{1," + digits + "}\n");
  struct Case {
    const char *what;
    Conditions cond;
  };
  const std::vector<Case> cases{
      {"no arguments", {}},
      {"arguments, which it ignores", {.args = {"--help", "", "two words"}}},
      // The tracer makes no thread, so memory for a thread's stack is not
      // needed.
      {"no memory for a thread", {.refuse = {refuse_thread_stack}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = run(c.cond);
    EXPECT_TRUE(std::regex_match(o.out, got_word)) << testing::PrintToString(o.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, "exited 0");
    // Killed by the tracer and left unreaped: the harness reaps it.
    EXPECT_EQ(o.children, killed);
  }
}

TEST_P(Control, EachFailedStepReportsItAndEndsWithStatusOne) {
  struct Case {
    const char *what;
    Conditions cond;
    std::string err;
    std::vector<std::string> children;
  };
  const std::vector<Case> cases{
      // The untraced child ends by itself and the wait reaps it, so the peek
      // finds no one.
      {"trace refused",
       {.refuse = {refuse_trace_me}},
       "Error: could not start trace: Operation not permitted\n" + refusal,
       no_child},
      {"exec refused",
       {.refuse = {refuse_execve}},
       "Exec returned. Whoops!: Permission denied\n" + refusal,
       no_child},
      {"fork refused",
       {.refuse = {refuse_fork}},
       "Error: could not fork child process: Resource temporarily unavailable\n",
       no_child},
      // Reaped by the kernel as it ends, so the wait finds nothing.
      {"wait finds no child",
       {.refuse = {refuse_trace_me}, .ignore_sigchld = true},
       "Error: could not start trace: Operation not permitted\n"
       "waitpid didn't return the child pid: No child processes\n",
       no_child},
      // The word was read, so the child is killed before the result is
      // flushed.
      {"stdout on a full device",
       {.out = Output::dev_full},
       "Error: could not write result: No space left on device\n",
       killed},
      {"stdout closed",
       {.out = Output::closed},
       "Error: could not write result: Bad file descriptor\n",
       killed},
      {"stdout on a hung-up terminal",
       {.out = Output::hung_up_terminal},
       "Error: could not write result: Input/output error\n",
       killed},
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

// A guest has no C library to load, so the control loads nothing at all.
TEST_P(Control, IsStatic) {
  const std::string command = std::string("readelf -d '") + GetParam().probe + "'";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string dynamic;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    dynamic += line;
  }
  ASSERT_EQ(pclose(pipe), 0) << command;
  EXPECT_EQ(dynamic, "\nThere is no dynamic section in this file.\n");
}

INSTANTIATE_TEST_SUITE_P(Flavours, Control, testing::ValuesIn(controls()),
                         [](const testing::TestParamInfo<Flavour> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace

int main(int argc, char **argv) { return harness_main(argc, argv); }
