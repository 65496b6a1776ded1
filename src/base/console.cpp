#include "base/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/text.h"

std::atomic<bool> webMode{false};

namespace {

// One write per line, so lines of concurrent threads never mix within a line. A failed
// write of a message has nowhere to be reported.
void writeLine(int fd, const std::string& line) {
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The shared reader behind both prompts; what it reads ahead stays for the next prompt.
struct StdinReader {
  std::mutex Mu;
  char Buf[4096];
  size_t Pos = 0, Len = 0;
  bool Eof = false;

  // One line up to and including its line feed, or up to the end of input.
  std::string readLine() {
    std::lock_guard<std::mutex> g(Mu);
    std::string line;
    for (;;) {
      if (Pos == Len) {
        if (Eof) return line;
        ssize_t n = ::read(0, Buf, sizeof Buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          Eof = true;
          return line;
        }
        Pos = 0;
        Len = static_cast<size_t>(n);
      }
      char c = Buf[Pos++];
      line += c;
      if (c == '\n') return line;
    }
  }
};

StdinReader stdinReader;

void writeOut(const std::string& s) {
  std::fflush(stdout);
  writeLine(1, s);
}

}  // namespace


namespace {
thread_local bool infoQuiet = false;
}  // namespace

QuietInfo::QuietInfo() : Was(infoQuiet) { infoQuiet = true; }
QuietInfo::~QuietInfo() { infoQuiet = Was; }

void info(const char* fmt, ...) {
  if (infoQuiet) return;
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
  writeLine(1, "INFO: " + msg + "\n");
}

void warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  writeLine(2, "WARN: " + msg + "\n");
}

void writeOutput(std::string_view text) {
  if (std::fflush(stdout) != 0) die("cannot write output: %s", std::strerror(errno));
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(1, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("cannot write output: %s", std::strerror(errno));
    off += static_cast<size_t>(n);
  }
}

void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  if (webMode) throw dieError(msg);
  std::fflush(stdout);
  writeLine(2, "ERROR: " + msg + "\n");
  std::_Exit(1);
}

int64_t atoiOrDie(const std::string& s) {
  int64_t v;
  if (!parseInt64(trim(s), v)) die("expected integer, got %s", quote(s).c_str());
  return v;
}

bool confirm(const std::string& prompt) {
  writeOut(prompt + " [y/N] ");
  std::string a = trim(stdinReader.readLine());
  return a == "y" || a == "Y";
}

std::string promptDefault(const std::string& prompt, const std::string& def) {
  std::optional<std::string> a = promptLine(prompt + " [" + def + "]: ");
  return !a || a->empty() ? def : *a;
}

std::optional<std::string> promptSecret(const std::string& shown) {
  // Echo comes back also when die() unwinds through here.
  struct EchoOff {
    termios Saved{};
    bool Tty = ::tcgetattr(0, &Saved) == 0;
    EchoOff() {
      if (!Tty) return;
      termios quiet = Saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(0, TCSAFLUSH, &quiet);
    }
    ~EchoOff() {
      if (!Tty) return;
      ::tcsetattr(0, TCSAFLUSH, &Saved);
      writeOut("\n");
    }
  } echoOff;
  return promptLine(shown);
}

std::optional<std::string> promptLine(const std::string& shown) {
  writeOut(shown);
  std::string a = stdinReader.readLine();
  if (a.empty()) return std::nullopt;
  while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
  return a;
}
