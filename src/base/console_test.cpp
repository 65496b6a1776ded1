#include "base/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/runner.h"
#include "base/util.h"
#include "test_support.h"

namespace {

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

TEST(Console, QuoteAndFormat) {
  EXPECT_EQ(quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(quote("é"), "\"é\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(format("%d%%", 5), "5%");
}

TEST(ConsoleDie, RunOrDieMessagesAndCleanUpInWebMode) {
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

TEST(ConsoleDie, CommandLineDiePrintsOneLineAndExits) {
  EXPECT_EXIT(die("Failed to write %s: %s", "/x", "disk full"), testing::ExitedWithCode(1),
              "^ERROR: Failed to write /x: disk full\n$");
}

TEST(ConsolePrompt, ConfirmAnswers) {
  struct Case {
    const char* In;
    bool Yes;
  } cases[] = {{"y\n", true}, {"Y\n", true}, {"  y  \n", true}, {"yes\n", false},
               {"n\n", false}, {"\n", false}, {"", false}, {"y", true}};
  for (const Case& c : cases)
    EXPECT_EQ(withStdin(c.In, [] { return confirm("Proceed?") ? 0 : 1; }), c.Yes ? 0 : 1) << c.In;
}

TEST(ConsolePrompt, PromptDefaultAndSharedReader) {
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

}  // namespace
