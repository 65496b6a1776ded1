#include "state/signature.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/util.h"
#include "state/obfuscation.h"

namespace {

// The packet a template sends, with every random byte set to fill: two fills tell the
// random bytes from the fixed ones.
std::string packet(const std::string& tmpl, unsigned char fill) {
  std::vector<SignatureTag> tags;
  std::string why = parseSignatureTags(tmpl, tags);
  EXPECT_EQ(why, "") << tmpl;
  std::string out;
  for (const SignatureTag& t : tags) {
    if (t.Name == "b") out += t.Bytes;
    if (t.Name == "r" || t.Name == "rc" || t.Name == "rd") out += std::string(t.Count, fill);
    if (t.Name == "dz") out += std::string(t.Count, '\0');
    if (t.Name == "t") out += std::string(4, fill);
  }
  return out;
}

// The packet decoded twice, and which of its bytes a handshake draws afresh.
struct Decoded {
  std::string Bytes;        // with random bytes 0x00
  std::vector<bool> Fresh;  // per byte: random
};

Decoded decode(const std::string& tmpl) {
  Decoded d{packet(tmpl, 0x00), {}};
  std::string other = packet(tmpl, 0xff);
  EXPECT_EQ(other.size(), d.Bytes.size());
  for (size_t i = 0; i < d.Bytes.size() && i < other.size(); i++)
    d.Fresh.push_back(d.Bytes[i] != other[i]);
  return d;
}

unsigned byteAt(const std::string& s, size_t i) { return static_cast<unsigned char>(s.at(i)); }
unsigned be16(const std::string& s, size_t i) { return byteAt(s, i) << 8 | byteAt(s, i + 1); }
uint32_t be32(const std::string& s, size_t i) { return uint32_t{be16(s, i)} << 16 | be16(s, i + 2); }

// True when bytes from..to-1 are all random, or all fixed when fresh is false.
bool freshRun(const Decoded& d, size_t from, size_t to, bool fresh) {
  for (size_t i = from; i < to; i++)
    if (d.Fresh.at(i) != fresh) return false;
  return true;
}

const int kDraws = 300;

}  // namespace

TEST(Signature, PresetNames) {
  struct Case {
    std::string Name;
    bool Ok;
    SignaturePreset Want;
  } cases[] = {
      {"none", true, SignaturePreset::None}, {"quic", true, SignaturePreset::QUIC},
      {"dns", true, SignaturePreset::DNS},   {"stun", true, SignaturePreset::STUN},
      {"QUIC", false, {}},                   {"", false, {}},
      {"custom", false, {}},                 {"quic ", false, {}},
  };
  for (const Case& c : cases) {
    SignaturePreset p = SignaturePreset::None;
    EXPECT_EQ(parseSignaturePreset(c.Name, p), c.Ok) << quote(c.Name);
    if (!c.Ok) continue;
    EXPECT_EQ(p, c.Want) << c.Name;
    EXPECT_EQ(signaturePresetName(p), c.Name);
  }
}

TEST(Signature, DefaultForPort) {
  struct Case {
    int Port;
    SignaturePreset Want;
  } cases[] = {
      {443, SignaturePreset::QUIC}, {53, SignaturePreset::DNS},   {51820, SignaturePreset::STUN},
      {3478, SignaturePreset::STUN}, {444, SignaturePreset::STUN}, {1, SignaturePreset::STUN},
  };
  for (const Case& c : cases) EXPECT_EQ(defaultSignaturePreset(c.Port), c.Want) << c.Port;
}

// Every preset's templates are ones the tag grammar and a 2.0 set take; only I1 is sent.
TEST(Signature, PresetsPassTheGrammar) {
  for (SignaturePreset p : {SignaturePreset::None, SignaturePreset::QUIC, SignaturePreset::DNS,
                            SignaturePreset::STUN}) {
    for (int i = 0; i < kDraws; i++) {
      std::array<std::string, 5> t = signatureTemplates(p, randUint32);
      EXPECT_EQ(t[0].empty(), p == SignaturePreset::None) << signaturePresetName(p);
      for (int k = 1; k < 5; k++) EXPECT_EQ(t[k], "") << signaturePresetName(p);
      ObfuscationSet s;
      s.Version = 2;
      EXPECT_EQ(readObfuscationField(s, "I1", t[0]), "") << t[0];
    }
  }
}

// RFC 9000 17.2 and 17.2.2: a QUIC version 1 Initial as a client's first datagram.
TEST(Signature, QUICInitialLayout) {
  std::set<unsigned> dcidLengths, sizes;
  for (int i = 0; i < kDraws; i++) {
    std::string tmpl = signatureTemplates(SignaturePreset::QUIC, randUint32)[0];
    Decoded d = decode(tmpl);
    const std::string& b = d.Bytes;
    ASSERT_GE(b.size(), 1200u) << tmpl;  // 14.1: a client pads its Initial's datagram
    EXPECT_LE(b.size(), 1250u) << tmpl;
    EXPECT_EQ(byteAt(b, 0) & 0x80, 0x80u) << tmpl;         // Header Form: long
    EXPECT_EQ(byteAt(b, 0) & 0x40, 0x40u) << tmpl;         // Fixed Bit
    EXPECT_EQ(byteAt(b, 0) >> 4 & 0x3, 0u) << tmpl;        // Long Packet Type: Initial
    EXPECT_EQ(be32(b, 1), 0x00000001u) << tmpl;            // Version 1
    unsigned dcid = byteAt(b, 5);
    EXPECT_TRUE(dcid >= 8 && dcid <= 20) << tmpl;          // 7.2: at least 8 bytes; 17.2: at most 20
    size_t at = 6 + dcid;
    unsigned scid = byteAt(b, at);
    EXPECT_LE(scid, 20u) << tmpl;
    size_t token = at + 1 + scid;
    EXPECT_EQ(byteAt(b, token), 0u) << tmpl;               // Token Length 0: no token yet
    unsigned length = be16(b, token + 1);
    EXPECT_EQ(length >> 14, 1u) << tmpl;                   // a two-byte varint (16)
    EXPECT_EQ(length & 0x3fff, b.size() - (token + 3)) << tmpl;  // Length: the rest
    EXPECT_TRUE(freshRun(d, 0, 6, false)) << tmpl;
    EXPECT_TRUE(freshRun(d, 6, 6 + dcid, true)) << tmpl;   // Destination Connection ID
    EXPECT_TRUE(freshRun(d, at, at + 1, false)) << tmpl;
    EXPECT_TRUE(freshRun(d, at + 1, token, true)) << tmpl;  // Source Connection ID
    EXPECT_TRUE(freshRun(d, token, token + 3, false)) << tmpl;
    EXPECT_TRUE(freshRun(d, token + 3, b.size(), true)) << tmpl;  // Packet Number, Payload
    dcidLengths.insert(dcid);
    sizes.insert(static_cast<unsigned>(b.size()));
  }
  EXPECT_EQ(dcidLengths.size(), 13u);  // every length from 8 to 20 drawn
  EXPECT_GT(sizes.size(), 10u);
}

// RFC 1035 4.1.1 and 4.1.2: a standard query with recursion desired for one A record.
TEST(Signature, DNSQueryLayout) {
  std::set<std::string> names;
  for (int i = 0; i < kDraws; i++) {
    std::string tmpl = signatureTemplates(SignaturePreset::DNS, randUint32)[0];
    Decoded d = decode(tmpl);
    const std::string& b = d.Bytes;
    ASSERT_GT(b.size(), 12u + 1 + 4) << tmpl;
    EXPECT_TRUE(freshRun(d, 0, 2, true)) << tmpl;          // ID
    EXPECT_TRUE(freshRun(d, 2, b.size(), false)) << tmpl;
    EXPECT_EQ(be16(b, 2), 0x0100u) << tmpl;                 // QR 0, OPCODE 0, RD 1
    EXPECT_EQ(be16(b, 4), 1u) << tmpl;                      // QDCOUNT
    EXPECT_EQ(be16(b, 6), 0u) << tmpl;                      // ANCOUNT
    EXPECT_EQ(be16(b, 8), 0u) << tmpl;                      // NSCOUNT
    EXPECT_EQ(be16(b, 10), 0u) << tmpl;                     // ARCOUNT
    std::string name;
    size_t at = 12;
    while (byteAt(b, at) != 0) {
      unsigned len = byteAt(b, at);
      ASSERT_LE(len, 63u) << tmpl;                          // 2.3.4: labels of 63 octets
      if (!name.empty()) name += ".";
      name += b.substr(at + 1, len);
      at += 1 + len;
    }
    EXPECT_LE(at - 12 + 1, 255u) << tmpl;                   // names of 255 octets
    EXPECT_EQ(be16(b, at + 1), 1u) << tmpl;                 // QTYPE A
    EXPECT_EQ(be16(b, at + 3), 1u) << tmpl;                 // QCLASS IN
    EXPECT_EQ(b.size(), at + 5) << tmpl;                    // nothing after the question
    names.insert(name);
  }
  EXPECT_GT(names.size(), 1u);
  for (const std::string& n : names) EXPECT_TRUE(hasPrefix(n, "www.")) << n;
}

// RFC 5389 6: a Binding Request, its header alone.
TEST(Signature, STUNBindingRequestLayout) {
  std::string tmpl = signatureTemplates(SignaturePreset::STUN, randUint32)[0];
  Decoded d = decode(tmpl);
  const std::string& b = d.Bytes;
  ASSERT_EQ(b.size(), 20u) << tmpl;
  EXPECT_EQ(be16(b, 0), 0x0001u) << tmpl;             // the two top bits 0, Binding Request
  EXPECT_EQ(be16(b, 2), b.size() - 20) << tmpl;      // Message Length: no attributes
  EXPECT_EQ(be32(b, 4), 0x2112a442u) << tmpl;        // Magic Cookie
  EXPECT_TRUE(freshRun(d, 0, 8, false)) << tmpl;
  EXPECT_TRUE(freshRun(d, 8, 20, true)) << tmpl;     // 96-bit Transaction ID
}

TEST(Signature, Choice) {
  struct Case {
    std::string Text;
    std::string Error;  // empty means accepted
    std::string I1;     // the template wanted; "*" for a preset's fresh draw
  } cases[] = {
      {"none", "", ""},
      {"quic", "", "*"},
      {"dns", "", "*"},
      {"stun", "", "<b 0x000100002112a442><r 12>"},
      {"custom:<b 0x01><r 16>", "", "<b 0x01><r 16>"},
      {"custom: <rc 4> <t> ", "", "<rc 4> <t>"},
      {"custom:<r -1>", "Invalid signature \"custom:<r -1>\": <r -1> needs a count from 1 to 65507",
       ""},
      {"custom:<r 0>", "Invalid signature \"custom:<r 0>\": <r 0> needs a count from 1 to 65507",
       ""},
      {"custom:",
       "Invalid signature \"custom:\": the packet would be empty, and an empty packet stops the "
       "handshake",
       ""},
      {"custom:GET /", "Invalid signature \"custom:GET /\": text outside a tag at \"GET /\"", ""},
      {"QUIC", "Invalid signature \"QUIC\": expected none, quic, dns, stun or custom:TEMPLATE", ""},
      {"<b 0x01>",
       "Invalid signature \"<b 0x01>\": expected none, quic, dns, stun or custom:TEMPLATE", ""},
  };
  for (const Case& c : cases) {
    std::array<std::string, 5> out = {"old", "old", "old", "old", "old"};
    EXPECT_EQ(readSignatureChoice(c.Text, randUint32, out), c.Error) << quote(c.Text);
    if (!c.Error.empty()) {
      EXPECT_EQ(out[0], "old") << quote(c.Text);  // a refused choice leaves the templates
      continue;
    }
    if (c.I1 == "*") {
      EXPECT_TRUE(hasPrefix(out[0], "<")) << quote(c.Text);
    } else {
      EXPECT_EQ(out[0], c.I1) << quote(c.Text);
    }
    for (int k = 1; k < 5; k++) EXPECT_EQ(out[k], "") << quote(c.Text);
  }
}
