#include "state/clientsettings.h"
#include "state/limit.h"

#include <cstdio>
#include <limits>

#include "base/calendar.h"
#include "base/console.h"
#include "base/text.h"

namespace {

const int64_t kMaxTime = 253402300799;  // 9999-12-31 23:59:59 UTC

int64_t daysInMonth(int64_t y, int64_t m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// n digits at s[at], as a number; false when they are not all digits.
bool digits(const std::string& s, size_t at, size_t n, int64_t& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; i++) {
    if (!isDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

const char kWhenForms[] =
    "expected a date (2027-01-31), a date and time (2027-01-31T18:00, UTC unless a zone such "
    "as +02:00 follows) or a duration (30d, 12h, 2w)";

// "30d", "12h", "2w" from now.
bool parseDuration(const std::string& s, int64_t now, int64_t& out, std::string& err) {
  if (s.size() < 2) return false;
  char unit = lowerASCII(s.back());
  int64_t seconds = unit == 'h' ? 3600 : unit == 'd' ? kDay : unit == 'w' ? 7 * kDay : 0;
  if (seconds == 0) return false;
  int64_t n = 0;
  for (size_t i = 0; i + 1 < s.size(); i++) {
    if (!isDigit(s[i])) return false;
    if (n > (kMaxTime - now) / seconds) {
      err = "too far in the future (after 9999-12-31)";
      return true;
    }
    n = n * 10 + (s[i] - '0');
  }
  if (n > (kMaxTime - now) / seconds) {
    err = "too far in the future (after 9999-12-31)";
    return true;
  }
  out = now + n * seconds;
  return true;
}

// The zone after a date-time: "", "Z", "+02:00", "+0200" or "+02", as seconds east of UTC.
bool parseZone(const std::string& z, int64_t& offset) {
  offset = 0;
  if (z.empty() || z == "Z" || z == "z") return true;
  if (z[0] != '+' && z[0] != '-') return false;
  int64_t hh = 0, mm = 0;
  if (!digits(z, 1, 2, hh)) return false;
  if (z.size() == 6 && z[3] == ':') {
    if (!digits(z, 4, 2, mm)) return false;
  } else if (z.size() == 5) {
    if (!digits(z, 3, 2, mm)) return false;
  } else if (z.size() != 3) {
    return false;
  }
  if (hh > 23 || mm > 59) return false;
  offset = (hh * 3600 + mm * 60) * (z[0] == '-' ? -1 : 1);
  return true;
}

}  // namespace

bool parseWhen(const std::string& text, int64_t now, int64_t& out, std::string& err) {
  std::string s = trim(text);
  err.clear();
  if (parseDuration(s, now, out, err)) return err.empty();
  int64_t y = 0, mo = 0, d = 0, hh = 23, mi = 59, ss = 59, offset = 0;
  bool shape = digits(s, 0, 4, y) && s.size() >= 10 && s[4] == '-' && digits(s, 5, 2, mo) &&
               s[7] == '-' && digits(s, 8, 2, d);
  if (shape && s.size() > 10) {
    // A date-time: "T" or one space, HH:MM, optional :SS, optional zone.
    shape = (s[10] == 'T' || s[10] == 't' || s[10] == ' ') && digits(s, 11, 2, hh) &&
            s.size() >= 16 && s[13] == ':' && digits(s, 14, 2, mi);
    size_t zone = 16;
    ss = 0;
    if (shape && s.size() >= 19 && s[16] == ':') {
      shape = digits(s, 17, 2, ss);
      zone = 19;
    }
    shape = shape && parseZone(s.substr(std::min(zone, s.size())), offset);
  }
  if (!shape) {
    err = kWhenForms;
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || hh > 23 || mi > 59 || ss > 59) {
    err = "no such date or time";
    return false;
  }
  out = daysFromCivil(y, mo, d) * kDay + hh * 3600 + mi * 60 + ss - offset;
  if (out < 1 || out > kMaxTime) {
    err = "outside the years 1970 to 9999";
    return false;
  }
  return true;
}

namespace {

struct SizeUnit {
  const char* Name;
  int64_t Bytes;
};

const SizeUnit kSizeUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", 1000LL},
    {"kb", 1000LL},
    {"m", 1000000LL},
    {"mb", 1000000LL},
    {"g", 1000000000LL},
    {"gb", 1000000000LL},
    {"t", 1000000000000LL},
    {"tb", 1000000000000LL},
    {"p", 1000000000000000LL},
    {"pb", 1000000000000000LL},
    {"kib", 1LL << 10},
    {"mib", 1LL << 20},
    {"gib", 1LL << 30},
    {"tib", 1LL << 40},
    {"pib", 1LL << 50},
};

const char kSizeForms[] = "expected a size such as 100GB, 500MiB or 1.5TB";

}  // namespace

bool parseSize(const std::string& text, int64_t& out, std::string& err) {
  std::string s = trim(text);
  size_t i = 0;
  __int128 whole = 0, frac = 0, scale = 1;
  const __int128 kMax = std::numeric_limits<int64_t>::max();
  while (i < s.size() && isDigit(s[i])) {
    if (whole <= kMax) whole = whole * 10 + (s[i] - '0');
    i++;
  }
  bool any = i > 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    for (; i < s.size() && isDigit(s[i]); i++, any = true) {
      if (scale < 1000000000000000000LL) {  // digits beyond are far below a byte
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
      }
    }
  }
  while (i < s.size() && s[i] == ' ') i++;
  std::string unit;
  for (; i < s.size(); i++) unit += lowerASCII(s[i]);
  const SizeUnit* u = nullptr;
  for (const SizeUnit& cand : kSizeUnits)
    if (unit == cand.Name) u = &cand;
  if (!any || u == nullptr) {
    err = kSizeForms;
    return false;
  }
  __int128 bytes = whole > kMax ? kMax + 1 : whole * u->Bytes + frac * u->Bytes / scale;
  if (bytes > kMax) {
    err = "too large (at most 9223372036854775807 bytes)";
    return false;
  }
  if (bytes < 1) {
    err = "must be at least 1 byte";
    return false;
  }
  out = static_cast<int64_t>(bytes);
  err.clear();
  return true;
}

std::string formatTime(int64_t t) {
  int64_t days = floorDiv(t, kDay), secs = t - days * kDay;
  Civil c = civilFromDays(days);
  return format("%04lld-%02lld-%02lld %02lld:%02lld UTC", static_cast<long long>(c.Y),
                static_cast<long long>(c.M), static_cast<long long>(c.D),
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60));
}

std::string formatExpiryDate(int64_t t) {
  if (t - floorDiv(t, kDay) * kDay != kDay - 1) return formatTime(t);
  return formatTime(t).substr(0, 10);
}

namespace {

const char* const kDecimalNames[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
const char* const kBinaryNames[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

// The exact count of the largest unit of the family that divides bytes; 0 for none beyond B.
int64_t exactCount(int64_t bytes, int64_t base) {
  int64_t best = 0;
  __int128 unit = base;
  for (int k = 1; k < 7 && unit <= bytes; k++, unit *= base)
    if (bytes % static_cast<int64_t>(unit) == 0) best = bytes / static_cast<int64_t>(unit);
  return best;
}

// "5 days", "1 hour", "less than a minute".
std::string spanText(int64_t secs) {
  struct Unit {
    int64_t Secs;
    const char* Name;
  };
  static const Unit kUnits[] = {{kDay, "day"}, {3600, "hour"}, {60, "minute"}};
  for (const Unit& u : kUnits) {
    if (secs < u.Secs) continue;
    int64_t n = secs / u.Secs;
    return format("%lld %s%s", static_cast<long long>(n), u.Name, n == 1 ? "" : "s");
  }
  return "less than a minute";
}

std::string periodText(const Client& c) {
  return c.QuotaPeriod == "month" ? "per month" : "in total";
}

}  // namespace

bool prefersBinary(int64_t quota) {
  int64_t dec = exactCount(quota, 1000), bin = exactCount(quota, 1024);
  return bin != 0 && (dec == 0 || bin < dec);
}

std::string formatSize(int64_t bytes, bool binary) {
  int64_t base = binary ? 1024 : 1000;
  const char* const* names = binary ? kBinaryNames : kDecimalNames;
  if (bytes < base) return format("%lld B", static_cast<long long>(bytes));
  int k = 0;
  __int128 unit = 1;
  while (k < 6 && unit * base <= bytes) {
    unit *= base;
    k++;
  }
  int64_t tenths = static_cast<int64_t>(static_cast<__int128>(bytes) * 10 / unit);
  if (tenths % 10 == 0) return format("%lld %s", static_cast<long long>(tenths / 10), names[k]);
  return format("%lld.%lld %s", static_cast<long long>(tenths / 10),
                static_cast<long long>(tenths % 10), names[k]);
}

int64_t quotaUsed(const Client& c, const StatRecord* totals, int64_t now) {
  if (totals == nullptr) return 0;
  int64_t rx = totals->TotalRx, tx = totals->TotalTx;
  if (c.QuotaPeriod == "month") {
    if (totals->MonthStart != monthStart(now)) return 0;  // no traffic seen this month yet
    rx = totals->MonthRx;
    tx = totals->MonthTx;
  }
  int64_t sum = 0;
  if (__builtin_add_overflow(rx, tx, &sum)) return std::numeric_limits<int64_t>::max();
  return sum;
}

std::string limitReached(const Client& c, int64_t used, int64_t now) {
  if (c.ExpiresAt != 0 && now >= c.ExpiresAt) return "expiry";
  if (c.QuotaBytes > 0 && used >= c.QuotaBytes) return "quota";
  return "";
}

bool throttledBy(const Client& c, const std::string& reason) {
  return reason == "quota" && c.ThenRate > 0;
}

std::string limitsText(const Client& c, int64_t used, int64_t now) {
  std::string t;
  if (c.ExpiresAt != 0) {
    if (now < c.ExpiresAt)
      t += "expires " + formatTime(c.ExpiresAt) + " (in " + spanText(c.ExpiresAt - now) + ")\n";
    else
      t += "expired " + formatTime(c.ExpiresAt) + " (" + spanText(now - c.ExpiresAt) + " ago)\n";
  }
  if (c.QuotaBytes > 0) {
    bool bin = prefersBinary(c.QuotaBytes);
    int64_t pct = static_cast<int64_t>(static_cast<__int128>(used) * 100 / c.QuotaBytes);
    t += format("quota %s %s, %s used (%lld%%)\n", formatSize(c.QuotaBytes, bin).c_str(),
                periodText(c).c_str(), formatSize(used, bin).c_str(), static_cast<long long>(pct));
  }
  if (c.ThenRate > 0 && c.ThrottledBy.empty())
    t += "then " + formatRate(c.ThenRate) + " instead of disabled\n";
  if (c.ThrottledBy == "quota")
    t += "slowed to " + formatRate(c.ThenRate) + " since its quota was used up\n";
  if (c.DisabledBy == "expiry") t += "disabled when it expired\n";
  if (c.DisabledBy == "quota") t += "disabled when its quota was used up\n";
  return t.empty() ? "no limits\n" : t;
}

std::string limitRefusal(const Client& c, const std::string& reason) {
  long long id = static_cast<long long>(c.ID);
  if (reason == "expiry")
    return format("Client %s expired on %s: extend it with 'limit %lld --expires ...' first",
                  c.Name.c_str(), formatExpiryDate(c.ExpiresAt).c_str(), id);
  std::string quota = formatSize(c.QuotaBytes, prefersBinary(c.QuotaBytes)) + " " + periodText(c);
  return format("Client %s has used up its quota (%s): raise it with 'limit %lld --quota ...' first%s",
                c.Name.c_str(), quota.c_str(), id,
                c.QuotaPeriod == "month" ? ", or wait for the next month" : "");
}
