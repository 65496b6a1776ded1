// The AmneziaWG protocol a server speaks: choosing it, drawing its parameters, and refusing
// 2.0 where the installed implementation cannot run it.
#pragma once

#include <string>

#include "state/config.h"

// The apps that import a 2.0 server's client files.
extern const char kApps2[];  // "AmneziaVPN 4.8.12.9 or later, or the AmneziaWG app"
// What to install so that a 1.0-only host can run 2.0.
extern const char kInstall2[];

// 1 or 2 from its text ("1", "2", "1.0", "2.0"); dies naming the version otherwise.
int parseProtocolVersion(const std::string& text);
// Whether the installed awg speaks 2.0 (iface: a running interface to ask when its usage text
// tells nothing; may be empty).
bool hostSpeaks2(const std::string& iface);
// Dies, before anything is written, when version is 2 and the host cannot run it.
void requireProtocolOnHost(int version, const std::string& iface);
// c's obfuscation replaced by a fresh set of version for its MTU; for 2.0 also the signature
// packets of choice (empty: the preset that suits c's port). Dies on a refused choice.
void drawProtocol(Config& c, int version, const std::string& choice);
// The default signature preset's name for c's port.
std::string defaultSignatureName(const Config& c);
