// Messages to the administrator and questions to them: the prefixed message lines, die(),
// and the prompts. On the command line die() ends the process; in web mode it throws dieError.
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

// The failure die() raises in web mode; Msg is the formatted message without prefix, Status
// the HTTP status the request is answered with.
struct dieError : std::exception {
  std::string Msg;
  int Status = 400;
  explicit dieError(std::string m, int status = 400) : Msg(std::move(m)), Status(status) {}
  const char* what() const noexcept override { return Msg.c_str(); }
};

// False on the command line; set once by the web server before it serves.
extern std::atomic<bool> webMode;

// One line each, written with a single write: "INFO: " to stdout, "WARN: " to stderr.
void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// While one lives, info() prints nothing on this thread: for a command whose output is its own
// report lines alone. Warnings still print.
struct QuietInfo {
  QuietInfo();
  ~QuietInfo();
  QuietInfo(const QuietInfo&) = delete;
  bool Was;
};
// The command's own report on standard output, after what stdio still holds. Output that
// cannot be written is a failure of the command: dies with "cannot write output: %s".
void writeOutput(std::string_view text);
// Command line: "ERROR: " line on stderr and exit(1). Web mode: throws dieError.
[[noreturn]] void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Parses a trimmed base-10 int64 or dies with "expected integer, got %q".
int64_t atoiOrDie(const std::string& s);

// Prompts over the one shared buffered reader of standard input.
bool confirm(const std::string& prompt);
std::string promptDefault(const std::string& prompt, const std::string& def);
// Shows the text as it is and reads one answer, less its line ending; nullopt at end of
// input (an empty line is an empty answer).
std::optional<std::string> promptLine(const std::string& shown);
// promptLine with the terminal's echo off while the answer is typed, for a password; input
// that is not a terminal is read as it is.
std::optional<std::string> promptSecret(const std::string& shown);
