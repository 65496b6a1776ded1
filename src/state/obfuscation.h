// A server's AmneziaWG obfuscation parameters as one record, for protocol 1.0 or 2.0: the
// check of each field as an administrator types it, the rules between the fields, and the
// lines the interface and client files carry. Every check returns its message instead of
// dying, so prompts, forms, server-set and restore decide what a refusal does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The fields in the order the AmneziaWG apps read them: "Jc" .. "S4", "H1" .. "H4", "I1" ..
// "I5". AmneziaWG 1.0 has no S3, S4 nor I1..I5.
extern const char* const kObfuscationKeys[16];

// One message header: WireGuard's message types replaced by a value drawn per packet from
// Lo..Hi (Lo == Hi: always that value).
struct HeaderRange {
  uint32_t Lo = 0, Hi = 0;
  bool operator==(const HeaderRange&) const = default;
};

struct ObfuscationSet {
  int Version = 1;  // the AmneziaWG protocol: 1 or 2
  // Junk datagrams before each handshake initiation and their size bounds; 0 means no line
  // (2.0 refuses a zero line; for 1.0 both are no junk).
  uint32_t Jc = 0, Jmin = 0, Jmax = 0;
  uint32_t S[4] = {0, 0, 0, 0};  // padding of initiation, response, cookie, transport
  // None: the header keeps WireGuard's own type, 1..4 (1.0 requires all four).
  std::optional<HeaderRange> H[4];
  std::string I[5];  // signature packet templates; empty means none (2.0 only)
  bool operator==(const ObfuscationSet&) const = default;
};

// "N", or "X-Y" with X <= Y, each 0..4294967295 in decimal digits; false on any other text.
bool parseHeaderRange(const std::string& text, HeaderRange& out);
// "N" when Lo == Hi, else "Lo-Hi": the form awg shows.
std::string headerRangeText(const HeaderRange& r);

// One element of a signature packet template: Name is the tag ("b", "r", "rc", "rd", "t",
// "d", "ds", "dz"), Bytes the decoded bytes of "b", Count the value of "r", "rc", "rd", "dz".
struct SignatureTag {
  std::string Name;
  std::string Bytes;
  uint32_t Count = 0;
};
// Reads a template of tags separated by optional spaces. Returns "" and the tags, or why the
// text is refused: what awg refuses, what it accepts but then crashes or never connects on
// (a negative or zero count, an empty packet, one beyond the largest UDP datagram), and what it
// would silently ignore (text outside tags, extra words in a tag).
std::string parseSignatureTags(const std::string& text, std::vector<SignatureTag>& out);
// The number of bytes the packet of tags carries.
uint64_t signatureSize(const std::vector<SignatureTag>& tags);

// Reads the typed text of field key (one of kObfuscationKeys) into set as set.Version takes
// it; empty text leaves the field unset. Returns "" or the message, which names the field and
// quotes the text. Only the field itself is checked; checkObfuscationUpTo checks it against
// the others.
std::string readObfuscationField(ObfuscationSet& set, const std::string& key,
                                 const std::string& text);
// The text of field key as readObfuscationField reads it back; empty when unset.
std::string obfuscationFieldText(const ObfuscationSet& set, const std::string& key);

// The rules between fields, for key and the fields before it only, so that a prompt can
// check an answer against the answers already given. mtu is the tunnel MTU the administrator
// chose; see interfaceMTU. Returns "" or the message of the first field that breaks one.
std::string checkObfuscationUpTo(const ObfuscationSet& set, const std::string& key, int64_t mtu);
// Field key's own check (on its text) and its rules against the fields before it, taking
// those as they are: what a prompt needs once the earlier answers passed.
std::string checkObfuscationOne(const ObfuscationSet& set, const std::string& key, int64_t mtu);
// Every field's own check (on its text) and every rule between fields.
std::string checkObfuscationSet(const ObfuscationSet& set, int64_t mtu);

// The least interface MTU a set may leave: the least every IPv4 path carries.
inline constexpr int64_t kLeastInterfaceMTU = 576;
// The MTU the interface and client files carry: the chosen MTU less S4, so that a full-size
// transport packet with its S4 padding is no larger than an unpadded one at the chosen MTU and
// leaves the host unfragmented wherever an unpadded one would.
int64_t interfaceMTU(const ObfuscationSet& set, int64_t mtu);

// The obfuscation lines of an interface or client file, "Key = value\n" each, in
// kObfuscationKeys order: no line for a Jc, Jmin or Jmax of 0, S1 and S2 always (S3, S4 too
// with 2.0), all four headers (an unset one as its WireGuard type), and with signatures the I
// lines that are set (the client sends them; the server needs none).
std::string obfuscationLines(const ObfuscationSet& set, bool signatures);
