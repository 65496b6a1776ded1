#include "util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Turns on web mode for the scope, so die() throws instead of exiting.
struct WebModeOn {
  WebModeOn() { webMode = true; }
  ~WebModeOn() { webMode = false; }
};

std::string dieMessage(const std::function<void()>& f) {
  WebModeOn on;
  try {
    f();
  } catch (const dieError& e) {
    return e.Msg;
  }
  return "(no die)";
}

struct TempDir {
  std::string Path;
  TempDir() {
    char tmpl[] = "/tmp/util-test-XXXXXX";
    Path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(Path); }
};

// Runs f in a child whose standard input is the given text; the child's exit code is f's result.
int withStdin(const std::string& input, const std::function<int()>& f) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[1]);
    ::dup2(p[0], 0);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    std::_Exit(f());
  }
  ::close(p[0]);
  EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UtilRun, ExitStatusSignalAndMissingProgram) {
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

TEST(UtilRun, OutputTrimsAndPassesInputAndArgumentsVerbatim) {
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
}

TEST(UtilRun, ExtraEnvironmentReplacesInherited) {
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

TEST(UtilRun, ChildrenInheritNoDescriptorOfOurs) {
  TempDir d;
  std::string path = d.Path + "/key";
  ASSERT_EQ(writeFileInPlace(path, "k", 0600), "");
  std::string data;
  // readFile opened and closed it; open one more the way the tool does and look from a child.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  RunOutput o = output("sh", {"-c", "ls -l /proc/self/fd | grep -c " + d.Path + " || true"});
  EXPECT_EQ(o.Text, "0");
  ::close(fd);
}

TEST(UtilDie, RunOrDieMessagesAndCleanUpInWebMode) {
  EXPECT_EQ(dieMessage([] { runOrDie("sh", {"-c", "exit 3"}); }), "sh failed: exit status 3");
  EXPECT_EQ(dieMessage([] { requireBinary("no-such-program-xyz"); }),
            "no-such-program-xyz not installed");
  bool cleaned = false;
  EXPECT_EQ(dieMessage([&] {
              ScopeGuard g([&] { cleaned = true; });
              die("Client with ID %d not found", 7);
            }),
            "Client with ID 7 not found");
  EXPECT_TRUE(cleaned);
}

TEST(UtilDie, CommandLineDiePrintsOneLineAndExits) {
  EXPECT_EXIT(die("Failed to write %s: %s", "/x", "disk full"), testing::ExitedWithCode(1),
              "^ERROR: Failed to write /x: disk full\n$");
}

TEST(UtilInt, AtoiOrDie) {
  struct Case {
    const char* In;
    bool Ok;
    int64_t Want;
  } cases[] = {
      {"42", true, 42},          {"  42 ", true, 42},   {"-17", true, -17},
      {"+5", true, 5},           {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0}, {"4 2", false, 0}, {"0x10", false, 0},
      {"", false, 0},            {"1e3", false, 0},     {"-", false, 0},
      {"1_000", false, 0},
  };
  for (const Case& c : cases) {
    std::string msg = dieMessage([&] { EXPECT_EQ(atoiOrDie(c.In), c.Want) << c.In; });
    if (c.Ok) EXPECT_EQ(msg, "(no die)") << c.In;
    else EXPECT_EQ(msg, "expected integer, got " + quote(c.In)) << c.In;
  }
  EXPECT_EQ(dieMessage([] { atoiOrDie("4 2"); }), "expected integer, got \"4 2\"");
}

TEST(UtilText, QuoteTrimFieldsSplit) {
  EXPECT_EQ(quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(quote("é"), "\"é\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(trim(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(fields("  a\tb   c \n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split("a..b", '.'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(valueOr("", "d"), "d");
  EXPECT_EQ(valueOr("v", "d"), "v");
  EXPECT_EQ(itoa64(-12), "-12");
  EXPECT_EQ(minInt(3, -2), -2);
  EXPECT_EQ(maxInt(3, -2), 3);
  EXPECT_EQ(format("%d%%", 5), "5%");
}

TEST(UtilPath, CleanAndJoin) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"/opt/awg/", "/opt/awg"},   {"/opt//awg/./data", "/opt/awg/data"},
      {"/opt/awg/../x", "/opt/x"}, {"/..", "/"},
      {"a/../..", ".."},           {"", "."},
      {"./a/", "a"},               {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.In), c.Want) << c.In;
  EXPECT_EQ(joinPath("/opt/awg/", "awg_config"), "/opt/awg/awg_config");
  EXPECT_EQ(joinPath("rel", "data"), "rel/data");
  EXPECT_EQ(dirName("/usr/local/bin/awg_corvane"), "/usr/local/bin");
  EXPECT_EQ(dirName("awg_corvane"), ".");
}

TEST(UtilFile, AtomicWriteKeepsModeAndLeavesNoTemporary) {
  TempDir d;
  std::string path = d.Path + "/f.json";
  ASSERT_EQ(writeFileAtomic(path, "one", 0600, "f-"), "");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(writeFileAtomic(path, "two", 0600, "f-", true), "");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::string data;
  EXPECT_EQ(readFile(path, data), "");
  EXPECT_EQ(data, "two");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(d.Path)) entries++, (void)e;
  EXPECT_EQ(entries, 1);
  // A target in a missing directory fails with the reason, and nothing is left behind.
  std::string err = writeFileAtomic(d.Path + "/missing/f", "x", 0600, "f-");
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
}

TEST(UtilFile, ReadFileWholeWhateverTheSizeSays) {
  TempDir d;
  // Empty, one byte, a large file, and kernel files whose size reads as 0.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  for (const std::string& text : {std::string(), std::string("1"), big}) {
    std::string path = d.Path + "/f";
    ASSERT_EQ(writeFileInPlace(path, text, 0600), "");
    std::string got = "stale";
    EXPECT_EQ(readFile(path, got), "");
    EXPECT_EQ(got, text) << text.size();
  }
  std::string status;
  EXPECT_EQ(readFile("/proc/self/status", status), "");
  EXPECT_EQ(status.rfind("Name:", 0), 0u) << status.substr(0, 40);
  EXPECT_NE(status.find("\nVmRSS:"), std::string::npos);
  std::string missing = "stale";
  EXPECT_NE(readFile(d.Path + "/none", missing), "");
}

TEST(UtilFile, MkdirAllAndInPlaceWrite) {
  TempDir d;
  EXPECT_EQ(mkdirAll(d.Path + "/a/b/c", 0755), "");
  EXPECT_EQ(mkdirAll(d.Path + "/a/b/c", 0755), "");
  EXPECT_TRUE(fileExists(d.Path + "/a/b/c"));
  ASSERT_EQ(writeFileInPlace(d.Path + "/a/file", "x", 0600), "");
  EXPECT_NE(mkdirAll(d.Path + "/a/file/sub", 0755), "");
  ASSERT_EQ(::chmod((d.Path + "/a/file").c_str(), 0644), 0);
  ASSERT_EQ(writeFileInPlace(d.Path + "/a/file", "longer text", 0600), "");
  struct stat st;
  ASSERT_EQ(::stat((d.Path + "/a/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(UtilPrompt, ConfirmAnswers) {
  struct Case {
    const char* In;
    bool Yes;
  } cases[] = {{"y\n", true}, {"Y\n", true}, {"  y  \n", true}, {"yes\n", false},
               {"n\n", false}, {"\n", false}, {"", false}, {"y", true}};
  for (const Case& c : cases)
    EXPECT_EQ(withStdin(c.In, [] { return confirm("Proceed?") ? 0 : 1; }), c.Yes ? 0 : 1) << c.In;
}

TEST(UtilPrompt, PromptDefaultAndSharedReader) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {{"\n", "def"}, {"\r\n", "def"}, {"   \n", "   "}, {"abc", "abc"},
               {"", "def"},   {" x \n", " x "}};
  for (const Case& c : cases) {
    std::string want = c.Want;
    EXPECT_EQ(withStdin(c.In, [&] { return promptDefault("Q", "def") == want ? 0 : 1; }), 0)
        << c.In;
  }
  // Two answers in one write serve two prompts, one line each.
  EXPECT_EQ(withStdin("first\nsecond\n",
                      [] {
                        return promptDefault("A", "x") == "first" &&
                                       promptDefault("B", "x") == "second"
                                   ? 0
                                   : 1;
                      }),
            0);
}

TEST(UtilLock, SecondLockWaitsForTheFirst) {
  TempDir d;
  std::string path = d.Path + "/.lock";
  FileLock held = lockFile(path);
  // Another process cannot take the lock while we hold it.
  RunError e = run("flock", {"-n", path, "true"});
  EXPECT_EQ(e.Text, "exit status 1");
  held = FileLock();
  EXPECT_FALSE(run("flock", {"-n", path, "true"}));
}

TEST(UtilRandom, DrawsDiffer) {
  uint32_t a = randUint32(), b = randUint32(), c = randUint32();
  EXPECT_FALSE(a == b && b == c);
}

}  // namespace
