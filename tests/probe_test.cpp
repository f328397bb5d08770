// The probe's behaviour, case by case, for each built flavour: what it
// prints, its exit status, and what became of its child.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

const std::vector<std::string> no_child{};

class Probe : public testing::TestWithParam<Flavour> {
 protected:
  Outcome run(const Conditions &cond) { return run_probe(GetParam(), cond); }
};

TEST_P(Probe, KernelRefusesPeekFromTracersSiblingThread) {
  const std::vector<std::vector<std::string>> argument_lists{
      {}, {"--help"}, {"-v", "", "two words", "--", "/bin/false"}};
  for (const auto &args : argument_lists) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome o = run({.args = args});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, refusal);
    EXPECT_EQ(o.status, "exited 1");
    EXPECT_EQ(o.children, std::vector<std::string>{"exited 0"});
  }
}

TEST_P(Probe, IgnoredSigchldDoesNotReapTracedChild) {
  // A traced child's stop is still reported to the wait, so the run goes on
  // to the kernel's refusal rather than to a failed wait.
  const Outcome o = run({.ignore_sigchld = true});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, refusal);
  EXPECT_EQ(o.status, "exited 1");
  // The child is let go when the probe's tracer thread ends, which can be
  // before the probe's last thread does; if the child ends in between, the
  // probe, ignoring SIGCHLD, has it reaped by the kernel, and it is never
  // handed on.  Either way it was not signalled.
  const bool ended_by_itself = o.children == std::vector<std::string>{"exited 0"};
  EXPECT_TRUE(ended_by_itself || o.children.empty()) << testing::PrintToString(o.children);
}

TEST_P(Probe, EachFailedStepReportsItAndEndsWithStatusOne) {
  struct Case {
    const char *what;
    Conditions cond;
    std::string err;
    std::vector<std::string> children;
  };
  const std::vector<Case> cases{
      // The child ends by itself; the wait reaps it, so the peek finds no one.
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
      // The traced child is left stopped at its exec, unsignalled; the kernel
      // lets it go when the probe ends.
      {"no memory for the thread",
       {.refuse = {refuse_thread_stack}},
       "Error: could not create probe thread: Resource temporarily unavailable\n",
       {"exited 0"}},
      // An untraced child of a process that ignores SIGCHLD is reaped by the
      // kernel as it ends, so the wait finds nothing.
      {"wait finds no child",
       {.refuse = {refuse_trace_me}, .ignore_sigchld = true},
       "Error: could not start trace: Operation not permitted\n"
       "waitpid didn't return the child pid: No child processes\n",
       no_child},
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

TEST_P(Probe, PrintsWhateverWordAGrantedPeekReturns) {
  const std::string all_ones(2 * static_cast<size_t>(GetParam().word_bytes), 'f');
  for (const std::string &word : {std::string("0"), std::string("deadbeef"), all_ones}) {
    SCOPED_TRACE(word);
    const Outcome o = run({.ptrace_double = {"PTRACE_DOUBLE_WORD=" + word}});
    EXPECT_EQ(o.out, "Got word: " + word + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, "exited 0");
    // Killed by the probe and left unreaped: the harness reaps it.
    EXPECT_EQ(o.children, std::vector<std::string>{"killed by SIGKILL"});
  }
}

TEST_P(Probe, ReportsARefusalWithItsOwnErrno) {
  const Outcome o = run({.ptrace_double = {"PTRACE_DOUBLE_ERRNO=" + std::to_string(EIO)}});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Ptrace error in thread for PTRACE_PEEKUSER: Input/output error\n");
  EXPECT_EQ(o.status, "exited 1");
  EXPECT_EQ(o.children, std::vector<std::string>{"exited 0"});
}

TEST_P(Probe, AWordThatCannotBeWrittenIsAFailure) {
  struct Case {
    const char *what;
    Output out;
    std::string err;
  };
  const std::vector<Case> cases{
      {"stdout on a full device", Output::dev_full,
       "Error: could not write result: No space left on device\n"},
      {"stdout closed", Output::closed, "Error: could not write result: Bad file descriptor\n"},
      // Line-buffered, so the line is lost in the probe thread's printf.
      {"stdout on a hung-up terminal", Output::hung_up_terminal,
       "Error: could not write result: Input/output error\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = run({.out = c.out, .ptrace_double = {"PTRACE_DOUBLE_WORD=deadbeef"}});
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, "exited 1");
    // The child is killed before the result is flushed.
    EXPECT_EQ(o.children, std::vector<std::string>{"killed by SIGKILL"});
  }
}

TEST_P(Probe, LoadsOnlyTheCLibrary) {
  const std::string command = std::string("readelf -d '") + GetParam().probe + "'";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string dynamic;
  std::vector<std::string> needed;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    dynamic += line;
    const char *lib = strstr(line, "(NEEDED)") != nullptr ? strchr(line, '[') : nullptr;
    if (lib != nullptr) {
      needed.emplace_back(lib + 1, strcspn(lib + 1, "]"));
    }
  }
  ASSERT_EQ(pclose(pipe), 0) << command;
#ifdef PROBES_SANITIZED
  // A sanitized probe loads its sanitizers' runtimes as well, and nothing
  // else besides the C library.
  const std::regex runtime("lib(a|ub|t)san\\.so\\.[0-9]+");
  const auto runtimes =
      std::erase_if(needed, [&](const std::string &lib) { return std::regex_match(lib, runtime); });
  EXPECT_GT(runtimes, 0U) << "no sanitizer runtime among:\n" << dynamic;
#endif
  if (GetParam().is_static) {
    EXPECT_EQ(dynamic, "\nThere is no dynamic section in this file.\n");
  } else {
    EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
  }
}

INSTANTIATE_TEST_SUITE_P(Flavours, Probe, testing::ValuesIn(built_flavours()),
                         [](const testing::TestParamInfo<Flavour> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace

int main(int argc, char **argv) { return harness_main(argc, argv); }
