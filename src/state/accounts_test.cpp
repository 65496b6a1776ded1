#include "state/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.h"
#include "test_support.h"

namespace {

Accounts sample() {
  Accounts a;
  Account u;
  u.Name = "alice";
  u.PasswordHash = "$argon2id$v=19$m=65536,t=3,p=1$c2FsdA$aGFzaA";
  u.Role = "admin";
  u.TOTPSecret = "JBSWY3DPEHPK3PXP";
  u.TOTPUsedStep = 37037037;
  u.CreatedAt = 1700000000;
  u.LastSignIn = 1700000100;
  u.Generation = 4;
  a.Users.push_back(u);
  u = Account{};
  u.Name = "bob@ops";
  u.PasswordHash = "$argon2id$x";
  u.Role = "viewer";
  a.Users.push_back(u);
  a.Tokens.push_back({"prometheus", std::string(64, 'a'), "viewer", 1700000000, 1800000000});
  return a;
}

TEST(Accounts, FileRoundTripsWithMode0600) {
  ScopedProgramDir prog;
  Accounts a = sample();
  saveAccounts(a);
  struct stat st;
  ASSERT_EQ(::stat(accountsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Accounts b = loadAccounts();
  EXPECT_EQ(accountsJSON(b), accountsJSON(a));
  ASSERT_EQ(b.Users.size(), 2u);
  EXPECT_EQ(b.Users[0].TOTPUsedStep, 37037037);
  EXPECT_EQ(b.Users[0].Generation, 4);
  EXPECT_EQ(b.Users[1].TOTPUsedStep, -1);
  EXPECT_EQ(b.Tokens[0].ExpiresAt, 1800000000);
}

TEST(Accounts, NoFileIsNoAccounts) {
  ScopedProgramDir prog;
  EXPECT_TRUE(loadAccounts().empty());
}

TEST(Accounts, RefusesFilesItCannotTrust) {
  struct Case {
    const char* Text;
    const char* Why;
  } cases[] = {
      {"nope", "not a JSON object"},
      {"[]", "not a JSON object"},
      {R"({"accounts":[{"name":"a","password_hash":"h","role":"root"}]})",
       "account \"a\" has the role \"root\""},
      {R"({"accounts":[{"name":"a b","password_hash":"h","role":"admin"}]})",
       "account name \"a b\" is not valid"},
      {R"({"accounts":[{"name":"a","role":"admin"}]})", "password_hash"},
      {R"({"tokens":[{"name":"t","digest":"d","role":""}]})", "token \"t\" has the role \"\""},
  };
  for (const Case& c : cases) {
    Accounts out;
    std::string err;
    EXPECT_FALSE(parseAccounts(c.Text, out, err)) << c.Text;
    EXPECT_NE(err.find(c.Why), std::string::npos) << c.Text << ": " << err;
  }
}

TEST(Accounts, EachCheckNamesItsField) {
  struct Case {
    std::function<void()> Check;
    std::string Want;
  } cases[] = {
      {[] { checkAccountName("ops.team-1@x_y"); }, kNoDie},
      {[] { checkAccountName(""); }, "Invalid name \"\": use 1 to 64 letters, digits, '.', '_', '-' or '@'"},
      {[] { checkAccountName("a:b"); }, "Invalid name \"a:b\": use 1 to 64 letters, digits, '.', '_', '-' or '@'"},
      {[] { checkAccountName(std::string(65, 'a')); }, "Invalid name \"" + std::string(65, 'a') + "\": use 1 to 64 letters, digits, '.', '_', '-' or '@'"},
      {[] { checkRole("viewer"); }, kNoDie},
      {[] { checkRole("Admin"); }, "Invalid role \"Admin\" (choose: admin, viewer)"},
      {[] { checkPassword("123456789"); }, "Password too short: use at least 10 characters"},
      {[] { checkPassword("1234567890"); }, kNoDie},
      {[] { checkPassword(std::string(1025, 'x')); }, "Password too long: use at most 1024 characters"},
  };
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(dieMessage(cases[i].Check), cases[i].Want) << i;
}

TEST(Accounts, TheLastAdminStays) {
  Accounts a = sample();
  EXPECT_EQ(dieMessage([&] { keepAnAdmin(a, "alice"); }),
            "alice is the last admin: give another account the admin role first");
  EXPECT_EQ(dieMessage([&] { keepAnAdmin(a, "bob@ops"); }), kNoDie);
  a.Users[1].Role = "admin";
  EXPECT_EQ(dieMessage([&] { keepAnAdmin(a, "alice"); }), kNoDie);
}

}  // namespace
