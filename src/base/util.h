// Small helpers that belong to no concept of the tool's own: a scope guard, secure random
// numbers, symbols of libraries loaded at run time, and the cache of a file's last decoding.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/files.h"

// Secure random numbers from getrandom(); dies with "failed to read random bytes: %v".
uint32_t randUint32();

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
  // What text decoded to last time, or nullptr when text is not the text kept. The texts are
  // compared outside the lock, so that readers of a large file do not queue for it.
  std::shared_ptr<const T> find(const std::string& text) {
    std::shared_ptr<const Entry> e;
    {
      std::lock_guard<std::mutex> lock(mu_);
      e = last_;
    }
    return e && e->Text == text ? e->Value : nullptr;
  }
  void keep(std::string text, std::shared_ptr<const T> value) {
    auto e = std::make_shared<const Entry>(Entry{std::move(text), std::move(value)});
    std::lock_guard<std::mutex> lock(mu_);
    last_ = std::move(e);
    stampValue_ = nullptr;
  }
  // Records that the file at path, stamped as before was taken ahead of its read, held the
  // text that decoded to value, when that is still the text kept.
  void stamp(const std::string& path, const FileStamp& before, const std::shared_ptr<const T>& value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!before.Settled || !last_ || last_->Value != value) return;
    stampPath_ = path;
    stamp_ = before;
    stampValue_ = value;
  }
  // What the file at path decoded to, without reading it, when now is the stamp recorded.
  std::shared_ptr<const T> unchanged(const std::string& path, const FileStamp& now) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stampValue_ || !now.Settled || !(now == stamp_) || stampPath_ != path) return nullptr;
    return stampValue_;
  }

 private:
  struct Entry {
    std::string Text;
    std::shared_ptr<const T> Value;
  };
  std::mutex mu_;  // guards every member
  std::shared_ptr<const Entry> last_;
  std::string stampPath_;
  FileStamp stamp_;
  std::shared_ptr<const T> stampValue_;  // the value stamp_ is of; nullptr when none is
};
