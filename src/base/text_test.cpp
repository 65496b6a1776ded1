#include "base/text.h"

#include <gtest/gtest.h>

#include "base/console.h"
#include "test_support.h"

namespace {

TEST(Text, AtoiOrDie) {
  struct Case {
    const char* In;
    bool Ok;
    int64_t Want;
  } cases[] = {
      {"42", true, 42},          {"  42 ", true, 42},   {"-17", true, -17},
      {"+5", true, 5},           {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0}, {"4 2", false, 0}, {"0x10", false, 0},
      {"", false, 0},            {"1e3", false, 0},     {"-", false, 0},
      {"1_000", false, 0},
  };
  for (const Case& c : cases) {
    std::string msg = dieMessage([&] { EXPECT_EQ(atoiOrDie(c.In), c.Want) << c.In; });
    if (c.Ok) EXPECT_EQ(msg, kNoDie) << c.In;
    else EXPECT_EQ(msg, "expected integer, got " + quote(c.In)) << c.In;
  }
  EXPECT_EQ(dieMessage([] { atoiOrDie("4 2"); }), "expected integer, got \"4 2\"");
}

TEST(Text, TrimFieldsSplit) {
  EXPECT_EQ(trim(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(fields("  a\tb   c \n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split("a..b", '.'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(valueOr("", "d"), "d");
  EXPECT_EQ(valueOr("v", "d"), "v");
  EXPECT_EQ(itoa64(-12), "-12");
  EXPECT_EQ(minInt(3, -2), -2);
  EXPECT_EQ(maxInt(3, -2), 3);
}

TEST(Text, Utf8SequenceLength) {
  struct Case {
    const char* In;
    size_t Want;
  } cases[] = {
      {"a", 1},           {"\xC3\xA9", 2},       {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4},
      {"\xC3", 0},        {"\xC0\xAF", 0},       {"\xE0\x80\xAF", 0}, {"\xED\xA0\x80", 0},
      {"\xF4\x90\x80\x80", 0}, {"\xF5\x80\x80\x80", 0}, {"\x80", 0},    {"\xE2\x82", 0},
      {"\xE2\x28\xA1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8SequenceLength(c.In, 0), c.Want) << quote(c.In);
  EXPECT_EQ(lower("Host: ÉX-Y"), "host: Éx-y");
}

TEST(TextPath, CleanAndJoin) {
  struct Case {
    const char* In;
    const char* Want;
  } cases[] = {
      {"/opt/awg/", "/opt/awg"},   {"/opt//awg/./data", "/opt/awg/data"},
      {"/opt/awg/../x", "/opt/x"}, {"/..", "/"},
      {"a/../..", ".."},           {"", "."},
      {"./a/", "a"},               {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.In), c.Want) << c.In;
  EXPECT_EQ(joinPath("/opt/awg/", "awg_config"), "/opt/awg/awg_config");
  EXPECT_EQ(joinPath("rel", "data"), "rel/data");
  EXPECT_EQ(dirName("/usr/local/bin/awg_corvane"), "/usr/local/bin");
  EXPECT_EQ(dirName("awg_corvane"), ".");
}

}  // namespace

TEST(Text, Base64BothAlphabets) {
  struct Case {
    std::string Raw, Padded, URL;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {std::string("\0\x10\x83", 3), "ABCD", "ABCD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64Text(c.Raw, false), c.Padded) << c.Padded;
    EXPECT_EQ(base64Text(c.Raw, true), c.URL) << c.Padded;
  }
}
