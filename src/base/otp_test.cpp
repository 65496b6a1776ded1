#include "base/otp.h"

#include <gtest/gtest.h>

namespace {

// RFC 6238, appendix B: the SHA-1 rows, 8 digits, the 20-byte ASCII secret.
TEST(OTP, RFC6238Vectors) {
  const std::string secret = "12345678901234567890";
  struct Case {
    int64_t Time;
    const char* Code;
  } cases[] = {
      {59, "94287082"},          {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"},  {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hotpCode(secret, static_cast<uint64_t>(c.Time / kOTPStep), 8), c.Code) << c.Time;
}

// RFC 4226, appendix D: the six-digit codes apps show, from the same secret.
TEST(OTP, RFC4226SixDigits) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t i = 0; i < 10; i++) EXPECT_EQ(hotpCode("12345678901234567890", i), want[i]) << i;
}

TEST(OTP, Base32RoundTripsRFC4648Vectors) {
  struct Case {
    const char* Plain;
    const char* Encoded;
  } cases[] = {{"", ""},         {"f", "MY"},          {"fo", "MZXQ"},          {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const Case& c : cases) {
    EXPECT_EQ(base32Encode(c.Plain), c.Encoded) << c.Plain;
    std::string back;
    EXPECT_TRUE(base32Decode(c.Encoded, back)) << c.Encoded;
    EXPECT_EQ(back, c.Plain) << c.Encoded;
  }
  std::string out;
  EXPECT_TRUE(base32Decode("mzxw 6ytb oi======", out));
  EXPECT_EQ(out, "foobar");
  EXPECT_FALSE(base32Decode("MZXW1", out));  // 1 is not in the alphabet
}

// One step of drift either way is accepted; a step already used never is, nor an older one.
TEST(OTP, MatchAllowsOneStepOfDriftAndNoReplay) {
  const std::string secret = "12345678901234567890";
  const int64_t now = 1111111111, step = now / kOTPStep;
  auto codeAt = [&](int64_t s) { return hotpCode(secret, static_cast<uint64_t>(s)); };
  struct Case {
    int64_t CodeStep, UsedStep, Want;
  } cases[] = {
      {step, -1, step},         {step - 1, -1, step - 1}, {step + 1, -1, step + 1},
      {step - 2, -1, -1},       {step + 2, -1, -1},       {step, step, -1},
      {step - 1, step, -1},     {step + 1, step, step + 1}, {step, step - 1, step},
  };
  for (const Case& c : cases)
    EXPECT_EQ(totpMatch(secret, codeAt(c.CodeStep), now, c.UsedStep), c.Want)
        << "code of step " << c.CodeStep - step << ", used " << c.UsedStep - step;
  for (const char* bad : {"", "12345", "1234567", "abcdef"})
    EXPECT_EQ(totpMatch(secret, bad, now, -1), -1) << bad;
}

}  // namespace
