#include "web/signin.h"

#include <gtest/gtest.h>

namespace {

TEST(SignIn, CookieAttributes) {
  struct Case {
    std::string Token;
    bool Secure;
    const char* Want;
  } cases[] = {
      {"ab12", true, "__Host-awg_session=ab12; Path=/; HttpOnly; SameSite=Strict; Secure; Max-Age=604800"},
      {"ab12", false, "awg_session=ab12; Path=/; HttpOnly; SameSite=Strict; Max-Age=604800"},
      {"", true, "__Host-awg_session=; Path=/; HttpOnly; SameSite=Strict; Secure; Max-Age=0"},
      {"", false, "awg_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(sessionCookie(c.Token, c.Secure), c.Want) << c.Token << c.Secure;
}

TEST(SignIn, CookieValueFindsTheWholeName) {
  struct Case {
    const char* Header;
    const char* Name;
    const char* Want;
  } cases[] = {
      {"awg_session=abc", "awg_session", "abc"},
      {"theme=dark; awg_session=abc; x=y", "awg_session", "abc"},
      {"xawg_session=abc", "awg_session", ""},
      {"awg_session_old=abc", "awg_session", ""},
      {"__Host-awg_session=abc", "awg_session", ""},
      {"__Host-awg_session=abc", "__Host-awg_session", "abc"},
      {"", "awg_session", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cookieValue(c.Header, c.Name), c.Want) << c.Header;
}

}  // namespace
