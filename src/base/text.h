// Text and numbers: trimming and splitting, strict integer parsing, the one UTF-8 sequence
// check, and lexical path handling.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list ap);
// The text in double quotes with backslash escapes for quotes, backslashes and
// non-printable bytes (the "%q" form of messages).
std::string quote(const std::string& s);

// Strict int64 parse: optional sign, digits only, no white space. False on any other text.
bool parseInt64(std::string_view s, int64_t& out);
// a + b, held at INT64_MAX or INT64_MIN where it would overflow.
int64_t saturatingAdd(int64_t a, int64_t b);

std::string valueOr(const std::string& s, const std::string& def);
int64_t minInt(int64_t a, int64_t b);
int64_t maxInt(int64_t a, int64_t b);
std::string itoa(int v);
std::string itoa64(int64_t v);

std::string trim(const std::string& s);
std::vector<std::string> split(const std::string& s, char sep);
// Space, tab, line feed, vertical tab, form feed or carriage return.
inline bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Fields separated by runs of white space; no empty fields.
std::vector<std::string> fields(const std::string& s);
bool hasPrefix(const std::string& s, const std::string& prefix);
bool hasLineBreak(const std::string& s);
// raw as characters of alphabet, each for the next width bits (at most 8), the last one
// filled up with zero bits: the base32 and base64 encodings without padding.
std::string encodeBits(std::string_view raw, const char* alphabet, int width);
// raw in base64 (RFC 4648): padded, or with url the URL-safe alphabet without padding.
std::string base64Text(std::string_view raw, bool url);
// ASCII letters in lower case, every other byte as it is.
std::string lower(std::string s);

// Length of the well-formed UTF-8 sequence starting at s[i] (1 for an ASCII byte), or 0 when
// the bytes there are not one: a stray continuation byte, an overlong form, a surrogate, a
// code point beyond U+10FFFF, or a sequence cut short. Requires: i < s.size().
size_t utf8SequenceLength(std::string_view s, size_t i);

// Lexical path cleaning: repeated "/" and "." removed, ".." resolved, no trailing "/".
std::string cleanPath(const std::string& p);
std::string joinPath(const std::string& a, const std::string& b);
std::string dirName(const std::string& p);
// The last component of p: what follows its last "/".
std::string baseName(const std::string& p);
