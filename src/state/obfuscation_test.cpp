#include "state/obfuscation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace {

// A 2.0 set the implementation takes, with every field in use.
ObfuscationSet good2() {
  ObfuscationSet s;
  s.Version = 2;
  s.Jc = 4;
  s.Jmin = 40;
  s.Jmax = 70;
  s.S[0] = 15;
  s.S[1] = 18;
  s.S[2] = 20;
  s.S[3] = 8;
  s.H[0] = HeaderRange{100, 199};
  s.H[1] = HeaderRange{200, 299};
  s.H[2] = HeaderRange{5000, 5000};
  s.H[3] = HeaderRange{4000000000u, 4294967295u};
  s.I[0] = "<b 0xc0ff><r 16>";
  return s;
}

// A 1.0 set as today's servers hold.
ObfuscationSet good1() {
  ObfuscationSet s;
  s.Jc = 4;
  s.Jmin = 40;
  s.Jmax = 70;
  s.S[0] = 15;
  s.S[1] = 92;
  for (int h = 0; h < 4; h++) s.H[h] = HeaderRange{1111u * (h + 1), 1111u * (h + 1)};
  return s;
}

}  // namespace

TEST(Obfuscation, HeaderRangeText) {
  struct Case {
    std::string Text;
    bool Ok;
    HeaderRange Want;
    std::string Shown;  // headerRangeText of the parsed range
  } cases[] = {
      {"0", true, {0, 0}, "0"},
      {"5", true, {5, 5}, "5"},
      {"100-200", true, {100, 200}, "100-200"},
      {"7-7", true, {7, 7}, "7"},
      {"0-4294967295", true, {0, 4294967295u}, "0-4294967295"},
      {"4294967296", false, {}, ""},
      {"200-100", false, {}, ""},
      {"5-", false, {}, ""},
      {"-5", false, {}, ""},
      {"1-2-3", false, {}, ""},
      {"abc", false, {}, ""},
      {"", false, {}, ""},
      {" 5", false, {}, ""},
      {"+5", false, {}, ""},
      {"100 - 200", false, {}, ""},
      {"99999999999", false, {}, ""},
  };
  for (const Case& c : cases) {
    HeaderRange r{1, 1};
    EXPECT_EQ(parseHeaderRange(c.Text, r), c.Ok) << quote(c.Text);
    if (!c.Ok) continue;
    EXPECT_EQ(r, c.Want) << quote(c.Text);
    EXPECT_EQ(headerRangeText(r), c.Shown) << quote(c.Text);
  }
}

// Each field as typed: what the implementation refuses, and what it takes but then crashes
// or never connects on.
TEST(Obfuscation, FieldAsTyped) {
  struct Case {
    int Version;
    std::string Key, Text;
    std::string Error;  // the whole message; empty means accepted
  } cases[] = {
      {2, "Jc", "4", ""},
      {2, "Jc", "", ""},
      {2, "Jc", "65535", ""},
      {2, "Jc", "0", "Invalid Jc \"0\": expected a number from 1 to 65535"},
      {2, "Jc", "65536", "Invalid Jc \"65536\": expected a number from 1 to 65535"},
      {2, "Jc", "-1", "Invalid Jc \"-1\": expected a number from 1 to 65535"},
      {2, "Jc", "+4", "Invalid Jc \"+4\": expected a number from 1 to 65535"},
      {2, "Jmin", "0", "Invalid Jmin \"0\": expected a number from 1 to 65535"},
      {2, "Jmax", "65507", ""},
      {2, "Jmax", "65508", "Invalid Jmax \"65508\": a junk packet must stay within 65507 bytes"},
      {2, "S1", "0", ""},
      {2, "S1", "", ""},
      {2, "S1", "65359", ""},
      {2, "S1", "65360",
       "Invalid S1 \"65360\": the initiation, 148 + S1 bytes, must stay within 65507 bytes"},
      {2, "S2", "65415", ""},
      {2, "S2", "65416",
       "Invalid S2 \"65416\": the response, 92 + S2 bytes, must stay within 65507 bytes"},
      {2, "S3", "65443", ""},
      {2, "S3", "65444",
       "Invalid S3 \"65444\": the cookie reply, 64 + S3 bytes, must stay within 65507 bytes"},
      {2, "S4", "65476",
       "Invalid S4 \"65476\": a keepalive, 32 + S4 bytes, must stay within 65507 bytes"},
      {2, "S4", "65536", "Invalid S4 \"65536\": expected a number from 0 to 65535"},
      {2, "S2", "71", ""},  // S1 + 56 is fine in 2.0: the headers tell the messages apart
      {2, "H1", "100-200", ""},
      {2, "H1", "0", ""},
      {2, "H1", "5", ""},
      {2, "H1", "", ""},
      {2, "H1", "200-100", "Invalid H1 \"200-100\": the range must not end below its start"},
      {2, "H2", "4294967296",
       "Invalid H2 \"4294967296\": expected a number or a range X-Y from 0 to 4294967295"},
      {2, "H3", "5-", "Invalid H3 \"5-\": expected a number or a range X-Y from 0 to 4294967295"},
      {2, "H3", "1-2-3",
       "Invalid H3 \"1-2-3\": expected a number or a range X-Y from 0 to 4294967295"},
      {2, "H4", "4", "Invalid H4 \"4\": must not include 1 to 4, WireGuard's own message types"},
      {2, "H1", "0-1",
       "Invalid H1 \"0-1\": must not include 1 to 4, WireGuard's own message types"},
      {2, "H1", "4-100",
       "Invalid H1 \"4-100\": must not include 1 to 4, WireGuard's own message types"},
      {2, "I1", "<b 0x01>", ""},
      {2, "I5", "", ""},
      {2, "I1", "<r -1>", "Invalid I1 \"<r -1>\": <r -1> needs a count from 1 to 65507"},
      {2, "I2", "<r 0>", "Invalid I2 \"<r 0>\": <r 0> needs a count from 1 to 65507"},
      {2, "I3", "<x 5>", "Invalid I3 \"<x 5>\": unknown tag <x>"},
      {1, "Jc", "0", ""},
      {1, "Jmin", "0", ""},
      {1, "Jc", "", "Invalid Jc \"\": expected a number from 0 to 65535"},
      {1, "Jc", "65536", "Invalid Jc \"65536\": expected a number from 0 to 65535"},
      {1, "S1", "65386", ""},
      {1, "S1", "65387",
       "Invalid S1 \"65387\": the initiation, 148 + S1 bytes, must stay within 65534 bytes"},
      {1, "S2", "65442", ""},
      {1, "S2", "65443",
       "Invalid S2 \"65443\": the response, 92 + S2 bytes, must stay within 65534 bytes"},
      {1, "S3", "", ""},
      {1, "S3", "0", "Invalid S3 \"0\": AmneziaWG 1.0 has no S3"},
      {1, "S4", "8", "Invalid S4 \"8\": AmneziaWG 1.0 has no S4"},
      {1, "I1", "<r 5>", "Invalid I1 \"<r 5>\": AmneziaWG 1.0 has no I1"},
      {1, "H1", "5", ""},
      {1, "H1", "4294967295", ""},
      {1, "H1", "4", "Invalid H1 \"4\": expected a number from 5 to 4294967295"},
      {1, "H1", "0", "Invalid H1 \"0\": expected a number from 5 to 4294967295"},
      {1, "H2", "100-200", "Invalid H2 \"100-200\": expected a number from 5 to 4294967295"},
      {1, "H3", "", "Invalid H3 \"\": expected a number from 5 to 4294967295"},
      {2, "X1", "5", "Unknown obfuscation field \"X1\""},
  };
  for (const Case& c : cases) {
    ObfuscationSet s;
    s.Version = c.Version;
    std::string label = itoa(c.Version) + " " + c.Key + " " + quote(c.Text);
    std::string got = readObfuscationField(s, c.Key, c.Text);
    EXPECT_EQ(got, c.Error) << label;
    // An accepted value reads back as the same value.
    if (!c.Error.empty()) continue;
    ObfuscationSet again;
    again.Version = c.Version;
    EXPECT_EQ(readObfuscationField(again, c.Key, obfuscationFieldText(s, c.Key)), "") << label;
    EXPECT_EQ(again, s) << label;
  }
}

// The signature template grammar: every form awg refuses, every form it accepts and then
// crashes or never connects on, and what it would silently ignore.
TEST(Obfuscation, SignatureTags) {
  struct Case {
    std::string Text;
    std::string Error;  // empty means accepted
    uint64_t Size;      // bytes of the packet, when accepted
  } cases[] = {
      {"<b 0x01>", "", 1},
      {"<b 01ff>", "", 2},
      {"<b 0xABcd>", "", 2},
      {"<b 0xc0ff><r 16>", "", 18},
      {"<r 5> <rc 3>  <rd 2>", "", 10},
      {"<t>", "", 4},
      {"<dz 3>", "", 3},
      {"<b 0x01><d><ds>", "", 1},
      {"<r 65507>", "", 65507},
      {"<r 65000><r 507>", "", 65507},
      {"<r 65000><r 508>", "the packet of 65508 bytes exceeds 65507, the largest UDP datagram", 0},
      {"<r 65508>", "<r 65508> needs a count from 1 to 65507", 0},
      {"<r -1>", "<r -1> needs a count from 1 to 65507", 0},
      {"<r 0>", "<r 0> needs a count from 1 to 65507", 0},
      {"<rc 0>", "<rc 0> needs a count from 1 to 65507", 0},
      {"<dz 0>", "<dz 0> needs a count from 1 to 65507", 0},
      {"<r +5>", "<r +5> needs a count from 1 to 65507", 0},
      {"<r abc>", "<r abc> needs a count from 1 to 65507", 0},
      {"<r>", "<r> needs a count from 1 to 65507", 0},
      {"<x 5>", "unknown tag <x>", 0},
      {"<B 0x01>", "unknown tag <B>", 0},
      {"<b 0xabc>", "<b 0xabc> has an odd number of hex digits", 0},
      {"<b 0xzz>", "<b 0xzz> holds a character that is not a hex digit", 0},
      {"<b 0X01>", "<b 0X01> holds a character that is not a hex digit", 0},
      {"<b>", "<b> needs hex bytes", 0},
      {"<b 0x>", "<b> needs hex bytes", 0},
      {"<>", "empty tag <>", 0},
      {"< >", "empty tag <>", 0},
      {"<r 5", "a tag lacks its closing '>'", 0},
      {"GET <b 0x01>", "text outside a tag at \"GET <b 0x01>\"", 0},
      {"<b 0x01> x", "text outside a tag at \"x\"", 0},
      {"<r 5 6>", "<r 5> has words after its value", 0},
      {"<t 5>", "<t> takes no value", 0},
      {"<d>", "the packet would be empty, and an empty packet stops the handshake", 0},
      {"   ", "the packet would be empty, and an empty packet stops the handshake", 0},
      {"<r\t5>", "use printable ASCII characters only", 0},
      {"<b 0x01>\n<r 5>", "use printable ASCII characters only", 0},
  };
  for (const Case& c : cases) {
    std::vector<SignatureTag> tags;
    EXPECT_EQ(parseSignatureTags(c.Text, tags), c.Error) << quote(c.Text);
    if (c.Error.empty()) {
      EXPECT_EQ(signatureSize(tags), c.Size) << quote(c.Text);
    }
  }
}

TEST(Obfuscation, SignatureTagValues) {
  std::vector<SignatureTag> tags;
  ASSERT_EQ(parseSignatureTags("<b 0x00ff10><rd 7><t>", tags), "");
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].Name, "b");
  EXPECT_EQ(tags[0].Bytes, std::string("\x00\xff\x10", 3));
  EXPECT_EQ(tags[1].Name, "rd");
  EXPECT_EQ(tags[1].Count, 7u);
  EXPECT_EQ(tags[2].Name, "t");
}

// The rules between fields, each reported on the later field of the two.
TEST(Obfuscation, WholeSet) {
  struct Case {
    int Version;
    std::vector<std::pair<std::string, std::string>> Set;  // key, typed text
    int64_t MTU;
    std::string Error;  // empty means accepted
  } cases[] = {
      {2, {}, 1420, ""},
      {2, {{"Jc", ""}, {"Jmin", ""}, {"Jmax", ""}}, 1420, ""},
      {2, {{"Jc", ""}}, 1420, ""},  // sizes without junk: nothing is sent
      {2, {{"Jmin", ""}}, 1420,
       "Invalid Jmin \"\": must be given with Jc: a junk packet of 0 bytes stops the handshake"},
      {2, {{"Jmin", "70"}}, 1420, ""},  // exactly 70 bytes each
      {2, {{"Jmin", "71"}}, 1420, "Invalid Jmax \"70\": must not be below Jmin (71)"},
      {2, {{"Jmax", ""}}, 1420, "Invalid Jmax \"\": must not be below Jmin (40)"},
      {2, {{"S4", "844"}}, 1420, ""},
      {2, {{"S4", "845"}}, 1420,
       "Invalid S4 \"845\": the interface MTU, 1420 - S4 = 575, must stay at least 576"},
      {2, {{"S4", "0"}}, 576, ""},
      {2, {{"S4", "1"}}, 576,
       "Invalid S4 \"1\": the interface MTU, 576 - S4 = 575, must stay at least 576"},
      {2, {{"H2", "199-300"}}, 1420, "Invalid H2 \"199-300\": overlaps H1 (100-199)"},
      {2, {{"H3", "150"}}, 1420, "Invalid H3 \"150\": overlaps H1 (100-199)"},
      {2, {{"H4", "50-99"}}, 1420, ""},
      {2, {{"H1", "4000000000"}, {"H4", "5-99"}}, 1420, ""},  // any order
      {2, {{"H4", "0"}}, 1420, ""},
      {2, {{"H1", "0"}, {"H4", "0"}}, 1420, "Invalid H4 \"0\": overlaps H1 (0)"},
      {2, {{"H1", ""}, {"H2", ""}, {"H3", ""}, {"H4", ""}}, 1420, ""},
      {2, {{"S2", "71"}}, 1420, ""},
      {1, {}, 1420, ""},
      {1, {{"Jc", "0"}, {"Jmin", "0"}, {"Jmax", "0"}}, 1420, ""},
      {1, {{"Jmin", "71"}}, 1420, "Invalid Jmax \"70\": must not be below Jmin (71)"},
      {1, {{"Jmin", "70"}}, 1420, ""},
      {1, {{"Jmin", "65534"}, {"Jmax", "65534"}}, 1420,
       "Invalid Jmax \"65534\": a junk packet must stay within 65534 bytes"},
      {1, {{"Jc", "0"}, {"Jmin", "65534"}, {"Jmax", "65534"}}, 1420, ""},
      {1, {{"S1", "15"}, {"S2", "71"}}, 1420, "Invalid S2 \"71\": must not be S1 + 56 (71)"},
      {1, {{"S1", "0"}, {"S2", "55"}}, 1420, ""},
      {1, {{"H3", "2222"}}, 1420, "Invalid H3 \"2222\": must differ from H2"},
      {1, {{"H4", "1111"}}, 1420, "Invalid H4 \"1111\": must differ from H1"},
  };
  for (const Case& c : cases) {
    ObfuscationSet s = c.Version == 2 ? good2() : good1();
    std::string label = itoa(c.Version);
    for (const auto& [key, text] : c.Set) {
      label += " " + key + "=" + quote(text);
      ASSERT_EQ(readObfuscationField(s, key, text), "") << label;
    }
    EXPECT_EQ(checkObfuscationSet(s, c.MTU), c.Error) << label;
  }
}

// A record not made by readObfuscationField, as a file or a generator gives it, is held to
// the same rules as typed text.
TEST(Obfuscation, WholeSetChecksEachFieldToo) {
  struct Case {
    ObfuscationSet Set;
    std::string Error;
  } cases[] = {
      {[] { auto s = good2(); s.H[0] = HeaderRange{300, 200}; return s; }(),
       "Invalid H1 \"300-200\": the range must not end below its start"},
      {[] { auto s = good2(); s.I[2] = "<r -1>"; return s; }(),
       "Invalid I3 \"<r -1>\": <r -1> needs a count from 1 to 65507"},
      {[] { auto s = good2(); s.Jmax = 70000; return s; }(),
       "Invalid Jmax \"70000\": expected a number from 1 to 65535"},
      {[] { auto s = good1(); s.S[3] = 8; return s; }(),
       "Invalid S4 \"8\": AmneziaWG 1.0 has no S4"},
      {[] { auto s = good1(); s.H[1] = HeaderRange{200, 300}; return s; }(),
       "Invalid H2 \"200-300\": expected a number from 5 to 4294967295"},
      {[] { auto s = good1(); s.H[3].reset(); return s; }(),
       "Invalid H4 \"\": expected a number from 5 to 4294967295"},
      {[] { auto s = good1(); s.Version = 3; return s; }(),
       "Invalid version 3: expected AmneziaWG 1 or 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(checkObfuscationSet(c.Set, 1420), c.Error) << c.Error;
}

// A prompt checks an answer against the answers before it, not against fields still to come.
TEST(Obfuscation, UpToChecksOnlyEarlierFields) {
  ObfuscationSet s = good2();
  s.Jmax = 0;
  EXPECT_EQ(checkObfuscationUpTo(s, "Jmin", 1420), "");
  EXPECT_EQ(checkObfuscationUpTo(s, "Jmax", 1420),
            "Invalid Jmax \"\": must not be below Jmin (40)");
  s.Jmax = 70;
  s.H[1] = HeaderRange{150, 160};
  EXPECT_EQ(checkObfuscationUpTo(s, "H1", 1420), "");
  EXPECT_EQ(checkObfuscationUpTo(s, "H2", 1420),
            "Invalid H2 \"150-160\": overlaps H1 (100-199)");
  EXPECT_EQ(checkObfuscationUpTo(s, "Jx", 1420), "Unknown obfuscation field \"Jx\"");
}

// One field alone: its own check and its rules against the fields before it, whatever an
// earlier field holds that its own check would refuse.
TEST(Obfuscation, OneChecksTheFieldAlone) {
  ObfuscationSet s = good2();
  s.Jmax = 10;  // below Jmin: Jmax's own refusal, nobody else's
  s.S[3] = 900;
  const struct {
    const char *Key, *Error;
  } cases[] = {
      {"Jmin", ""},
      {"Jmax", "Invalid Jmax \"10\": must not be below Jmin (40)"},
      {"S1", ""},
      {"S4", "Invalid S4 \"900\": the interface MTU, 1420 - S4 = 520, must stay at least 576"},
      {"H2", ""},
      {"Jx", "Unknown obfuscation field \"Jx\""},
  };
  for (const auto& k : cases) EXPECT_EQ(checkObfuscationOne(s, k.Key, 1420), k.Error) << k.Key;
  s.H[1] = HeaderRange{150, 160};
  EXPECT_EQ(checkObfuscationOne(s, "H2", 1420), "Invalid H2 \"150-160\": overlaps H1 (100-199)");
}

TEST(Obfuscation, InterfaceMTU) {
  ObfuscationSet s = good2();
  EXPECT_EQ(interfaceMTU(s, 1420), 1412);
  EXPECT_EQ(interfaceMTU(good1(), 1420), 1420);
}

TEST(Obfuscation, Lines) {
  struct Case {
    ObfuscationSet Set;
    bool Signatures;
    std::string Want;
  } cases[] = {
      {good1(), false,
       "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 92\n"
       "H1 = 1111\nH2 = 2222\nH3 = 3333\nH4 = 4444\n"},
      {[] { auto s = good1(); s.Jc = s.Jmin = s.Jmax = 0; return s; }(), true,
       "S1 = 15\nS2 = 92\nH1 = 1111\nH2 = 2222\nH3 = 3333\nH4 = 4444\n"},
      {good2(), true,
       "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 18\nS3 = 20\nS4 = 8\n"
       "H1 = 100-199\nH2 = 200-299\nH3 = 5000\nH4 = 4000000000-4294967295\n"
       "I1 = <b 0xc0ff><r 16>\n"},
      {good2(), false,
       "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 18\nS3 = 20\nS4 = 8\n"
       "H1 = 100-199\nH2 = 200-299\nH3 = 5000\nH4 = 4000000000-4294967295\n"},
      {[] {
         ObfuscationSet s;
         s.Version = 2;
         s.I[1] = "<r 8>";
         s.I[4] = "<t>";
         return s;
       }(),
       true,
       "S1 = 0\nS2 = 0\nS3 = 0\nS4 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n"
       "I2 = <r 8>\nI5 = <t>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(obfuscationLines(c.Set, c.Signatures), c.Want) << c.Want;
}

// What the lines hold reads back as the same set.
TEST(Obfuscation, LinesReadBack) {
  for (const ObfuscationSet& s : {good1(), good2()}) {
    ObfuscationSet back;
    back.Version = s.Version;
    for (const std::string& line : split(obfuscationLines(s, true), '\n')) {
      if (line.empty()) continue;
      size_t eq = line.find(" = ");
      ASSERT_NE(eq, std::string::npos) << line;
      ASSERT_EQ(readObfuscationField(back, line.substr(0, eq), line.substr(eq + 3)), "") << line;
    }
    EXPECT_EQ(back, s) << obfuscationLines(s, true);
  }
}
