#include "ops/protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "base/console.h"
#include "base/text.h"
#include "state/settings.h"
#include "test_support.h"

namespace {

// A 1.0 server on port with MTU mtu, its parameters drawn.
Config server(const std::string& port, const std::string& mtu) {
  Config c;
  c.Port = port;
  c.MTU = mtu;
  drawProtocol(c, 1, "");
  return c;
}

}  // namespace

TEST(UnitProtocol, ParseVersion) {
  const std::pair<const char*, int> good[] = {{"1", 1}, {"2", 2}, {" 2 ", 2}, {"1.0", 1}, {"2.0", 2}};
  for (const auto& [text, want] : good) EXPECT_EQ(parseProtocolVersion(text), want) << text;
  for (const char* text : {"", "3", "02", "two", "2.1", "-1"})
    EXPECT_EQ(dieMessage([&] { parseProtocolVersion(text); }),
              "Invalid AmneziaWG protocol version " + quote(trim(text)) + ": expected 1 or 2")
        << text;
}

// A fresh set for each move, which every file can carry: 2.0 with the signature chosen or the
// port's preset, 1.0 with no 2.0 field left; a refused signature changes nothing.
TEST(UnitProtocol, DrawProtocol) {
  const struct {
    std::string Port, MTU;
    int Version;
    std::string Choice, Signature;
  } cases[] = {
      {"51820", "1420", 2, "", "stun"}, {"443", "1420", 2, "", "quic"}, {"53", "576", 2, "", "dns"},
      {"51820", "9000", 2, "none", "none"}, {"51820", "1420", 2, "custom:<t>", "custom"},
      {"51820", "1420", 1, "", ""},
  };
  for (const auto& k : cases) {
    for (int round = 0; round < 20; round++) {
      Config c = server(k.Port, k.MTU);
      const Config before = c;
      drawProtocol(c, k.Version, k.Choice);
      EXPECT_EQ(configVersion(c), k.Version) << k.Port;
      EXPECT_EQ(c.Signature, k.Signature) << k.Port;
      EXPECT_EQ(dieMessage([&] { checkObfuscation(c); }), kNoDie) << k.Port;
      EXPECT_NE(c.H1, before.H1);  // drawn afresh
      if (k.Version == 1) {
        for (const std::string& v : {c.S3, c.S4, c.I1, c.Version}) EXPECT_EQ(v, "");
      } else {
        EXPECT_GE(std::stoll(writtenMTU(c, k.MTU)), 576) << k.MTU;
      }
    }
  }
  Config c = server("51820", "1420");
  const Config before = c;
  EXPECT_TRUE(hasPrefix(dieMessage([&] { drawProtocol(c, 2, "custom:<r -1>"); }),
                        "Invalid signature \"custom:<r -1>\": "));
  EXPECT_EQ(c, before);
}
