// Many runs at once on the real kernel: every run gives the same answer,
// every run leaves exactly one orphan, which ends by itself, and no
// descriptor of the test program or of another run reaches the child.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.hpp"

namespace {

constexpr int runs = 2000;
constexpr size_t at_once = 15;

class Stress : public testing::TestWithParam<Flavour> {};

TEST_P(Stress, EveryRunGivesTheSameAnswerAndLeavesNothingBehind) {
  // The descriptor checker stands in for /bin/true where a mount namespace
  // can be had: an orphan that exited 0 had nothing but standard input,
  // output and error.  Elsewhere only that check is left out.
  std::string why;
  const Conditions cond{.check_child_fds = can_replace_bin_true(why)};
  if (!cond.check_child_fds) {
    if (getenv("CI") != nullptr) {
      ADD_FAILURE() << why;
    }
    std::printf("[  SKIPPED ] the check of the child's descriptors: %s\n", why.c_str());
    RecordProperty("skipped", "the check of the child's descriptors: " + why);
  }

  std::map<pid_t, std::pair<int, int>> running;  // pid: stdout and stderr
  std::map<std::string, int> answers;
  std::map<std::string, int> orphans;
  int started = 0;
  int finished = 0;
  while (finished < runs) {
    while (started < runs && running.size() < at_once) {
      const int out = memfd_create("probe-stdout", MFD_CLOEXEC);
      const int err = memfd_create("probe-stderr", MFD_CLOEXEC);
      ASSERT_NE(out, -1);
      ASSERT_NE(err, -1);
      const pid_t pid = start_probe(GetParam(), cond, out, err);
      ASSERT_NE(pid, -1);
      running[pid] = {out, err};
      ++started;
    }
    int status = 0;
    const pid_t pid = waitpid(-1, &status, __WALL);
    ASSERT_GT(pid, 0) << "waitpid: " << strerror(errno);
    const auto run = running.find(pid);
    if (run == running.end()) {
      ++orphans[describe(status)];
      continue;
    }
    std::string answer = describe(status);
    answer += ", stdout \"" + read_all(run->second.first);
    answer += "\", stderr \"" + read_all(run->second.second) + "\"";
    ++answers[answer];
    running.erase(run);
    ++finished;
  }
  // The orphans of the last runs, and anything else left behind.
  int status = 0;
  while (waitpid(-1, &status, __WALL) > 0) {
    ++orphans[describe(status)];
  }
  EXPECT_EQ(errno, ECHILD);

  const std::map<std::string, int> expected_answers{
      {"exited 1, stdout \"\", stderr \"" + refusal + "\"", runs}};
  EXPECT_EQ(answers, expected_answers);
  EXPECT_EQ(orphans, (std::map<std::string, int>{{"exited 0", runs}}));
}

INSTANTIATE_TEST_SUITE_P(Flavours, Stress, testing::ValuesIn(built_flavours()),
                         [](const testing::TestParamInfo<Flavour> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace

int main(int argc, char **argv) { return harness_main(argc, argv); }
