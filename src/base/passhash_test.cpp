#include "base/passhash.h"

#include <gtest/gtest.h>

namespace {

// The stored form names Argon2id and the memory and passes it was made with, so a hash made
// with other settings, or a fast hash, shows in the file.
TEST(PassHash, Argon2idWithTheChosenCost) {
  std::string h = hashPassword("correct horse battery");
  EXPECT_EQ(h.rfind("$argon2id$v=19$m=65536,t=3,p=1$", 0), 0u) << h;
  EXPECT_NE(hashPassword("correct horse battery"), h) << "every hash has a salt of its own";
}

TEST(PassHash, MatchesOnlyItsPassword) {
  std::string h = hashPassword("correct horse battery");
  struct Case {
    std::string Hash, Pass;
    bool Want;
  } cases[] = {
      {h, "correct horse battery", true},
      {h, "correct horse batterY", false},
      {h, "", false},
      {h, std::string("correct horse battery\0x", 23), false},
      {"", "correct horse battery", false},
      {"$argon2id$v=19$m=65536,t=3,p=1$bm90YXNhbHQ$bm90YWhhc2g", "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(passwordMatches(c.Hash, c.Pass), c.Want) << c.Hash << " " << c.Pass;
}

}  // namespace
