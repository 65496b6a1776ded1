// A client's own settings: what it routes into the tunnel, its DNS servers, its keepalive and
// its speed. One parser per field, shared by create, client-set, the web API, the registry
// and restore. Each returns false with a message in err that names the field and quotes the
// value, and true with the value in the form it is stored in.
#pragma once

#include <cstdint>
#include <string>

#include "state/config.h"

// What a client without an allowed-IPs setting routes into the tunnel: everything, IPv6 too,
// so a dual-stack device never sends its IPv6 traffic beside the tunnel.
extern const char kDefaultAllowedIPs[];  // "0.0.0.0/0, ::/0"
// The keepalive a client without a setting is given, in seconds.
constexpr int64_t kDefaultKeepalive = 25;
// The rates a limit may have, in bits per second: below 1 kbit/s a full-sized packet waits
// more than ten seconds, and no interface this runs on carries 100 Gbit/s.
constexpr int64_t kMinRate = 1000, kMaxRate = 100000000000;

// A rate in bits per second: a number, optionally with a fraction, and a decimal unit "bit",
// "kbit", "mbit" or "gbit" (any letter case, none meaning bits), from kMinRate to kMaxRate
// ("10mbit", "1.5mbit", "500kbit", "64000"). field names the value in err.
bool parseRate(const std::string& text, int64_t& out, std::string& err, const char* field = "rate");
// A rate as parseRate reads it back, in the largest unit it is a whole number of ("10mbit",
// "1500kbit", "1234bit").
std::string formatRate(int64_t bitsPerSecond);
// Whether a stored rate is one parseRate could have given, or 0 (none).
bool storedRateValid(int64_t bitsPerSecond);

// "DOWN" or "DOWN/UP", each a parseRate rate; one rate alone limits both directions.
bool parseRates(const std::string& text, int64_t& down, int64_t& up, std::string& err,
                const char* field = "rate");

// A list of IPv4 and IPv6 networks separated by commas or spaces ("10.0.0.0/24 fd00::/64";
// an address alone is its /32 or /128), normalised: host bits cleared, IPv6 as inet_ntop
// writes it, joined by ", ". A network listed twice is refused.
bool parseNetworkList(const std::string& text, std::string& out, std::string& err,
                      const char* field = "allowed IPs");
// What a client routes into the tunnel: a parseNetworkList list or a preset of server c:
// "all" (everything, the default), "vpn-only" (the tunnel's IPv4 network, and its IPv6 one
// when it has one) or "private" (the tunnel and the private ranges: 10.0.0.0/8,
// 172.16.0.0/12 and 192.168.0.0/16, and fc00::/7 when the tunnel carries IPv6). The default,
// by a preset or as a list equal to kDefaultAllowedIPs, comes back as empty text.
bool parseAllowedIPs(const std::string& text, const Config& c, std::string& out, std::string& err);
// The preset names parseAllowedIPs takes, for help and completion.
extern const char kAllowedIPsPresets[];  // "all, vpn-only, private"

// A client's DNS servers: IPv4 and IPv6 addresses separated by commas or spaces, at most 8,
// none twice; normalised as inet_ntop writes them, joined by ", ".
bool parseClientDNS(const std::string& text, std::string& out, std::string& err);

// Seconds between keepalive packets: a decimal integer from 0 (none) to 65535.
bool parseKeepalive(const std::string& text, int64_t& out, std::string& err);
// Whether a stored keepalive is one parseKeepalive could have given.
bool storedKeepaliveValid(int64_t seconds);
