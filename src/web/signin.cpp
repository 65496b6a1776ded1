#include "web/signin.h"

#include <strings.h>

#include "base/console.h"
#include "base/otp.h"
#include "base/passhash.h"
#include "base/text.h"
#include "base/util.h"
#include "ops/accounts.h"
#include "state/registry.h"
#include "web/api.h"
#include "web/reply.h"

namespace {

std::string sessionToken(const SignIn& s, const Request& req) {
  std::string cookies = req.header("cookie");
  std::string token = cookieValue(cookies, kSecureCookie);
  if (token.empty() && !s.TLS) token = cookieValue(cookies, kPlainCookie);
  return token;
}

// True, with the 429 reply written, while any of keys is locked out.
bool lockedOut(SignIn& s, const std::vector<ThrottleKey>& keys, Reply& rep) {
  int64_t wait = s.Throttle ? s.Throttle->lockedFor(keys, LoginThrottle::Clock::now()) : 0;
  if (wait == 0) return false;
  rep = Reply{};
  writeErr(rep, 429, "too many failed logins; try again later");
  rep.setHeader("Retry-After", std::to_string(wait));
  return true;
}

bool hasScheme(const std::string& header, const char* scheme) {
  size_t n = std::strlen(scheme);
  return header.size() > n && strncasecmp(header.c_str(), scheme, n) == 0 && header[n] == ' ';
}

bool envUserOn(const SignIn& s) { return !s.EnvUser.empty() && !s.EnvPass.empty(); }

// The environment's user signs in through the form as well, unless an account has its name.
bool isEnvUser(const SignIn& s, const Accounts& a, const std::string& name) {
  return envUserOn(s) && name == s.EnvUser && !findAccount(a, name);
}

// Refuses with 401 and counts a wrong guess against the address.
Identity wrongCredentials(SignIn& s, const Request& req, Reply& rep, const char* msg) {
  if (s.Throttle && s.Throttle->failed(loginKeys(req.Peer), LoginThrottle::Clock::now()))
    warn("authentication failed from %s", req.Peer.c_str());
  rep = Reply{};
  writeErr(rep, 401, msg);
  return Identity::Refused;
}

Identity byToken(SignIn& s, const Accounts& a, Request& req, Reply& rep) {
  std::string digest = tokenDigest(trim(req.header("authorization").substr(7)));
  const APIToken* found = nullptr;
  // Every digest is compared whole, so the time does not tell how close a guess came.
  for (const APIToken& t : a.Tokens) {
    unsigned char diff = t.Digest.size() == digest.size() ? 0 : 1;
    for (size_t i = 0; i < digest.size() && i < t.Digest.size(); i++) diff |= t.Digest[i] ^ digest[i];
    if (diff == 0) found = &t;
  }
  if (!found) return wrongCredentials(s, req, rep, "invalid token");
  if (found->ExpiresAt != 0 && found->ExpiresAt <= nowUnix()) {
    rep = Reply{};
    writeErr(rep, 401, "token expired");
    return Identity::Refused;
  }
  req.User = found->Name;
  req.Role = found->Role;
  return Identity::Known;
}

Identity byBasic(SignIn& s, Request& req, Reply& rep) {
  std::string user, pass;
  bool ok = parseBasicAuth(req.header("authorization"), user, pass);
  if (!ok || !envUserOn(s) || !credentialsMatch(user, pass, s.EnvUser, s.EnvPass))
    return wrongCredentials(s, req, rep, "wrong user name or password");
  req.User = user;
  req.Role = "admin";
  return Identity::Known;
}

Identity bySession(SignIn& s, const Accounts& a, Request& req) {
  std::string token = sessionToken(s, req);
  if (token.empty()) return Identity::Anonymous;
  std::string name = s.Sessions.nameOf(token);
  const Account* u = findAccount(a, name);
  if (!u && !isEnvUser(s, a, name)) return Identity::Anonymous;
  if (!s.Sessions.use(token, u ? u->Generation : 0, SessionTable::Clock::now()))
    return Identity::Anonymous;
  req.User = name;
  req.Role = u ? u->Role : "admin";
  return Identity::Known;
}

// A hash to check a password against when no account has the name, so that a sign-in for an
// unknown name takes as long as one for a known name.
const std::string& decoyHash() {
  static const std::string hash = hashPassword(randomBytes(16));
  return hash;
}

void refuseSignIn(SignIn& s, const std::vector<ThrottleKey>& keys, Reply& rep, const char* msg) {
  if (s.Throttle) s.Throttle->failed(keys, LoginThrottle::Clock::now());
  writeErr(rep, 401, msg);
}

// The second step of a sign-in whose password was right, under the accounts' lock so that two
// sign-ins with one code cannot both pass: the code, then the account's sign-in time. False
// with the reply written when the sign-in fails.
bool finishSignIn(SignIn& s, const std::vector<ThrottleKey>& keys, const std::string& name,
                  const std::string& code, Account& out, Reply& rep) {
  FileLock lock = lockAccounts();
  Accounts a = loadAccounts();
  Account* u = findAccount(a, name);
  if (!u) {
    refuseSignIn(s, keys, rep, "wrong name or password");
    return false;
  }
  if (!u->TOTPSecret.empty()) {
    std::string secret;
    base32Decode(u->TOTPSecret, secret);
    int64_t step = totpMatch(secret, code, nowUnix(), u->TOTPUsedStep);
    if (step < 0) {
      refuseSignIn(s, keys, rep, "wrong or already used code");
      return false;
    }
    u->TOTPUsedStep = step;
  }
  u->LastSignIn = nowUnix();
  saveAccounts(a);
  out = *u;
  return true;
}

void startSession(SignIn& s, const Request& req, Reply& rep, const std::string& name,
                  int64_t generation, const std::string& role) {
  std::string token = s.Sessions.start(name, generation, SessionTable::Clock::now());
  writeJSON(rep, 200, nlohmann::json{{"name", name}, {"role", role}});
  rep.setHeader("Set-Cookie", sessionCookie(token, sessionSecure(s, req)));
}

void envLogin(SignIn& s, Request& req, Reply& rep, const std::string& password) {
  req.User = s.EnvUser;
  std::vector<ThrottleKey> keys = loginKeys(req.Peer);
  if (lockedOut(s, keys, rep)) return;
  if (!credentialsMatch(s.EnvUser, password, s.EnvUser, s.EnvPass))
    return refuseSignIn(s, keys, rep, "wrong name or password");
  startSession(s, req, rep, s.EnvUser, 0, "admin");
}

void login(SignIn& s, Request& req, Reply& rep) {
  std::string name, password, code;
  if (!decodeBody(req.Body, {{"name", &name}, {"password", &password}, {"code", &code}})) {
    writeErr(rep, 400, "invalid JSON body");
    return;
  }
  name = trim(name);
  Accounts a = loadAccounts();
  if (isEnvUser(s, a, name)) return envLogin(s, req, rep, password);
  const Account* u = findAccount(a, name);
  // Only a name that exists goes into the audit line: one typed by mistake may be a password.
  if (u) req.User = name;
  std::vector<ThrottleKey> keys = loginKeys(req.Peer);
  if (u) keys.push_back(accountKey(name));
  if (lockedOut(s, keys, rep)) return;
  bool right = passwordMatches(u ? u->PasswordHash : decoyHash(), password) && u;
  if (!right) return refuseSignIn(s, keys, rep, "wrong name or password");
  if (!u->TOTPSecret.empty() && trim(code).empty()) {
    writeJSON(rep, 401, nlohmann::json{{"code_required", true}, {"error", "code required"}});
    return;
  }
  Account signedIn;
  if (!finishSignIn(s, keys, name, trim(code), signedIn, rep)) return;
  startSession(s, req, rep, name, signedIn.Generation, signedIn.Role);
}

void logout(SignIn& s, const Request& req, Reply& rep) {
  std::string token = sessionToken(s, req);
  if (!token.empty()) s.Sessions.end(token);
  writeJSON(rep, 200, nlohmann::json{{"status", "signed out"}});
  rep.setHeader("Set-Cookie", sessionCookie("", sessionSecure(s, req)));
}

}  // namespace

bool sessionSecure(const SignIn& s, const Request& req) {
  // Behind a TLS proxy the browser speaks HTTPS; trusting the header only ever makes the
  // cookie stricter.
  return s.TLS || lower(trim(req.header("x-forwarded-proto"))) == "https";
}

std::string cookieValue(const std::string& header, const std::string& name) {
  for (const std::string& part : split(header, ';')) {
    std::string p = trim(part);
    if (p.size() > name.size() && p.compare(0, name.size(), name) == 0 && p[name.size()] == '=')
      return p.substr(name.size() + 1);
  }
  return "";
}

std::string sessionCookie(const std::string& token, bool secure) {
  std::string c = std::string(secure ? kSecureCookie : kPlainCookie) + "=" + token +
                  "; Path=/; HttpOnly; SameSite=Strict";
  if (secure) c += "; Secure";
  auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(SessionTable::kLifetime);
  c += token.empty() ? "; Max-Age=0" : "; Max-Age=" + std::to_string(lifetime.count());
  return c;
}

Identity identify(SignIn& s, const Accounts& a, Request& req, Reply& rep) {
  if (!req.hasHeader("authorization")) return bySession(s, a, req);
  if (lockedOut(s, loginKeys(req.Peer), rep)) return Identity::Refused;
  std::string header = req.header("authorization");
  if (hasScheme(header, "bearer")) return byToken(s, a, req, rep);
  return byBasic(s, req, rep);
}

bool serveSignIn(SignIn& s, Request& req, Reply& rep) {
  std::string path = cleanPath(req.Path);
  bool session = (req.Method == "GET" || req.Method == "HEAD") && path == "/api/session";
  bool post = req.Method == "POST" && (path == "/api/login" || path == "/api/logout");
  if (!session && !post) return false;
  // login sets the audit line's user, so it needs the request itself, not h's copy of it.
  Request& r = req;
  h([&](const Request&, Reply& out) {
    if (session) {
      bool accounts = !loadAccountsShared()->Users.empty();
      writeJSON(out, 200, nlohmann::json{{"accounts", accounts},
                                         {"name", r.User},
                                         {"role", r.Role.empty() ? "admin" : r.Role}});
    } else if (path == "/api/login") {
      login(s, r, out);
    } else {
      logout(s, r, out);
    }
  })(req, rep);
  return true;
}
