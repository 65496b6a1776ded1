#include "state/limit.h"

#include <gtest/gtest.h>

namespace {

const int64_t kNow = 1798761600;  // 2027-01-01 00:00:00 UTC

TEST(UnitLimits, WhenValid) {
  struct Case {
    const char* Text;
    int64_t Want;
  } cases[] = {
      {"2027-01-31", 1801439999},             // the date's last second
      {" 2027-01-31 ", 1801439999},
      {"2028-02-29", 1835481599},             // a leap day
      {"2027-01-31T18:00", 1801418400},       // UTC when no zone is given
      {"2027-01-31t18:00", 1801418400},
      {"2027-01-31 18:00:30", 1801418430},
      {"2027-01-31T18:00Z", 1801418400},
      {"2027-01-31T18:00:00z", 1801418400},
      {"2027-01-31T18:00+02:00", 1801411200},
      {"2027-01-31T18:00+0200", 1801411200},
      {"2027-01-31T18:00+02", 1801411200},
      {"2027-01-31T18:00-05:30", 1801438200},
      {"2027-01-01T01:00+01:00", kNow},      // a zone can move it to the day before
      {"1970-01-01T00:00:01Z", 1},
      {"9999-12-31", 253402300799},
      {"30d", kNow + 30 * 86400},
      {"12h", kNow + 12 * 3600},
      {"2w", kNow + 14 * 86400},
      {"2W", kNow + 14 * 86400},
      {"0h", kNow},
  };
  for (const Case& c : cases) {
    int64_t got = -1;
    std::string err;
    EXPECT_TRUE(parseWhen(c.Text, kNow, got, err)) << c.Text << ": " << err;
    EXPECT_EQ(got, c.Want) << c.Text;
  }
}

TEST(UnitLimits, WhenInvalid) {
  struct Case {
    const char* Text;
    const char* Err;  // start of the reason
  } cases[] = {
      {"", "expected a date"},
      {"tomorrow", "expected a date"},
      {"30", "expected a date"},
      {"d", "expected a date"},
      {"-3d", "expected a date"},
      {"3.5d", "expected a date"},
      {"30m", "expected a date"},
      {"2027-1-31", "expected a date"},
      {"2027/01/31", "expected a date"},
      {"2027-01-31T", "expected a date"},
      {"2027-01-31T18", "expected a date"},
      {"2027-01-31T18:00+2", "expected a date"},
      {"2027-01-31T18:00 UTC", "expected a date"},
      {"2027-01-31T18:00+02:00x", "expected a date"},
      {"2027-01-31x", "expected a date"},
      {"2027-02-29", "no such date"},
      {"2100-02-29", "no such date"},
      {"2027-13-01", "no such date"},
      {"2027-00-10", "no such date"},
      {"2027-04-31", "no such date"},
      {"2027-01-31T24:00", "no such date"},
      {"2027-01-31T18:60", "no such date"},
      {"2027-01-31T18:00+24:00", "expected a date"},
      {"1970-01-01T00:00Z", "outside the years"},   // 0 is "no expiry"
      {"1969-12-31", "outside the years"},
      {"9999-12-31T23:59:59-01:00", "outside the years"},
      {"99999999999999999999d", "too far in the future"},
      {"2914000w", "too far in the future"},
  };
  for (const Case& c : cases) {
    int64_t got = 42;
    std::string err;
    EXPECT_FALSE(parseWhen(c.Text, kNow, got, err)) << c.Text << " gave " << got;
    EXPECT_EQ(err.rfind(c.Err, 0), 0u) << c.Text << ": " << err;
  }
}

TEST(UnitLimits, SizeValid) {
  struct Case {
    const char* Text;
    int64_t Want;
  } cases[] = {
      {"1", 1},
      {"812B", 812},
      {"100GB", 100000000000},
      {"100gb", 100000000000},
      {"100 GB", 100000000000},
      {"100G", 100000000000},
      {"1TB", 1000000000000},
      {"1.5TB", 1500000000000},
      {".5 kb", 500},
      {"500MiB", 524288000},
      {"500mib", 524288000},
      {"1KiB", 1024},
      {"1.5GiB", 1610612736},
      {"2PiB", 2251799813685248},
      {"1.0000000000000000000001KB", 1000},  // digits far below a byte are cut off
      {"1.9999B", 1},
      {"9223372036854775807", 9223372036854775807},
  };
  for (const Case& c : cases) {
    int64_t got = -1;
    std::string err;
    EXPECT_TRUE(parseSize(c.Text, got, err)) << c.Text << ": " << err;
    EXPECT_EQ(got, c.Want) << c.Text;
  }
}

TEST(UnitLimits, SizeInvalid) {
  struct Case {
    const char* Text;
    const char* Err;
  } cases[] = {
      {"", "expected a size"},
      {"GB", "expected a size"},
      {"100 XB", "expected a size"},
      {"8EB", "expected a size"},
      {"-5GB", "expected a size"},
      {"1,5GB", "expected a size"},
      {"1e9", "expected a size"},
      {"100 G B", "expected a size"},
      {"1..5GB", "expected a size"},
      {"0", "must be at least"},
      {"0.1B", "must be at least"},
      {"0 GB", "must be at least"},
      {"9223372036854775808", "too large"},
      {"99999999999999999999999999GB", "too large"},
      {"8388608TiB", "too large"},  // 2^63 bytes
      {"9223372.036854775808TB", "too large"},
  };
  for (const Case& c : cases) {
    int64_t got = 42;
    std::string err;
    EXPECT_FALSE(parseSize(c.Text, got, err)) << c.Text << " gave " << got;
    EXPECT_EQ(err.rfind(c.Err, 0), 0u) << c.Text << ": " << err;
  }
}

TEST(UnitLimits, Formats) {
  EXPECT_EQ(formatTime(1801439999), "2027-01-31 23:59 UTC");
  EXPECT_EQ(formatTime(0), "1970-01-01 00:00 UTC");
  EXPECT_EQ(formatExpiryDate(1801439999), "2027-01-31");
  EXPECT_EQ(formatExpiryDate(1801418400), "2027-01-31 18:00 UTC");
  struct Case {
    int64_t Bytes;
    bool Binary;
    const char* Want;
  } sizes[] = {
      {0, false, "0 B"},           {999, false, "999 B"},
      {1000, false, "1 KB"},       {100000000000, false, "100 GB"},
      {37200000000, false, "37.2 GB"}, {37249999999, false, "37.2 GB"},
      {1500000000000, false, "1.5 TB"}, {524288000, true, "500 MiB"},
      {1023, true, "1023 B"},      {9223372036854775807, false, "9.2 EB"},
  };
  for (const Case& c : sizes) EXPECT_EQ(formatSize(c.Bytes, c.Binary), c.Want) << c.Bytes;
  EXPECT_FALSE(prefersBinary(100000000000));  // 100 GB divides by 1024 too
  EXPECT_TRUE(prefersBinary(524288000));
  EXPECT_TRUE(prefersBinary(1024));
  EXPECT_FALSE(prefersBinary(1500000000000));
  EXPECT_FALSE(prefersBinary(12345));
}

TEST(UnitLimits, MonthStartIsUTC) {
  struct Case {
    int64_t T, Want;
  } cases[] = {
      {kNow, kNow},                       // 2027-01-01 00:00:00
      {kNow - 1, 1796083200},             // 2026-12-31 23:59:59 is in December
      {1801439999, kNow},                 // the end of January
      {1835481599, 1832976000},           // 2028-02-29 23:59:59 in February 2028
      {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(monthStart(c.T), c.Want) << c.T;
}

TEST(UnitLimits, UsageOverPeriods) {
  Client total;
  total.QuotaBytes = 1000;
  total.QuotaPeriod = "total";
  Client month = total;
  month.QuotaPeriod = "month";
  StatRecord r;
  r.TotalRx = 700;
  r.TotalTx = 200;
  r.MonthStart = kNow;  // January 2027
  r.MonthRx = 30;
  r.MonthTx = 20;
  EXPECT_EQ(quotaUsed(total, &r, kNow + 5), 900);
  EXPECT_EQ(quotaUsed(month, &r, kNow + 5), 50);
  EXPECT_EQ(quotaUsed(month, &r, 1801439999), 50) << "the last second of the month";
  EXPECT_EQ(quotaUsed(month, &r, 1801440000), 0) << "a new month starts from nothing";
  EXPECT_EQ(quotaUsed(month, &r, kNow - 1), 0) << "December is another month";
  EXPECT_EQ(quotaUsed(total, nullptr, kNow), 0);
  StatRecord huge;
  huge.TotalRx = huge.TotalTx = 9223372036854775807;
  EXPECT_EQ(quotaUsed(total, &huge, kNow), 9223372036854775807);
}

TEST(UnitLimits, Reached) {
  Client c;
  EXPECT_EQ(limitReached(c, 1 << 30, kNow), "");
  c.ExpiresAt = kNow;
  EXPECT_EQ(limitReached(c, 0, kNow - 1), "");
  EXPECT_EQ(limitReached(c, 0, kNow), "expiry");
  c.ExpiresAt = 0;
  c.QuotaBytes = 100;
  EXPECT_EQ(limitReached(c, 99, kNow), "");
  EXPECT_EQ(limitReached(c, 100, kNow), "quota");
  c.ExpiresAt = kNow;
  EXPECT_EQ(limitReached(c, 100, kNow), "expiry") << "expiry is named first";
}

TEST(UnitLimits, Texts) {
  Client c;
  c.ID = 5;
  c.Name = "phone";
  EXPECT_EQ(limitsText(c, 0, kNow), "no limits\n");
  c.ExpiresAt = kNow + 9 * 86400 + 3600;
  c.QuotaBytes = 100000000000;
  c.QuotaPeriod = "month";
  EXPECT_EQ(limitsText(c, 37200000000, kNow),
            "expires 2027-01-10 01:00 UTC (in 9 days)\n"
            "quota 100 GB per month, 37.2 GB used (37%)\n");
  c.QuotaBytes = 524288000;
  c.QuotaPeriod = "total";
  c.DisabledBy = "expiry";
  EXPECT_EQ(limitsText(c, 600000000, c.ExpiresAt + 3600),
            "expired 2027-01-10 01:00 UTC (1 hour ago)\n"
            "quota 500 MiB in total, 572.2 MiB used (114%)\n"
            "disabled when it expired\n");
  c.ExpiresAt = 1801439999;
  EXPECT_EQ(limitRefusal(c, "expiry"),
            "Client phone expired on 2027-01-31: extend it with 'limit 5 --expires ...' first");
  c.QuotaPeriod = "month";
  EXPECT_EQ(limitRefusal(c, "quota"),
            "Client phone has used up its quota (500 MiB per month): raise it with "
            "'limit 5 --quota ...' first, or wait for the next month");
}

TEST(UnitLimits, ThrottleInsteadOfDisable) {
  struct Case {
    const char* Name;
    int64_t ThenRate;
    std::string ThrottledBy, Reason;
    bool Throttles;
    std::string Text;  // what limitsText adds after the quota line
  } cases[] = {
      {"no then-rate", 0, "", "quota", false, ""},
      {"then-rate, quota used", 1000000, "", "quota", true, "then 1mbit instead of disabled\n"},
      {"then-rate, expired", 1000000, "", "expiry", false, "then 1mbit instead of disabled\n"},
      {"then-rate, quota not used", 500000, "", "", false, "then 500kbit instead of disabled\n"},
      {"slowed", 1500000, "quota", "quota", true,
       "slowed to 1500kbit since its quota was used up\n"},
  };
  for (const Case& k : cases) {
    Client c;
    c.QuotaBytes = 1000000000;
    c.QuotaPeriod = "month";
    c.ThenRate = k.ThenRate;
    c.ThrottledBy = k.ThrottledBy;
    EXPECT_EQ(throttledBy(c, k.Reason), k.Throttles) << k.Name;
    EXPECT_EQ(limitsText(c, 0, kNow), "quota 1 GB per month, 0 B used (0%)\n" + k.Text) << k.Name;
  }
}

}  // namespace
