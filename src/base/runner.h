// Outside programs: every child starts with posix_spawn on an argument vector, never through
// a shell, with default signal handling, in a process group of its own, and with a deadline;
// its exit status and a signal are reported apart.
#pragma once

#include <map>
#include <string>
#include <vector>

// The path a shell would run for name (PATH search; a name with "/" is taken as a path);
// empty when not found as an executable regular file.
std::string lookPath(const std::string& name);
// Dies with "%s not installed" unless name is found as lookPath finds it.
void requireBinary(const std::string& name);

// The outcome of one child run. Empty Text means the child ran and exited 0; otherwise
// "exit status N", "signal: NAME", or why it could not be started.
struct RunError {
  std::string Text;
  int ExitStatus = 0;  // the child's exit status when it exited non-zero, else 0
  explicit operator bool() const { return !Text.empty(); }
};

// Output of a captured run: stdout trimmed at both ends, and the run error (if any).
struct RunOutput {
  std::string Text;
  RunError Err;
  std::string ErrText;  // stderr as written, when captureWithInput captured it
};

// How long each outside program may run, in seconds, by its name: seconds for awg and
// qrencode, minutes for service managers and awg-quick, half an hour for package installs;
// 60 for any other. A child still running at its deadline is killed with all of its process
// group (what it started and did not move elsewhere), and its run fails with
// "PROG timed out after N s". SIGINT, SIGTERM, SIGHUP and SIGQUIT, while not ignored, end the
// process group of every running child before they end this process.
std::map<std::string, int>& programDeadlines();
int programDeadline(const std::string& prog);

// Standard streams inherited; standard input only when it is not a terminal, else /dev/null.
RunError run(const std::string& prog, const std::vector<std::string>& args);
// As run, with extra NAME=value entries that replace inherited ones.
RunError runEnv(const std::vector<std::string>& env, const std::string& prog,
                const std::vector<std::string>& args);
// run / runEnv, dying with "%s failed: %v" on failure.
void runOrDie(const std::string& prog, const std::vector<std::string>& args);
void runOrDie2(const std::vector<std::string>& env, const std::string& prog,
               const std::vector<std::string>& args);
// stdin from /dev/null, stdout captured, stderr inherited.
RunOutput output(const std::string& prog, const std::vector<std::string>& args);
// As output, with input written to the child's stdin followed by end of input.
RunOutput outputWithInput(const std::string& input, const std::string& prog,
                          const std::vector<std::string>& args);
// As outputWithInput, with stderr captured too (ErrText): for a caller that decides after
// the run whether what the child said goes to the administrator.
RunOutput captureWithInput(const std::string& input, const std::string& prog,
                           const std::vector<std::string>& args);
// No streams attached; true when the child succeeded.
bool silent(const std::string& prog, const std::vector<std::string>& args);
// No streams attached, the outcome as run gives it.
RunError runQuiet(const std::string& prog, const std::vector<std::string>& args);
