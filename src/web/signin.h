// Sign-in once accounts exist: who a request is (a session cookie, an API token, or the
// environment's user by Basic authentication, who is one more admin), and the routes that
// sign in and out. Without accounts none of this applies and Basic authentication works as
// it always has.
#pragma once

#include <string>

#include "state/accounts.h"
#include "web/auth.h"
#include "web/router.h"
#include "web/session.h"

struct SignIn {
  std::string EnvUser, EnvPass;  // both non-empty: Basic authentication as this admin too
  bool TLS = false;              // served over TLS: the cookie is Secure and __Host- named
  LoginThrottle* Throttle = nullptr;
  SessionTable Sessions;
};

// The cookie names: the __Host- one whenever the cookie is Secure, which browsers require of
// that prefix; the plain one over plain HTTP.
constexpr const char* kSecureCookie = "__Host-awg_session";
constexpr const char* kPlainCookie = "awg_session";

enum class Identity { Known, Anonymous, Refused };
// Known sets req.User and req.Role. Refused leaves the refusal in rep: 429 for an address
// locked out, 401 for a token or Basic credentials that are wrong. Anonymous: no credentials
// at all, or a session that has ended.
Identity identify(SignIn& s, const Accounts& a, Request& req, Reply& rep);

// Serves POST /api/login, POST /api/logout and GET /api/session; false for any other request.
// A sign-in sets req.User to the account, for the audit line, when such an account exists.
bool serveSignIn(SignIn& s, Request& req, Reply& rep);

// Whether the browser reaches this server over TLS (ours, or a proxy's that says so).
bool sessionSecure(const SignIn& s, const Request& req);
// The Set-Cookie value for token; an empty token clears the cookie.
std::string sessionCookie(const std::string& token, bool secure);
// The value of cookie name in a Cookie header; "" when absent.
std::string cookieValue(const std::string& header, const std::string& name);
