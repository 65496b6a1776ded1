#include "ops/accounts.h"

#include <functional>

#include "base/console.h"
#include "base/digest.h"
#include "base/otp.h"
#include "base/passhash.h"
#include "base/runner.h"
#include "base/text.h"
#include "base/util.h"
#include "state/accounts.h"
#include "state/limit.h"
#include "state/registry.h"

namespace {

using Args = std::vector<std::string>;

// The words of a subcommand: positional ones in order, and the options it allows, each with
// its value ("" for a flag).
struct Words {
  Args Plain;
  std::vector<std::pair<std::string, std::string>> Options;
  std::string option(const std::string& name) const {
    for (const auto& [n, v] : Options)
      if (n == name) return v;
    return "";
  }
  bool has(const std::string& name) const {
    for (const auto& o : Options)
      if (o.first == name) return true;
    return false;
  }
};

Words scanWords(const Args& args, size_t from, const std::vector<std::string>& valued,
                const std::vector<std::string>& flags, size_t plain) {
  Words w;
  for (size_t i = from; i < args.size(); i++) {
    const std::string& a = args[i];
    auto in = [&](const std::vector<std::string>& v) {
      for (const std::string& s : v)
        if (s == a) return true;
      return false;
    };
    if (in(valued)) {
      if (i + 1 >= args.size()) die("%s requires a value", a.c_str());
      w.Options.push_back({a, args[++i]});
    } else if (in(flags)) {
      w.Options.push_back({a, ""});
    } else if (hasPrefix(a, "-") || w.Plain.size() >= plain) {
      die("Unexpected argument: %s", quote(a).c_str());
    } else {
      w.Plain.push_back(a);
    }
  }
  if (w.Plain.size() < plain) die("Missing argument: see awg_corvane help");
  return w;
}

// Loads, changes and saves the accounts under their lock; never held while a prompt waits.
void changeAccounts(const std::function<void(Accounts&)>& fn) {
  FileLock lock = lockAccounts();
  Accounts a = loadAccounts();
  fn(a);
  saveAccounts(a);
}

Account& accountOrDie(Accounts& a, const std::string& name) {
  Account* u = findAccount(a, name);
  if (!u) die("No account named %s", quote(name).c_str());
  return *u;
}

// A new password, from one line of standard input or typed twice without echo.
std::string readNewPassword(bool fromStdin) {
  std::optional<std::string> pass =
      fromStdin ? promptLine("") : promptSecret("New password: ");
  if (!pass) die("No password given");
  checkPassword(*pass);
  if (!fromStdin) {
    std::optional<std::string> again = promptSecret("Repeat the password: ");
    if (!again || *again != *pass) die("The passwords do not match");
  }
  return *pass;
}

void userAdd(const Words& w) {
  const std::string& name = w.Plain[0];
  checkAccountName(name);
  std::string role = w.option("--role");
  if (!role.empty()) checkRole(role);
  // Asked only for a name that can be added, so no password is typed in vain.
  if (findAccount(loadAccounts(), name)) die("An account named %s exists already", quote(name).c_str());
  Account u = addAccount(name, role, readNewPassword(w.has("--password-stdin")));
  info("Account %s added with the role %s", name.c_str(), u.Role.c_str());
}

void userPasswd(const Words& w) {
  const std::string& name = w.Plain[0];
  { Accounts a = loadAccounts(); accountOrDie(a, name); }
  std::string hash = hashPassword(readNewPassword(w.has("--password-stdin")));
  changeAccounts([&](Accounts& a) {
    Account& u = accountOrDie(a, name);
    u.PasswordHash = hash;
    u.Generation++;
  });
  info("Password of %s changed; its sessions have ended", name.c_str());
}

void userRole(const Words& w) {
  Account u = setAccountRole(w.Plain[0], w.Plain[1]);
  info("Account %s has the role %s", u.Name.c_str(), u.Role.c_str());
}

void userDel(const Words& w) {
  deleteAccount(w.Plain[0]);
  info("Account %s deleted", w.Plain[0].c_str());
}

std::string whenOrNever(int64_t t) { return t == 0 ? "never" : formatTime(t); }

void userList() {
  Accounts a = loadAccounts();
  std::string out = format("%-24s  %-6s  %-9s  %-20s  %s\n", "NAME", "ROLE", "TWO-STEP", "CREATED",
                           "LAST SIGN-IN");
  for (const Account& u : a.Users)
    out += format("%-24s  %-6s  %-9s  %-20s  %s\n", u.Name.c_str(), u.Role.c_str(),
                  u.TOTPSecret.empty() ? "off" : "on", formatTime(u.CreatedAt).c_str(),
                  whenOrNever(u.LastSignIn).c_str());
  writeOutput(out);
}

void userTOTP(const Words& w) {
  const std::string& name = w.Plain[0];
  if (w.has("--off")) {
    changeAccounts([&](Accounts& a) {
      Account& u = accountOrDie(a, name);
      u.TOTPSecret.clear();
      u.TOTPUsedStep = -1;
    });
    info("Two-step sign-in is off for %s", name.c_str());
    return;
  }
  { Accounts a = loadAccounts(); accountOrDie(a, name); }
  std::string secret = base32Encode(randomBytes(20));
  std::string uri = otpauthURI(name, secret);
  writeOutput("Add this to an authenticator app (the secret is shown only now):\n" + uri + "\n");
  // The URI carries the secret, so it reaches qrencode on standard input, not in its arguments.
  RunOutput qr = outputWithInput(uri, "qrencode", {"-t", "ansiutf8", "-o", "-"});
  if (qr.Err) warn("qrencode failed: %s; enter the secret by hand", qr.Err.Text.c_str());
  else writeOutput(qr.Text + "\n");
  std::optional<std::string> code = promptLine("Code shown by the app: ");
  std::string raw;
  base32Decode(secret, raw);
  int64_t step = code ? totpMatch(raw, trim(*code), nowUnix(), -1) : -1;
  if (step < 0) die("That code does not match; two-step sign-in stays as it was for %s", name.c_str());
  changeAccounts([&](Accounts& a) {
    Account& u = accountOrDie(a, name);
    u.TOTPSecret = secret;
    u.TOTPUsedStep = step;  // the code just typed is spent
  });
  info("Two-step sign-in is on for %s", name.c_str());
}

void tokenAdd(const Words& w) {
  const std::string& name = w.Plain[0];
  checkAccountName(name);
  std::string role = w.option("--role");
  if (role.empty()) role = "viewer";
  checkRole(role);
  int64_t now = nowUnix(), expires = 0;
  if (w.has("--expires")) {
    std::string err;
    if (!parseWhen(w.option("--expires"), now, expires, err)) die("Invalid expiry: %s", err.c_str());
    if (expires <= now) die("Invalid expiry: %s is in the past", w.option("--expires").c_str());
  }
  std::string token = newTokenText();
  changeAccounts([&](Accounts& a) {
    if (findToken(a, name)) die("A token named %s exists already", quote(name).c_str());
    a.Tokens.push_back({name, tokenDigest(token), role, now, expires});
  });
  writeOutput(token + "\n");
  info("Token %s added with the role %s; it is shown only now", name.c_str(), role.c_str());
}

void tokenList() {
  Accounts a = loadAccounts();
  std::string out = format("%-24s  %-6s  %-20s  %s\n", "NAME", "ROLE", "CREATED", "EXPIRES");
  for (const APIToken& t : a.Tokens)
    out += format("%-24s  %-6s  %-20s  %s\n", t.Name.c_str(), t.Role.c_str(),
                  formatTime(t.CreatedAt).c_str(), whenOrNever(t.ExpiresAt).c_str());
  writeOutput(out);
}

void tokenDel(const Words& w) {
  const std::string& name = w.Plain[0];
  changeAccounts([&](Accounts& a) {
    if (!findToken(a, name)) die("No token named %s", quote(name).c_str());
    std::erase_if(a.Tokens, [&](const APIToken& t) { return t.Name == name; });
  });
  info("Token %s deleted", name.c_str());
}

// Percent-encodes all but the unreserved characters of RFC 3986.
std::string uriEscape(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

Account addAccount(const std::string& name, const std::string& role, const std::string& password) {
  checkAccountName(name);
  if (!role.empty()) checkRole(role);
  checkPassword(password);
  Account u;
  u.Name = name;
  u.PasswordHash = hashPassword(password);
  u.Role = role;
  u.CreatedAt = nowUnix();
  changeAccounts([&](Accounts& a) {
    if (findAccount(a, name)) die("An account named %s exists already", quote(name).c_str());
    // The first account administers; later ones see only, unless told otherwise.
    if (u.Role.empty()) u.Role = a.Users.empty() ? "admin" : "viewer";
    a.Users.push_back(u);
  });
  return u;
}

Account setAccountRole(const std::string& name, const std::string& role) {
  checkRole(role);
  Account out;
  changeAccounts([&](Accounts& a) {
    Account& u = accountOrDie(a, name);
    if (u.Role != role) {
      if (role != "admin") keepAnAdmin(a, name);
      u.Role = role;
      u.Generation++;
    }
    out = u;
  });
  return out;
}

void deleteAccount(const std::string& name) {
  changeAccounts([&](Accounts& a) {
    Account& u = accountOrDie(a, name);
    if (u.Role == "admin") keepAnAdmin(a, name);
    std::erase_if(a.Users, [&](const Account& x) { return x.Name == name; });
  });
}

std::string otpauthURI(const std::string& name, const std::string& secret) {
  const std::string issuer = "AmneziaWG Corvane";
  return "otpauth://totp/" + uriEscape(issuer) + ":" + uriEscape(name) + "?secret=" + secret +
         "&issuer=" + uriEscape(issuer) + "&algorithm=SHA1&digits=6&period=30";
}

std::string newTokenText() {
  std::string raw = randomBytes(32);
  Sha256 bytes{};
  std::copy(raw.begin(), raw.end(), bytes.begin());
  return "awgc_" + digestHex(bytes);
}

std::string tokenDigest(const std::string& token) { return digestHex(sha256(token)); }

void userCommand(const Args& args) {
  std::string sub = args.empty() ? "" : args[0];
  if (sub == "add") return userAdd(scanWords(args, 1, {"--role"}, {"--password-stdin"}, 1));
  if (sub == "passwd") return userPasswd(scanWords(args, 1, {}, {"--password-stdin"}, 1));
  if (sub == "role") return userRole(scanWords(args, 1, {}, {}, 2));
  if (sub == "del") return userDel(scanWords(args, 1, {}, {}, 1));
  if (sub == "list") return (void)scanWords(args, 1, {}, {}, 0), userList();
  if (sub == "totp") return userTOTP(scanWords(args, 1, {}, {"--off"}, 1));
  die("Unknown user command %s (choose: add, passwd, role, del, list, totp)", quote(sub).c_str());
}

void tokenCommand(const Args& args) {
  std::string sub = args.empty() ? "" : args[0];
  if (sub == "add") return tokenAdd(scanWords(args, 1, {"--role", "--expires"}, {}, 1));
  if (sub == "list") return (void)scanWords(args, 1, {}, {}, 0), tokenList();
  if (sub == "del") return tokenDel(scanWords(args, 1, {}, {}, 1));
  die("Unknown token command %s (choose: add, list, del)", quote(sub).c_str());
}
