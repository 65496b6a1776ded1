// Console messages, prompts, outside programs and small value helpers shared by every unit.
// On the command line die() ends the process; in web mode it throws dieError.
#pragma once

#include <dlfcn.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The failure die() raises in web mode; Msg is the formatted message without prefix.
struct dieError : std::exception {
  std::string Msg;
  explicit dieError(std::string m) : Msg(std::move(m)) {}
  const char* what() const noexcept override { return Msg.c_str(); }
};

// False on the command line; set once by the web server before it serves.
extern std::atomic<bool> webMode;

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The text in double quotes with backslash escapes for quotes, backslashes and
// non-printable bytes (the "%q" form of messages).
std::string quote(const std::string& s);

// One line each, written with a single write: "INFO: " to stdout, "WARN: " to stderr.
void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Command line: "ERROR: " line on stderr and exit(1). Web mode: throws dieError.
[[noreturn]] void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Prompts over the one shared buffered reader of standard input.
bool confirm(const std::string& prompt);
std::string promptDefault(const std::string& prompt, const std::string& def);

// Parses a trimmed base-10 int64 or dies with "expected integer, got %q".
int64_t atoiOrDie(const std::string& s);
// Strict int64 parse: optional sign, digits only, no white space. False on any other text.
bool parseInt64(const std::string& s, int64_t& out);

// The path a shell would run for name (PATH search; a name with "/" is taken as a path);
// empty when not found as an executable regular file.
std::string lookPath(const std::string& name);
// Dies with "%s not installed" unless name is found as lookPath finds it.
void requireBinary(const std::string& name);

// The outcome of one child run. Empty Text means the child ran and exited 0; otherwise
// "exit status N", "signal: NAME", or why it could not be started.
struct RunError {
  std::string Text;
  explicit operator bool() const { return !Text.empty(); }
};

// Output of a captured run: stdout trimmed at both ends, and the run error (if any).
struct RunOutput {
  std::string Text;
  RunError Err;
};

// Children start with posix_spawnp on an argument vector, never through a shell.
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
// No streams attached; true when the child succeeded.
bool silent(const std::string& prog, const std::vector<std::string>& args);

std::string valueOr(const std::string& s, const std::string& def);
int64_t minInt(int64_t a, int64_t b);
int64_t maxInt(int64_t a, int64_t b);
std::string itoa(int v);
std::string itoa64(int64_t v);

// Text helpers.
std::string trim(const std::string& s);
std::vector<std::string> split(const std::string& s, char sep);
// Space, tab, line feed, vertical tab, form feed or carriage return.
bool isSpace(unsigned char c);
// Fields separated by runs of white space; no empty fields.
std::vector<std::string> fields(const std::string& s);
bool hasPrefix(const std::string& s, const std::string& prefix);
bool hasLineBreak(const std::string& s);

// Lexical path cleaning: repeated "/" and "." removed, ".." resolved, no trailing "/".
std::string cleanPath(const std::string& p);
std::string joinPath(const std::string& a, const std::string& b);
std::string dirName(const std::string& p);

// File helpers. Each returns an error text ("op path: reason"), empty on success.
// Every descriptor they open is close-on-exec.
std::string readFile(const std::string& path, std::string& data);
// Creates with mode when absent; an existing file is truncated and keeps its mode.
std::string writeFileInPlace(const std::string& path, const std::string& data, mode_t mode);
// Writes data to a new exclusive temporary file tmpPrefix<random>.tmp in the target's
// directory, flushes it to disk, renames it over path and removes it on any failure.
// The result has mode, or the existing target's mode when keepMode is set.
std::string writeFileAtomic(const std::string& path, const std::string& data, mode_t mode,
                            const std::string& tmpPrefix, bool keepMode = false);
// Creates path holding data whole, with mode, through a temporary file as writeFileAtomic
// does; an existing path is left as it is and counts as success.
std::string createFileAtomic(const std::string& path, const std::string& data, mode_t mode,
                             const std::string& tmpPrefix);
// mkdir -p with mode for the missing directories.
std::string mkdirAll(const std::string& path, mode_t mode);
bool fileExists(const std::string& path);
// "op path: strerror(errnum)".
std::string sysError(const std::string& op, const std::string& path, int errnum);

// An exclusive advisory lock (flock) on a file, held until destruction. Fd -1 means none.
struct FileLock {
  int Fd = -1;
  FileLock() = default;
  explicit FileLock(int fd) : Fd(fd) {}
  FileLock(FileLock&& o) noexcept : Fd(o.Fd) { o.Fd = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
};
// Opens (creating 0600) and flocks path, waiting as long as it takes; dies on failure.
FileLock lockFile(const std::string& path);

// Runs a function when the scope ends, also when die() throws through it.
template <typename F>
struct ScopeGuard {
  F Fn;
  bool Active = true;
  explicit ScopeGuard(F f) : Fn(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (Active) Fn();
  }
};

// Secure random numbers from getrandom(); dies with "failed to read random bytes: %v".
uint32_t randUint32();

// Looks a function up in a library opened with dlopen; false when it is missing.
template <typename F>
bool librarySymbol(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(lib, name));
  return out != nullptr;
}

// The last text decoded and what it decoded to, for files read again and again that seldom
// change: the key is the whole text, so a changed file is always decoded afresh.
template <typename T>
class LastDecoded {
 public:
  // What text decoded to last time, or nullptr when text is not the text kept.
  std::shared_ptr<const T> find(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return value_ && text_ == text ? value_ : nullptr;
  }
  void keep(std::string text, std::shared_ptr<const T> value) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ = std::move(text);
    value_ = std::move(value);
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::shared_ptr<const T> value_;
};
