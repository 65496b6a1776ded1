#include "runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

#include "files.h"
#include "test_support.h"

namespace {

TEST(Runner, ExitStatusSignalAndMissingProgram) {
  EXPECT_FALSE(run("true", {}));
  EXPECT_EQ(run("sh", {"-c", "exit 3"}).Text, "exit status 3");
  EXPECT_EQ(run("sh", {"-c", "kill -9 $$"}).Text, "signal: killed");
  EXPECT_EQ(run("sh", {"-c", "kill -TERM $$"}).Text, "signal: terminated");
  RunError missing = run("no-such-program-xyz", {});
  EXPECT_NE(missing.Text.find("no-such-program-xyz"), std::string::npos) << missing.Text;
  EXPECT_NE(missing.Text.find("not found in $PATH"), std::string::npos) << missing.Text;
  EXPECT_FALSE(silent("no-such-program-xyz", {}));
  EXPECT_TRUE(silent("sh", {"-c", "echo noise; echo more >&2"}));
  EXPECT_FALSE(silent("false", {}));
}

TEST(Runner, OutputTrimsAndPassesInputAndArgumentsVerbatim) {
  RunOutput o = output("printf", {"  key=\n"});
  EXPECT_FALSE(o.Err);
  EXPECT_EQ(o.Text, "key=");
  o = output("printf", {"a\nb\n\n"});
  EXPECT_EQ(o.Text, "a\nb");
  // Arguments reach the child as they are: no shell, no word splitting.
  o = output("printf", {"%s|", "$HOME *", "a b"});
  EXPECT_EQ(o.Text, "$HOME *|a b|");
  o = outputWithInput("secret-key", "cat", {});
  EXPECT_EQ(o.Text, "secret-key");
  // A large input and output do not stall each other.
  std::string big(1 << 20, 'x');
  o = outputWithInput(big, "cat", {});
  EXPECT_EQ(o.Text.size(), big.size());
  // Output is returned even when the run fails.
  o = output("sh", {"-c", "echo partial; exit 2"});
  EXPECT_EQ(o.Text, "partial");
  EXPECT_EQ(o.Err.Text, "exit status 2");
  // stderr captured as written, beside stdout and the input, even a megabyte of each at once.
  o = captureWithInput("in", "sh", {"-c", "cat; printf ' err\\n' >&2; exit 3"});
  EXPECT_EQ(o.Text, "in");
  EXPECT_EQ(o.ErrText, " err\n");
  EXPECT_EQ(o.Err.Text, "exit status 3");
  o = captureWithInput(big, "sh", {"-c", "head -c 1048576 /dev/zero >&2; cat"});
  EXPECT_EQ(o.Text.size(), big.size());
  EXPECT_EQ(o.ErrText.size(), big.size());
}

TEST(Runner, ExtraEnvironmentReplacesInherited) {
  ::setenv("CORVANE_TEST_VAR", "inherited", 1);
  std::string tmp = "/tmp/util-env-" + std::to_string(::getpid());
  RunError e = runEnv({"CORVANE_TEST_VAR=extra"}, "sh",
                      {"-c", "env | grep -c CORVANE_TEST_VAR= > " + tmp + "; echo $CORVANE_TEST_VAR >> " + tmp});
  EXPECT_FALSE(e);
  std::string got;
  EXPECT_EQ(readFile(tmp, got), "");
  EXPECT_EQ(got, "1\nextra\n");
  ::unlink(tmp.c_str());
  ::unsetenv("CORVANE_TEST_VAR");
}

TEST(Runner, ChildrenInheritNoDescriptorOfOurs) {
  TempDir d;
  std::string path = d.Path + "/key";
  spit(path, "k");
  std::string data;
  // readFile opened and closed it; open one more the way the tool does and look from a child.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  RunOutput o = output("sh", {"-c", "ls -l /proc/self/fd | grep -c " + d.Path + " || true"});
  EXPECT_EQ(o.Text, "0");
  ::close(fd);
}

TEST(Runner, ProgramDeadlines) {
  struct Case {
    const char* Prog;
    int Seconds;
  } cases[] = {{"awg", 20},        {"qrencode", 20}, {"/usr/bin/awg", 20}, {"systemctl", 300},
               {"awg-quick", 300}, {"apt-get", 1800}, {"apk", 1800},        {"something-else", 60}};
  for (const Case& c : cases) EXPECT_EQ(programDeadline(c.Prog), c.Seconds) << c.Prog;
}

// A child still running at its deadline is killed, however its streams are attached, and the
// run says so; one that finishes in time is not touched.
TEST(Runner, ChildKilledAtItsDeadline) {
  TempDir d;
  std::map<std::string, int> old = programDeadlines();
  programDeadlines()["sh"] = 1;
  // The child notes its process ID, then would sleep for a minute.
  const std::string script = "echo $$ > " + d.path("pid") + "; exec sleep 60";
  struct Case {
    const char* Name;
    std::function<RunError()> Run;
  } cases[] = {
      {"inherited streams", [&] { return run("sh", {"-c", script}); }},
      {"no streams", [&] { return runQuiet("sh", {"-c", script}); }},
      {"captured output", [&] { return output("sh", {"-c", "echo partial; " + script}).Err; }},
      {"input never read",
       [&] { return outputWithInput(std::string(1 << 20, 'k'), "sh", {"-c", script}).Err; }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Run().Text, "sh timed out after 1 s") << c.Name;
    pid_t pid = static_cast<pid_t>(std::atoi(slurp(d.path("pid")).c_str()));
    ASSERT_GT(pid, 0) << c.Name;
    // Killed and reaped: no such process any more.
    EXPECT_EQ(::kill(pid, 0), -1) << c.Name;
    EXPECT_EQ(errno, ESRCH) << c.Name;
  }
  RunOutput quick = output("sh", {"-c", "echo done"});
  EXPECT_FALSE(quick.Err);
  EXPECT_EQ(quick.Text, "done");
  programDeadlines() = old;
}

}  // namespace
