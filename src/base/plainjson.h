// A reader of the plain JSON the tool writes itself, for files read far more often than they
// are edited: strings of printable ASCII without escapes, integers in int64 range, true,
// false and null.
// Anything else makes a step return false, and the caller hands the text to the JSON library,
// which decides; what a step reads is what the library would read.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

class PlainJSON {
 public:
  struct Value {
    enum Kind { kNull, kText, kInt, kBool } K = kNull;
    std::string_view Text;  // empty unless kText
    int64_t Int = 0;        // 0 unless kInt
    bool Bool = false;      // false unless kBool
  };

  explicit PlainJSON(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool atEnd() const { return p_ == end_; }
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) p_++;
  }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    p_++;
    return true;
  }
  bool string(std::string_view& v) {
    if (!eat('"')) return false;
    const char* b = p_;
    while (p_ < end_ && *p_ != '"') {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      p_++;
    }
    if (p_ == end_) return false;
    v = std::string_view(b, static_cast<size_t>(p_ - b));
    p_++;
    return true;
  }
  // A JSON integer without fraction or exponent (which the library reads as a float).
  bool integer(int64_t& v) {
    bool neg = eat('-');
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') return false;
    uint64_t u = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      unsigned d = static_cast<unsigned>(*p_ - '0');
      if (u > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
      u = u * 10 + d;
      p_++;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (u > limit + (neg ? 1 : 0)) return false;
    v = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return true;
  }
  // Told apart by their first byte: most values are texts, read without a try of the words.
  bool value(Value& v) {
    v = Value();
    char first = p_ < end_ ? *p_ : '\0';
    if (first == '"') {
      v.K = Value::kText;
      return string(v.Text);
    }
    if (first == 'n') return word("null");
    if (first == 't' || first == 'f') {
      v.K = Value::kBool;
      v.Bool = first == 't';
      return word(v.Bool ? "true" : "false");
    }
    v.K = Value::kInt;
    return integer(v.Int);
  }
  // `"key" : ` with the space around the colon.
  bool key(std::string_view& k) {
    if (!string(k)) return false;
    space();
    if (!eat(':')) return false;
    space();
    return true;
  }

 private:
  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
      return false;
    p_ += w.size();
    return true;
  }

  const char* p_;
  const char* end_;
};
