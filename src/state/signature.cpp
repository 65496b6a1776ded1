#include "state/signature.h"

#include <vector>

#include "base/text.h"
#include "state/obfuscation.h"

namespace {

const char* const kPresetNames[] = {"none", "quic", "dns", "stun"};

// Names whose look-up every resolver sees all day.
const char* const kCommonNames[] = {"www.google.com",    "www.youtube.com", "www.microsoft.com",
                                    "www.apple.com",     "www.amazon.com",  "www.wikipedia.org",
                                    "www.cloudflare.com"};

std::string hexByte(unsigned v) { return format("%02x", v & 0xff); }

std::string bytesTag(const std::string& hex) { return "<b 0x" + hex + ">"; }

// Random bytes, or nothing for an empty field: awg never sends a zero-length tag.
std::string randomTag(uint32_t n) { return n == 0 ? "" : "<r " + std::to_string(n) + ">"; }

// RFC 9000 17.2.2. The low four bits of the first byte and the packet number are under
// header protection, and the payload is encrypted: all of them look random on the wire. A
// client expands the datagram of its first Initial to at least 1200 bytes (14.1).
std::string quicInitial(const RandSource& src) {
  uint32_t size = drawBetween(1200, 1250, src);
  uint32_t dcid = drawBetween(8, 20, src);
  uint32_t scid = drawBetween(0, 20, src);
  // Header form 1, fixed bit 1, type Initial (0), then the protected bits.
  unsigned first = 0xc0 | drawBetween(0, 15, src);
  // Form, version, two lengths and their IDs, an empty token, a two-byte Length.
  uint32_t header = 1 + 4 + 1 + dcid + 1 + scid + 1 + 2;
  uint32_t rest = size - header;  // packet number and payload, as Length counts them
  return bytesTag(hexByte(first) + "00000001" + hexByte(dcid)) + randomTag(dcid) +
         bytesTag(hexByte(scid)) + randomTag(scid) +
         bytesTag("00" + hexByte(0x40 | rest >> 8) + hexByte(rest)) + randomTag(rest);
}

// RFC 1035 4.1: a random ID, RD set, one question and no other records; the name as its
// labels, then type A and class IN.
std::string dnsQuery(const RandSource& src) {
  const char* name = kCommonNames[drawBetween(0, std::size(kCommonNames) - 1, src)];
  std::string qname;
  for (const std::string& label : split(name, '.')) {
    qname += hexByte(static_cast<unsigned>(label.size()));
    for (unsigned char ch : label) qname += hexByte(ch);
  }
  return randomTag(2) + bytesTag("0100" "0001" "0000" "0000" "0000" + qname + "00" "0001" "0001");
}

// RFC 5389 6: type Binding Request, no attributes, the magic cookie, a 96-bit random
// transaction ID.
std::string stunBindingRequest() { return bytesTag("0001" "0000" "2112a442") + randomTag(12); }

}  // namespace

const char* signaturePresetName(SignaturePreset p) { return kPresetNames[static_cast<int>(p)]; }

bool parseSignaturePreset(const std::string& name, SignaturePreset& out) {
  for (int i = 0; i < 4; i++) {
    if (name != kPresetNames[i]) continue;
    out = static_cast<SignaturePreset>(i);
    return true;
  }
  return false;
}

SignaturePreset defaultSignaturePreset(int port) {
  if (port == 443) return SignaturePreset::QUIC;
  if (port == 53) return SignaturePreset::DNS;
  return SignaturePreset::STUN;
}

std::array<std::string, 5> signatureTemplates(SignaturePreset preset, const RandSource& src) {
  std::array<std::string, 5> t;
  if (preset == SignaturePreset::QUIC) t[0] = quicInitial(src);
  if (preset == SignaturePreset::DNS) t[0] = dnsQuery(src);
  if (preset == SignaturePreset::STUN) t[0] = stunBindingRequest();
  return t;
}

std::string readSignatureChoice(const std::string& text, const RandSource& src,
                                std::array<std::string, 5>& out) {
  SignaturePreset preset;
  if (parseSignaturePreset(text, preset)) {
    out = signatureTemplates(preset, src);
    return "";
  }
  if (!hasPrefix(text, "custom:"))
    return format("Invalid signature %s: expected none, quic, dns, stun or custom:TEMPLATE",
                  quote(text).c_str());
  std::string custom = trim(text.substr(7));
  std::vector<SignatureTag> tags;
  std::string why = parseSignatureTags(custom, tags);
  if (!why.empty()) return format("Invalid signature %s: %s", quote(text).c_str(), why.c_str());
  out = {custom, "", "", "", ""};
  return "";
}
