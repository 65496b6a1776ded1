#include "host/awgversion.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

// What the two builds of the AmneziaWG tools print for `awg show --help` (on stderr).
const std::string kShowFields =
    "public-key | private-key | listen-port | fwmark | peers | preshared-keys | endpoints | "
    "allowed-ips | latest-handshakes | transfer | persistent-keepalive | dump";
const std::string kUsage1 =
    "Usage: /opt/amneziawg1/bin/awg show { <interface> | all | interfaces } [" + kShowFields + "]\n";
const std::string kUsage2 =
    "Usage: awg show { <interface> | all | interfaces } [" + kShowFields +
    " | jc | jmin | jmax | s1 | s2 | s3 | s4 | h1 | h2 | h3 | h4 | i1 | i2 | i3 | i4 | i5]\n";

const std::string kDump1 =
    "priv=\tpub=\t51820\t4\t40\t70\t11\t22\t101\t202\t303\t404\toff\n"
    "peer=\t(none)\t(none)\t10.8.0.2/32\t0\t0\t0\toff\n";
const std::string kDump2 =
    "priv=\tpub=\t51820\t4\t40\t70\t11\t22\t0\t8\t100-200\t300-400\t5\t600-700\t<b 0xc3> <r 16>"
    "\t(null)\t(null)\t(null)\t(null)\toff\n";

}  // namespace

TEST(AwgVersion, FromUsageAndDump) {
  auto usage = protocolFromUsage;
  auto dump = protocolFromDump;
  struct Case {
    const char* Name;
    AwgProtocol (*Read)(const std::string&);
    std::string Text;
    AwgProtocol Want;
  } cases[] = {
      {"usage of the 1.0 tools", usage, kUsage1, AwgProtocol::V1},
      {"usage of the 2.0 tools", usage, kUsage2, AwgProtocol::V2},
      {"2.0 usage after other output", usage, "warning: something\n" + kUsage2, AwgProtocol::V2},
      {"s3 without i1", usage, "Usage: awg show { <interface> } [dump | s3]\n", AwgProtocol::Unknown},
      {"i1 without s3", usage, "Usage: awg show { <interface> } [dump | i1]\n", AwgProtocol::Unknown},
      {"no dump either", usage, "Usage: awg show { <interface> } [peers]\n", AwgProtocol::Unknown},
      {"set's usage, not show's", usage,
       "Usage: awg set <interface> [s3 <cookie_junk>] [i1 \"<taged_junk>\"]\n", AwgProtocol::Unknown},
      {"no awg installed", usage, "", AwgProtocol::Unknown},
      {"an error", usage, "Unable to access interface: Protocol not supported\n", AwgProtocol::Unknown},
      {"no closing bracket", usage, "Usage: awg show { <interface> } [dump | s3 | i1\n",
       AwgProtocol::Unknown},
      {"1.0 dump: 13 fields", dump, kDump1, AwgProtocol::V1},
      {"2.0 dump: 20 fields, an I value with spaces", dump, kDump2, AwgProtocol::V2},
      {"2.0 dump after blank lines", dump, "\n\n" + kDump2, AwgProtocol::V2},
      {"plain WireGuard's dump: 4 fields", dump, "priv=\tpub=\t51820\toff\n", AwgProtocol::Unknown},
      {"all dump: the name first", dump, "awg0\t" + kDump2, AwgProtocol::Unknown},
      {"empty dump", dump, "", AwgProtocol::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(c.Read(c.Text), c.Want) << c.Name;
}

TEST(AwgVersion, InstalledAwgAsksTheUsageThenTheDump) {
  // A stand-in awg that logs its arguments, prints Help on stderr for show --help and Dump for
  // a dump of awg0; any other interface is not there.
  struct Case {
    const char* Name;
    std::string Help, Dump, Iface;
    AwgProtocol Want;
    std::string WantCalls;
  } cases[] = {
      {"2.0 usage", kUsage2, kDump1, "awg0", AwgProtocol::V2, "show --help\n"},
      {"1.0 usage", kUsage1, kDump2, "awg0", AwgProtocol::V1, "show --help\n"},
      {"usage unknown, 2.0 dump", "odd\n", kDump2, "awg0", AwgProtocol::V2,
       "show --help\nshow awg0 dump\n"},
      {"usage unknown, 1.0 dump", "", kDump1, "awg0", AwgProtocol::V1,
       "show --help\nshow awg0 dump\n"},
      {"usage unknown, interface down", "", kDump2, "awg9", AwgProtocol::Unknown,
       "show --help\nshow awg9 dump\n"},
      {"usage unknown, no interface", "", kDump2, "", AwgProtocol::Unknown, "show --help\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    spit(dir.path("help"), c.Help);
    spit(dir.path("dump"), c.Dump);
    writeExecutable(dir.path("awg"),
                    "#!/bin/sh\n"
                    "echo \"$@\" >> " + dir.path("calls") + "\n"
                    "[ \"$2\" = --help ] && { cat " + dir.path("help") + " >&2; exit 0; }\n"
                    "[ \"$2\" = awg0 ] || { echo 'Unable to access interface' >&2; exit 1; }\n"
                    "cat " + dir.path("dump") + "\n");
    ScopedPath path(dir.Path);
    EXPECT_EQ(installedAwgProtocol(c.Iface), c.Want) << c.Name;
    EXPECT_EQ(slurp(dir.path("calls")), c.WantCalls) << c.Name;
  }
}

TEST(AwgVersion, Names) {
  EXPECT_STREQ(awgProtocolName(AwgProtocol::V1), "AmneziaWG 1.0");
  EXPECT_STREQ(awgProtocolName(AwgProtocol::V2), "AmneziaWG 2.0");
  EXPECT_STREQ(awgProtocolName(AwgProtocol::Unknown), "an unknown AmneziaWG version");
}
