#include "state/obfuscation.h"

#include <algorithm>

#include "base/text.h"

const char* const kObfuscationKeys[16] = {"Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4", "H1",
                                          "H2", "H3", "H4", "I1", "I2", "I3", "I4", "I5"};

namespace {

// The largest UDP payload over IPv4: 2.0 cannot send a larger datagram, and one that never
// leaves stops the handshake.
const uint32_t kMaxDatagram = 65507;
// 1.0's own bound: every datagram below the largest UDP length.
const uint32_t kMaxDatagramV1 = 65534;
const uint32_t kMaxHeader = 4294967295u;

enum Kind { kJunk, kPadding, kHeader, kSignature };

// Where key sits in kObfuscationKeys, -1 when it is none of them.
int keyIndex(const std::string& key) {
  for (int i = 0; i < 16; i++)
    if (key == kObfuscationKeys[i]) return i;
  return -1;
}

Kind kindOf(int index) {
  if (index < 3) return kJunk;
  if (index < 7) return kPadding;
  return index < 11 ? kHeader : kSignature;
}

// A number field's numeric form, and the largest value whose datagram can still be sent,
// with what that datagram is.
struct NumberRule {
  uint32_t Lo, Hi, Cap;
  const char* Datagram;  // nullptr: Cap == Hi, no datagram bound of its own
};

NumberRule numberRule(int version, int index) {
  if (version == 1) {
    const NumberRule v1[] = {{0, 65535, 65535, nullptr},
                             {0, 65535, 65535, nullptr},
                             {0, 65535, 65535, nullptr},
                             {0, 65535, kMaxDatagramV1 - 148, "the initiation, 148 + S1 bytes,"},
                             {0, 65535, kMaxDatagramV1 - 92, "the response, 92 + S2 bytes,"}};
    return v1[index];
  }
  const NumberRule v2[] = {{1, 65535, 65535, nullptr},
                           {1, 65535, kMaxDatagram, "a junk packet"},
                           {1, 65535, kMaxDatagram, "a junk packet"},
                           {0, 65535, kMaxDatagram - 148, "the initiation, 148 + S1 bytes,"},
                           {0, 65535, kMaxDatagram - 92, "the response, 92 + S2 bytes,"},
                           {0, 65535, kMaxDatagram - 64, "the cookie reply, 64 + S3 bytes,"},
                           {0, 65535, kMaxDatagram - 32, "a keepalive, 32 + S4 bytes,"}};
  return v2[index];
}

// Decimal digits only, at most ten of them, no larger than max.
bool digitsUpTo(const std::string& s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 10) return false;
  out = 0;
  for (unsigned char ch : s) {
    if (ch < '0' || ch > '9') return false;
    out = out * 10 + (ch - '0');
  }
  return out <= max;
}

std::string invalid(const char* key, const std::string& text, const std::string& why) {
  return format("Invalid %s %s: %s", key, quote(text).c_str(), why.c_str());
}

uint32_t& numberOf(ObfuscationSet& set, int index) {
  if (index == 0) return set.Jc;
  if (index == 1) return set.Jmin;
  if (index == 2) return set.Jmax;
  return set.S[index - 3];
}

uint32_t numberOf(const ObfuscationSet& set, int index) {
  return numberOf(const_cast<ObfuscationSet&>(set), index);
}

// 1.0 has neither S3, S4 nor signature packets: its tools refuse their lines.
bool onlyIn2(int index) { return index == 5 || index == 6 || index >= 11; }

std::string readNumber(ObfuscationSet& set, int index, const std::string& text) {
  const char* key = kObfuscationKeys[index];
  uint32_t& field = numberOf(set, index);
  if (text.empty() && set.Version == 2) {
    field = 0;
    return "";
  }
  NumberRule rule = numberRule(set.Version, index);
  uint64_t n;
  if (!digitsUpTo(text, rule.Hi, n) || n < rule.Lo)
    return invalid(key, text, format("expected a number from %u to %u", rule.Lo, rule.Hi));
  if (n > rule.Cap)
    return invalid(key, text, format("%s must stay within %u bytes", rule.Datagram,
                                     set.Version == 2 ? kMaxDatagram : kMaxDatagramV1));
  field = static_cast<uint32_t>(n);
  return "";
}

// WireGuard's own message types: a header that can take one of them sends packets a
// filter recognises as WireGuard.
bool touchesWireGuardTypes(const HeaderRange& r) { return r.Lo <= 4 && r.Hi >= 1; }

std::string readHeader(ObfuscationSet& set, int index, const std::string& text) {
  const char* key = kObfuscationKeys[index];
  std::optional<HeaderRange>& field = set.H[index - 7];
  if (text.empty() && set.Version == 2) {
    field.reset();
    return "";
  }
  HeaderRange r;
  if (set.Version == 1) {
    uint64_t n;
    if (!digitsUpTo(text, kMaxHeader, n) || n < 5)
      return invalid(key, text, "expected a number from 5 to 4294967295");
    r.Lo = r.Hi = static_cast<uint32_t>(n);
  } else if (!parseHeaderRange(text, r)) {
    size_t dash = text.find('-');
    uint64_t lo, hi;
    if (dash != std::string::npos && digitsUpTo(text.substr(0, dash), kMaxHeader, lo) &&
        digitsUpTo(text.substr(dash + 1), kMaxHeader, hi) && lo > hi)
      return invalid(key, text, "the range must not end below its start");
    return invalid(key, text, "expected a number or a range X-Y from 0 to 4294967295");
  } else if (touchesWireGuardTypes(r)) {
    return invalid(key, text, "must not include 1 to 4, WireGuard's own message types");
  }
  field = r;
  return "";
}

// The header in effect: an unset one is WireGuard's own type.
HeaderRange headerOf(const ObfuscationSet& set, int h) {
  if (set.H[h]) return *set.H[h];
  uint32_t own = static_cast<uint32_t>(h + 1);
  return {own, own};
}

// A tag as it reads with one value.
std::string tagText(const std::string& name, const std::string& value) {
  return "<" + name + (value.empty() ? "" : " " + value) + ">";
}

// Why a count tag's value is refused, or "".
std::string countProblem(const std::string& tag, const std::string& v, uint32_t& out) {
  uint64_t n;
  if (!digitsUpTo(v, kMaxDatagram, n) || n == 0)
    return format("%s needs a count from 1 to %u", tagText(tag, v).c_str(), kMaxDatagram);
  out = static_cast<uint32_t>(n);
  return "";
}

bool isHexDigit(unsigned char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

std::string bytesProblem(const std::string& v, std::string& out) {
  std::string hex = hasPrefix(v, "0x") ? v.substr(2) : v;
  if (hex.empty()) return "<b> needs hex bytes";
  if (!std::all_of(hex.begin(), hex.end(), isHexDigit))
    return tagText("b", v) + " holds a character that is not a hex digit";
  if (hex.size() % 2) return tagText("b", v) + " has an odd number of hex digits";
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return "";
}

// Why one tag's words are refused, or "" with the tag in out.
std::string tagProblem(const std::vector<std::string>& words, SignatureTag& out) {
  const std::string& name = words[0];
  std::string value = words.size() > 1 ? words[1] : "";
  out = SignatureTag{name, "", 0};
  // awg ignores what follows the value: refused, so the template means what it says.
  if (words.size() > 2) return tagText(name, value) + " has words after its value";
  if (name == "b") return bytesProblem(value, out.Bytes);
  if (name == "r" || name == "rc" || name == "rd" || name == "dz")
    return countProblem(name, value, out.Count);
  if (name == "t" || name == "d" || name == "ds")
    return words.size() > 1 ? tagText(name, "") + " takes no value" : "";
  return "unknown tag " + tagText(name, "");
}

std::string readSignature(ObfuscationSet& set, int index, const std::string& text) {
  std::vector<SignatureTag> tags;
  std::string why = text.empty() ? "" : parseSignatureTags(text, tags);
  if (!why.empty()) return invalid(kObfuscationKeys[index], text, why);
  set.I[index - 11] = text;
  return "";
}

// The rules between field index and the fields before it.
std::string crossProblem(const ObfuscationSet& set, int index, int64_t mtu) {
  const char* key = kObfuscationKeys[index];
  std::string text = obfuscationFieldText(set, key);
  if (index == 1 && set.Version == 2 && set.Jc > 0 && set.Jmin == 0)
    return invalid(key, text, "must be given with Jc: a junk packet of 0 bytes stops the handshake");
  if (index == 2 && set.Jmax < set.Jmin)
    return invalid(key, text, format("must not be below Jmin (%u)", set.Jmin));
  if (index == 2 && set.Version == 1) {
    // 1.0 raises a Jmax equal to Jmin by one when it sends junk.
    uint64_t sent = set.Jmax == set.Jmin && set.Jc > 0 ? uint64_t{set.Jmax} + 1 : set.Jmax;
    if (sent > kMaxDatagramV1)
      return invalid(key, text, format("a junk packet must stay within %u bytes", kMaxDatagramV1));
  }
  if (index == 4 && set.Version == 1 && uint64_t{set.S[1]} == uint64_t{set.S[0]} + 56)
    return invalid(key, text, format("must not be S1 + 56 (%u)", set.S[0] + 56));
  if (index == 6 && set.Version == 2 && mtu - set.S[3] < kLeastInterfaceMTU)
    return invalid(key, text, format("the interface MTU, %lld - S4 = %lld, must stay at least %lld",
                                     static_cast<long long>(mtu),
                                     static_cast<long long>(mtu - set.S[3]),
                                     static_cast<long long>(kLeastInterfaceMTU)));
  if (kindOf(index) != kHeader) return "";
  HeaderRange mine = headerOf(set, index - 7);
  for (int h = 0; h < index - 7; h++) {
    HeaderRange other = headerOf(set, h);
    // A shared end counts: the receiver could not tell the two message types apart.
    if (mine.Lo <= other.Hi && other.Lo <= mine.Hi)
      return invalid(key, text,
                     format(set.Version == 1 ? "must differ from %s" : "overlaps %s (%s)",
                            kObfuscationKeys[7 + h], headerRangeText(other).c_str()));
  }
  return "";
}

}  // namespace

bool parseHeaderRange(const std::string& text, HeaderRange& out) {
  size_t dash = text.find('-');
  uint64_t lo, hi;
  if (dash == std::string::npos) {
    if (!digitsUpTo(text, kMaxHeader, lo)) return false;
    hi = lo;
  } else if (!digitsUpTo(text.substr(0, dash), kMaxHeader, lo) ||
             !digitsUpTo(text.substr(dash + 1), kMaxHeader, hi) || lo > hi) {
    return false;
  }
  out = {static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
  return true;
}

std::string headerRangeText(const HeaderRange& r) {
  if (r.Lo == r.Hi) return std::to_string(r.Lo);
  return std::to_string(r.Lo) + "-" + std::to_string(r.Hi);
}

std::string parseSignatureTags(const std::string& text, std::vector<SignatureTag>& out) {
  out.clear();
  for (unsigned char ch : text)
    if (ch < 0x20 || ch > 0x7e) return "use printable ASCII characters only";
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    // awg skips text outside tags: refused, so the template means what it says.
    if (text[i] != '<') return format("text outside a tag at %s", quote(text.substr(i)).c_str());
    size_t end = text.find('>', i);
    if (end == std::string::npos) return "a tag lacks its closing '>'";
    std::vector<std::string> words = fields(text.substr(i + 1, end - i - 1));
    if (words.empty()) return "empty tag <>";
    SignatureTag tag;
    std::string why = tagProblem(words, tag);
    if (!why.empty()) return why;
    out.push_back(tag);
    i = end + 1;
  }
  uint64_t size = signatureSize(out);
  if (size == 0) return "the packet would be empty, and an empty packet stops the handshake";
  if (size > kMaxDatagram)
    return format("the packet of %llu bytes exceeds %u, the largest UDP datagram",
                  static_cast<unsigned long long>(size), kMaxDatagram);
  return "";
}

uint64_t signatureSize(const std::vector<SignatureTag>& tags) {
  uint64_t size = 0;
  for (const SignatureTag& t : tags) size += t.Name == "t" ? 4 : t.Bytes.size() + t.Count;
  return size;
}

std::string readObfuscationField(ObfuscationSet& set, const std::string& key,
                                 const std::string& text) {
  int index = keyIndex(key);
  if (index < 0) return format("Unknown obfuscation field %s", quote(key).c_str());
  if (set.Version != 1 && set.Version != 2)
    return format("Invalid version %d: expected AmneziaWG 1 or 2", set.Version);
  if (set.Version == 1 && onlyIn2(index)) {
    if (text.empty()) return "";
    return invalid(key.c_str(), text, format("AmneziaWG 1.0 has no %s", key.c_str()));
  }
  switch (kindOf(index)) {
    case kJunk:
    case kPadding:
      return readNumber(set, index, text);
    case kHeader:
      return readHeader(set, index, text);
    case kSignature:
      return readSignature(set, index, text);
  }
  return "";
}

std::string obfuscationFieldText(const ObfuscationSet& set, const std::string& key) {
  int index = keyIndex(key);
  if (index < 0) return "";
  Kind kind = kindOf(index);
  if (kind == kHeader) {
    const std::optional<HeaderRange>& h = set.H[index - 7];
    return h ? headerRangeText(*h) : "";
  }
  if (kind == kSignature) return set.I[index - 11];
  uint32_t n = numberOf(set, index);
  // A zero is no line for 2.0's junk fields and 1.0's missing S3 and S4.
  bool unset = n == 0 && ((set.Version == 2 && kind == kJunk) || (set.Version == 1 && onlyIn2(index)));
  return unset ? "" : std::to_string(n);
}

std::string checkObfuscationUpTo(const ObfuscationSet& set, const std::string& key, int64_t mtu) {
  int last = keyIndex(key);
  if (last < 0) return format("Unknown obfuscation field %s", quote(key).c_str());
  for (int i = 0; i <= last; i++) {
    // The record may come from a file rather than from readObfuscationField.
    ObfuscationSet copy = set;
    std::string why = readObfuscationField(copy, kObfuscationKeys[i],
                                           obfuscationFieldText(set, kObfuscationKeys[i]));
    if (why.empty()) why = crossProblem(set, i, mtu);
    if (!why.empty()) return why;
  }
  return "";
}

std::string checkObfuscationOne(const ObfuscationSet& set, const std::string& key, int64_t mtu) {
  int index = keyIndex(key);
  if (index < 0) return format("Unknown obfuscation field %s", quote(key).c_str());
  ObfuscationSet copy = set;
  std::string why = readObfuscationField(copy, key, obfuscationFieldText(set, key));
  return why.empty() ? crossProblem(set, index, mtu) : why;
}

std::string checkObfuscationSet(const ObfuscationSet& set, int64_t mtu) {
  return checkObfuscationUpTo(set, kObfuscationKeys[15], mtu);
}

int64_t interfaceMTU(const ObfuscationSet& set, int64_t mtu) { return mtu - set.S[3]; }

std::string obfuscationLines(const ObfuscationSet& set, bool signatures) {
  std::string t;
  for (int i = 0; i < 16; i++) {
    const char* key = kObfuscationKeys[i];
    Kind kind = kindOf(i);
    if (set.Version == 1 && onlyIn2(i)) continue;
    if (kind == kJunk && numberOf(set, i) == 0) continue;
    if (kind == kSignature && (!signatures || set.I[i - 11].empty())) continue;
    std::string value = kind == kHeader ? headerRangeText(headerOf(set, i - 7))
                                        : kind == kSignature ? set.I[i - 11]
                                                             : std::to_string(numberOf(set, i));
    t += std::string(key) + " = " + value + "\n";
  }
  return t;
}
