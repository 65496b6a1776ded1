#include "base/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "base/files.h"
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

// The process ID a script wrote to path.
pid_t pidIn(const std::string& path) { return static_cast<pid_t>(std::atoi(slurp(path).c_str())); }

// Whether process pid ends (or has ended) within half a minute: a wait for an event, with a
// bound so that a process left running fails the test instead of hanging it. Any process may
// be watched this way, not only a child of ours.
bool ends(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, 30000);
  ::close(fd);
  return r == 1;
}

// A child still running at its deadline is killed with what it started, however its streams
// are attached, and the run says so; one that finishes in time is not touched.
TEST(Runner, ChildKilledAtItsDeadline) {
  TempDir d;
  std::map<std::string, int> old = programDeadlines();
  programDeadlines()["sh"] = 1;
  // The child starts a grandchild, notes both process IDs, then would wait for a minute.
  const std::string notes = "echo $! > " + d.path("grandchild") + "; echo $$ > " + d.path("pid");
  const std::string script = "sleep 60 & " + notes + "; wait";
  const std::string detached = "sleep 60 </dev/null >/dev/null 2>&1 & " + notes + "; wait";
  struct Case {
    const char* Name;
    std::function<RunError()> Run;
  } cases[] = {
      {"inherited streams", [&] { return run("sh", {"-c", script}); }},
      {"no streams", [&] { return runQuiet("sh", {"-c", script}); }},
      {"captured output", [&] { return output("sh", {"-c", "echo partial; " + script}).Err; }},
      {"captured output, grandchild detached from it",
       [&] { return output("sh", {"-c", detached}).Err; }},
      {"input never read",
       [&] { return outputWithInput(std::string(1 << 20, 'k'), "sh", {"-c", script}).Err; }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Run().Text, "sh timed out after 1 s") << c.Name;
    pid_t pid = pidIn(d.path("pid")), grandchild = pidIn(d.path("grandchild"));
    ASSERT_GT(pid, 0) << c.Name;
    ASSERT_GT(grandchild, 0) << c.Name;
    // Killed and reaped: no such process any more.
    EXPECT_EQ(::kill(pid, 0), -1) << c.Name;
    EXPECT_EQ(errno, ESRCH) << c.Name;
    EXPECT_TRUE(ends(grandchild)) << c.Name;
    ::kill(grandchild, SIGKILL);  // what a failed case left running
  }
  RunOutput quick = output("sh", {"-c", "echo done"});
  EXPECT_FALSE(quick.Err);
  EXPECT_EQ(quick.Text, "done");
  programDeadlines() = old;
}

// A SIGTERM or a Ctrl-C for this process ends the children it runs and what they started, as
// the terminal's signal once reached them directly. Run in a process of its own, which the
// signal ends; the grandchild would otherwise run for ten minutes.
TEST(RunnerDeathTest, TerminatingSignalsReachTheChildrenAndTheirChildren) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir d;
    // The grandchild runs in the child's foreground, as a terminal's signal would reach it,
    // and notes its process ID whole before the signal is sent.
    const std::string inner = "echo $$ > " + d.path("grandchild.tmp") + "; mv " +
                              d.path("grandchild.tmp") + " " + d.path("grandchild") +
                              "; exec sleep 600";
    const std::string script = "sh -c '" + inner + "'";
    pid_t tool = ::fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
      ::signal(sig, SIG_DFL);  // however the tests were started
      std::thread([&] {
        struct stat st;
        while (::stat(d.path("grandchild").c_str(), &st) != 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::kill(::getpid(), sig);
      }).detach();
      (void)run("sh", {"-c", script});
      std::_Exit(0);
    }
    int status = 0;
    while (::waitpid(tool, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << ": " << status;
    pid_t grandchild = pidIn(d.path("grandchild"));
    ASSERT_GT(grandchild, 0) << sig;
    EXPECT_TRUE(ends(grandchild)) << sig;
    ::kill(grandchild, SIGKILL);  // what a failed case left running
  }
}

// A child never waits for the administrator's terminal: from a group of its own it would be
// stopped there until its deadline, so it reads end of input. Run in a session of its own
// whose controlling terminal is a new pseudo-terminal.
TEST(Runner, AChildReadsEndOfInputInsteadOfTheTerminal) {
  TempDir d;
  std::map<std::string, int> old = programDeadlines();
  programDeadlines()["sh"] = 5;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  pid_t tool = ::fork();
  ASSERT_GE(tool, 0);
  if (tool == 0) {
    ::setsid();
    int tty = ::open(terminal.c_str(), O_RDWR);  // the session's controlling terminal now
    if (tty < 0 || ::dup2(tty, 0) < 0) std::_Exit(3);
    RunError e = run("sh", {"-c", "read line; echo \"[$line]\" > " + d.path("read")});
    std::_Exit(e ? 2 : 0);
  }
  int status = 0;
  while (::waitpid(tool, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(master);
  programDeadlines() = old;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(slurp(d.path("read")), "[]\n");
}

}  // namespace
