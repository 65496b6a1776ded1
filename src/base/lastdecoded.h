// The cache behind files that are read again and again and seldom change (the configuration,
// the registry, the stored totals): the last text decoded and what it decoded to, and the
// stamp of the file that held it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/files.h"

template <typename T>
class LastDecoded {
 public:
  // How a load ended. Value is nullptr when the file could not be read (Err and Errnum say
  // why) or when decode refused its text.
  struct Loaded {
    std::shared_ptr<const T> Value;
    std::string Err;
    int Errnum = 0;
  };

  // The file at path as decode makes it. While stat shows the file as it was at the last load,
  // the kept value is returned without reading; else the file is read, and its text decoded
  // unless it is the text kept. decode(text) returns the value, or nullptr to refuse the
  // text, which is then not kept.
  template <typename Decode>
  Loaded load(const std::string& path, Decode decode) {
    Loaded out;
    FileStamp before = fileStamp(path);
    if ((out.Value = unchanged(path, before))) return out;
    // One load at a time reads and decodes: the web server's connections all ask at once when
    // the file has changed, and each would otherwise hold a text and a decoding of its own
    // (at 10,000 clients 4 MB each); those that waited find it decoded.
    std::lock_guard<std::mutex> reading(readMu_);
    before = fileStamp(path);
    if ((out.Value = unchanged(path, before))) return out;
    std::string text;
    out.Err = readFile(path, text, &out.Errnum);
    if (!out.Err.empty()) return out;
    out.Value = decodedOf(text);
    if (!out.Value) {
      out.Value = decode(text);
      if (!out.Value) return out;
      keep(std::move(text), out.Value);
    }
    stamp(path, before, out.Value);
    return out;
  }

  // What text decoded to last time, or nullptr when text is not the text kept. The texts are
  // compared outside the lock, so that readers of a large file do not queue for it.
  std::shared_ptr<const T> decodedOf(const std::string& text) {
    std::shared_ptr<const Entry> e;
    {
      std::lock_guard<std::mutex> lock(mu_);
      e = last_;
    }
    return e && e->Text == text ? e->Value : nullptr;
  }
  // Keeps text as the last one decoded; the file's stamp is forgotten until the next load.
  void keep(std::string text, std::shared_ptr<const T> value) {
    auto e = std::make_shared<const Entry>(Entry{std::move(text), std::move(value)});
    std::lock_guard<std::mutex> lock(mu_);
    last_ = std::move(e);
    stampValue_ = nullptr;
  }

 private:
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

  struct Entry {
    std::string Text;
    std::shared_ptr<const T> Value;
  };
  std::mutex readMu_;  // held by the load that reads and decodes; taken before mu_
  std::mutex mu_;      // guards every member below
  std::shared_ptr<const Entry> last_;
  std::string stampPath_;
  FileStamp stamp_;
  std::shared_ptr<const T> stampValue_;  // the value stamp_ is of; nullptr when none is
};
