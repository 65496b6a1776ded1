// Signature packets: what a client sends before each handshake so that the flow opens like a
// common UDP protocol. Each preset lays out that protocol's first packet as its RFC
// does, with its random fields as random tags, so every handshake draws them afresh.
#pragma once

#include <array>
#include <string>

#include "state/obfuscationdraw.h"

enum class SignaturePreset { None, QUIC, DNS, STUN };

// "none", "quic", "dns", "stun".
const char* signaturePresetName(SignaturePreset p);
// False when name is none of signaturePresetName's.
bool parseSignaturePreset(const std::string& name, SignaturePreset& out);
// What a filter expects first on port: a QUIC Initial on 443 (HTTP/3), a DNS query on 53,
// and a STUN Binding Request elsewhere, as WebRTC sends one to any port it reaches.
SignaturePreset defaultSignaturePreset(int port);

// I1..I5 of preset, freshly drawn; "" where the preset sends nothing.
// QUIC: a version 1 Initial of 1200 to 1250 bytes with a random 8 to 20 byte destination and
// 0 to 20 byte source connection ID. DNS: a recursive A query for a common name. STUN: a
// Binding Request without attributes.
std::array<std::string, 5> signatureTemplates(SignaturePreset preset, const RandSource& src);

// A signature choice as typed: a preset name, or "custom:" and an I1 template, checked with
// the template grammar. Returns "" and I1..I5 in out, or the message, which names the
// signature and quotes the text.
std::string readSignatureChoice(const std::string& text, const RandSource& src,
                                std::array<std::string, 5>& out);
