#include "ops/protocol.h"

#include "base/console.h"
#include "base/text.h"
#include "base/util.h"
#include "host/awgversion.h"
#include "state/obfuscationdraw.h"
#include "state/settings.h"
#include "state/signature.h"

const char kApps2[] = "AmneziaVPN 4.8.12.9 or later, or the AmneziaWG app";
const char kInstall2[] =
    "install AmneziaWG 2.0 (amneziawg-tools and amneziawg-go, or the kernel module, of a 2.0 "
    "release)";

int parseProtocolVersion(const std::string& text) {
  std::string t = trim(text);
  if (t == "1" || t == "1.0") return 1;
  if (t == "2" || t == "2.0") return 2;
  die("Invalid AmneziaWG protocol version %s: expected 1 or 2", quote(t).c_str());
}

bool hostSpeaks2(const std::string& iface) {
  return installedAwgProtocol(iface) == AwgProtocol::V2;
}

void requireProtocolOnHost(int version, const std::string& iface) {
  if (version != 2) return;
  AwgProtocol p = installedAwgProtocol(iface);
  if (p != AwgProtocol::V2)
    die("AmneziaWG 2.0 is not available: the installed awg speaks %s; %s, or keep protocol 1",
        awgProtocolName(p), kInstall2);
}

std::string defaultSignatureName(const Config& c) {
  int64_t port = 0;
  parseInt64(c.Port, port);
  return signaturePresetName(defaultSignaturePreset(static_cast<int>(port)));
}

void drawProtocol(Config& c, int version, const std::string& choice) {
  Config next = c;
  storeObfuscation(next, drawObfuscation(version, checkMTU(storedMTU(c)), randUint32));
  if (version == 2) applySignature(next, choice.empty() ? defaultSignatureName(c) : choice);
  checkObfuscation(next);
  c = next;
}
