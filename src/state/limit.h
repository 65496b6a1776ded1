// Client limits: an expiry time and a data quota per client, the texts they are given and
// shown in, the usage a quota is measured against, and which limit, if any, applies now.
// All times are Unix seconds in UTC.
#pragma once

#include <cstdint>
#include <string>

#include "base/calendar.h"
#include "state/registry.h"
#include "state/stats.h"

// Parses WHEN: an ISO date ("2027-01-31", meaning its last second, 23:59:59 UTC), an ISO
// date-time ("2027-01-31T18:00", "2027-01-31 18:00:30", UTC unless it ends in "Z", "+02:00",
// "-0500" and the like), or a duration from now ("30d", "12h", "2w"). False, with why in err,
// for anything else, for a date that does not exist and for a time outside years 1970-9999.
bool parseWhen(const std::string& text, int64_t now, int64_t& out, std::string& err);
// Parses SIZE: a positive number of bytes, optionally with a fraction and a unit, decimal
// (B, KB, MB, GB, TB, PB, and K, M, G, T, P alike) or binary (KiB, MiB, GiB, TiB, PiB), any
// letter case, a space allowed before the unit ("100GB", "1.5 TiB"). Fractions of a byte
// are cut off. False, with why in err, for anything else and beyond 2^63-1 bytes.
bool parseSize(const std::string& text, int64_t& out, std::string& err);

// "2027-01-31 23:59 UTC".
std::string formatTime(int64_t t);
// "2027-01-31" when t is the last second of its day, else formatTime(t).
std::string formatExpiryDate(int64_t t);
// A byte count as people read it: "100 GB", "37.2 GB", "500 MiB", "812 B". binary picks
// KiB, MiB and so on; whole numbers lose their ".0".
std::string formatSize(int64_t bytes, bool binary);
// Whether a quota is best shown in binary units (an exact number of MiB, say, but not of MB).
bool prefersBinary(int64_t quota);

// The bytes a client's quota has used: received plus sent since the start of its period,
// from its stored totals (nullptr when none are stored). A stats reset restarts "total";
// "month" counts the current UTC month only.
int64_t quotaUsed(const Client& c, const StatRecord* totals, int64_t now);
// Which limit applies to the client now: "expiry" once its expiry time has come, "quota" once
// the quota is used up, "" when neither (or it has no limits).
std::string limitReached(const Client& c, int64_t used, int64_t now);

// Whether the limit reached (limitReached's answer) slows the client down instead of
// disabling it: a used quota of a client with a then-rate.
bool throttledBy(const Client& c, const std::string& reason);

// The lines `limit <id>` prints: "expires ... (in 9 days)", "quota 100 GB per month, 37.2 GB
// used (37%)", "then 1mbit instead of disabled", or "no limits"; each ends in a line feed.
std::string limitsText(const Client& c, int64_t used, int64_t now);
// Why enable is refused while a limit applies, saying how to lift it.
std::string limitRefusal(const Client& c, const std::string& reason);
