#include "base/otp.h"

#include <cctype>

#include "base/digest.h"
#include "base/text.h"

namespace {

const char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Compares in a time that does not show how many leading digits were right.
bool sameCode(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string base32Encode(const std::string& bytes) { return encodeBits(bytes, kBase32, 5); }

bool base32Decode(const std::string& text, std::string& out) {
  out.clear();
  uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=' || ch == ' ' || ch == '-') continue;
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    int v = -1;
    if (u >= 'A' && u <= 'Z') v = u - 'A';
    if (u >= '2' && u <= '7') v = u - '2' + 26;
    if (v < 0) return false;
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return true;
}

std::string hotpCode(const std::string& secret, uint64_t counter, int digits) {
  std::string msg(8, '\0');
  for (int i = 7; i >= 0; i--, counter >>= 8) msg[i] = static_cast<char>(counter & 0xff);
  std::string mac = hmacSha1(secret, msg);
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(mac[i])); };
  size_t off = at(mac.size() - 1) & 0x0f;
  uint32_t bin = ((at(off) & 0x7f) << 24) | (at(off + 1) << 16) | (at(off + 2) << 8) | at(off + 3);
  uint64_t mod = 1;
  for (int i = 0; i < digits; i++) mod *= 10;
  std::string code = std::to_string(bin % mod);
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

int64_t totpMatch(const std::string& secret, const std::string& code, int64_t now,
                  int64_t usedStep) {
  if (now < 0 || code.size() != 6) return -1;
  int64_t step = now / kOTPStep;
  int64_t found = -1;
  // Every candidate is computed and compared, so the time taken does not say which one matched.
  for (int64_t s = step - 1; s <= step + 1; s++) {
    if (s < 0) continue;
    bool same = sameCode(hotpCode(secret, static_cast<uint64_t>(s)), code);
    if (same && s > usedStep && found < 0) found = s;
  }
  return found;
}
