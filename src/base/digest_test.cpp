#include "base/digest.h"

#include <gtest/gtest.h>

namespace {

TEST(Digest, KnownVectors) {
  struct Case {
    std::string Data;
    const char* Want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digestHex(sha256(c.Data)), c.Want) << c.Data.size() << " bytes";
    EXPECT_EQ(digestHex(sha256(c.Data), 4), std::string(c.Want, 8)) << c.Data.size() << " bytes";
  }
}

TEST(Digest, SameDigest) {
  Sha256 a = sha256("secret");
  EXPECT_TRUE(sameDigest(a, sha256("secret")));
  EXPECT_FALSE(sameDigest(a, sha256("secreT")));
  Sha256 b = a;
  b.back() ^= 1;  // a last byte apart
  EXPECT_FALSE(sameDigest(a, b));
}

}  // namespace
