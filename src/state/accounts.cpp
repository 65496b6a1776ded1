#include "state/accounts.h"

#include "base/console.h"
#include "base/json.h"
#include "base/lastdecoded.h"
#include "base/paths.h"
#include "base/text.h"

namespace {

LastDecoded<Accounts> lastDecoded;

bool roleValid(const std::string& role) { return role == "admin" || role == "viewer"; }

bool nameValid(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// One entry's members; throws the JSON library's error for a member of the wrong type.
Account accountFrom(const nlohmann::json& j) {
  Account a;
  a.Name = j.at("name").get<std::string>();
  a.PasswordHash = j.at("password_hash").get<std::string>();
  a.Role = j.at("role").get<std::string>();
  a.TOTPSecret = j.value("totp_secret", "");
  a.TOTPUsedStep = j.value("totp_used_step", int64_t{-1});
  a.CreatedAt = j.value("created_at", int64_t{0});
  a.LastSignIn = j.value("last_sign_in", int64_t{0});
  a.Generation = j.value("generation", int64_t{1});
  return a;
}

APIToken tokenFrom(const nlohmann::json& j) {
  APIToken t;
  t.Name = j.at("name").get<std::string>();
  t.Digest = j.at("digest").get<std::string>();
  t.Role = j.at("role").get<std::string>();
  t.CreatedAt = j.value("created_at", int64_t{0});
  t.ExpiresAt = j.value("expires_at", int64_t{0});
  return t;
}

}  // namespace

std::string accountsFile() { return joinPath(dataDir, "awg_accounts.json"); }

std::string accountsJSON(const Accounts& a) {
  ojson users = ojson::array(), tokens = ojson::array();
  for (const Account& u : a.Users)
    users.push_back(ojson{{"name", u.Name},
                          {"password_hash", u.PasswordHash},
                          {"role", u.Role},
                          {"totp_secret", u.TOTPSecret},
                          {"totp_used_step", u.TOTPUsedStep},
                          {"created_at", u.CreatedAt},
                          {"last_sign_in", u.LastSignIn},
                          {"generation", u.Generation}});
  for (const APIToken& t : a.Tokens)
    tokens.push_back(ojson{{"name", t.Name},
                           {"digest", t.Digest},
                           {"role", t.Role},
                           {"created_at", t.CreatedAt},
                           {"expires_at", t.ExpiresAt}});
  return jsonText(ojson{{"accounts", users}, {"tokens", tokens}}, 2) + "\n";
}

bool parseAccounts(const std::string& text, Accounts& out, std::string& err) {
  out = Accounts{};
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    err = "not a JSON object";
    return false;
  }
  try {
    for (const auto& u : j.value("accounts", nlohmann::json::array())) out.Users.push_back(accountFrom(u));
    for (const auto& t : j.value("tokens", nlohmann::json::array())) out.Tokens.push_back(tokenFrom(t));
  } catch (const nlohmann::json::exception& e) {
    err = e.what();
    return false;
  }
  // A role the server does not know would otherwise read as no role at all.
  for (const Account& u : out.Users)
    if (!nameValid(u.Name) || !roleValid(u.Role)) {
      err = nameValid(u.Name) ? "account " + quote(u.Name) + " has the role " + quote(u.Role)
                              : "account name " + quote(u.Name) + " is not valid";
      return false;
    }
  for (const APIToken& t : out.Tokens)
    if (!roleValid(t.Role)) {
      err = "token " + quote(t.Name) + " has the role " + quote(t.Role);
      return false;
    }
  return true;
}

std::shared_ptr<const Accounts> loadAccountsShared() {
  std::string why;
  auto loaded = lastDecoded.load(accountsFile(), [&](const std::string& text) {
    auto a = std::make_shared<Accounts>();
    return parseAccounts(text, *a, why) ? a : nullptr;
  });
  if (loaded.Errnum == ENOENT) return std::make_shared<const Accounts>();
  if (!loaded.Err.empty()) die("Failed to read accounts: %s", loaded.Err.c_str());
  if (!loaded.Value) die("Accounts file %s is invalid: %s", accountsFile().c_str(), why.c_str());
  return loaded.Value;
}

Accounts loadAccounts() { return *loadAccountsShared(); }

void saveAccounts(const Accounts& a) {
  std::string err = mkdirAll(dataDir, 0755);
  if (err.empty()) err = writeFileAtomic(accountsFile(), accountsJSON(a), 0600, "accounts-");
  if (!err.empty()) die("Failed to update accounts: %s", err.c_str());
}

FileLock lockAccounts() {
  std::string err = mkdirAll(dataDir, 0755);
  if (!err.empty()) die("Failed to update accounts: %s", err.c_str());
  return lockFile(joinPath(dataDir, ".accounts.lock"));
}

void checkAccountName(const std::string& name) {
  if (!nameValid(name))
    die("Invalid name %s: use 1 to 64 letters, digits, '.', '_', '-' or '@'", quote(name).c_str());
}

void checkRole(const std::string& role) {
  if (!roleValid(role)) die("Invalid role %s (choose: admin, viewer)", quote(role).c_str());
}

void checkPassword(const std::string& pass) {
  if (pass.size() < kMinPassword)
    die("Password too short: use at least %d characters", static_cast<int>(kMinPassword));
  if (pass.size() > kMaxPassword)
    die("Password too long: use at most %d characters", static_cast<int>(kMaxPassword));
}

Account* findAccount(Accounts& a, const std::string& name) {
  for (Account& u : a.Users)
    if (u.Name == name) return &u;
  return nullptr;
}

const Account* findAccount(const Accounts& a, const std::string& name) {
  for (const Account& u : a.Users)
    if (u.Name == name) return &u;
  return nullptr;
}

APIToken* findToken(Accounts& a, const std::string& name) {
  for (APIToken& t : a.Tokens)
    if (t.Name == name) return &t;
  return nullptr;
}

void keepAnAdmin(const Accounts& a, const std::string& name) {
  for (const Account& u : a.Users)
    if (u.Role == "admin" && u.Name != name) return;
  die("%s is the last admin: give another account the admin role first", name.c_str());
}
