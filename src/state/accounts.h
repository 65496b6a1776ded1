// The web server's accounts and API tokens, in dataDir/awg_accounts.json (0600, replaced
// atomically): who may sign in, with which role, and the rules every change must keep.
// Passwords are stored only as Argon2id hashes and tokens only as SHA-256 digests; the
// one-time-code secret must be read back to check a code, so it is kept as the file's mode
// keeps the clients' private keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"

struct Account {
  std::string Name;
  std::string PasswordHash;  // libsodium's encoded Argon2id hash
  std::string Role;          // "admin" or "viewer"
  std::string TOTPSecret;    // base32; empty: no second factor
  int64_t TOTPUsedStep = -1;  // the time step of the last code accepted; -1: none yet
  int64_t CreatedAt = 0;
  int64_t LastSignIn = 0;  // 0: never
  // Raised by every change of password or role; a session started under another value ends.
  int64_t Generation = 1;
};

struct APIToken {
  std::string Name;
  std::string Digest;  // SHA-256 of the token, lower-case hex
  std::string Role;
  int64_t CreatedAt = 0;
  int64_t ExpiresAt = 0;  // 0: never
};

struct Accounts {
  std::vector<Account> Users;
  std::vector<APIToken> Tokens;
  bool empty() const { return Users.empty() && Tokens.empty(); }
};

std::string accountsFile();  // dataDir/awg_accounts.json

// The file decoded; no file gives no accounts. Dies with "Failed to read accounts: %s" or
// "Accounts file %s is invalid: %s".
Accounts loadAccounts();
// The same, kept between calls while the file's stamp stays: for a check on every request.
std::shared_ptr<const Accounts> loadAccountsShared();
// Writes the file atomically with mode 0600; dies with "Failed to update accounts: %s".
void saveAccounts(const Accounts& a);
// The text saveAccounts writes, and its reading back (false with err saying why).
std::string accountsJSON(const Accounts& a);
bool parseAccounts(const std::string& text, Accounts& out, std::string& err);
// Serialises the changes of accounts between the web server and command-line runs.
FileLock lockAccounts();

// The checks shared by every command and route that takes these values; each dies naming it.
void checkAccountName(const std::string& name);
void checkRole(const std::string& role);
constexpr size_t kMinPassword = 10;
constexpr size_t kMaxPassword = 1024;
void checkPassword(const std::string& pass);

Account* findAccount(Accounts& a, const std::string& name);
const Account* findAccount(const Accounts& a, const std::string& name);
APIToken* findToken(Accounts& a, const std::string& name);
// Dies unless another admin than name remains after name is removed or demoted.
void keepAnAdmin(const Accounts& a, const std::string& name);
