// The `user` and `token` commands: the web server's accounts, their passwords, roles and
// second factor, and the API tokens scripts use.
#pragma once

#include <string>
#include <vector>

#include "state/accounts.h"

// user add NAME [--role admin|viewer] [--password-stdin] | passwd NAME [--password-stdin] |
// role NAME ROLE | del NAME | list | totp NAME [--off].
void userCommand(const std::vector<std::string>& args);
// token add NAME [--role admin|viewer] [--expires WHEN] | list | del NAME.
void tokenCommand(const std::vector<std::string>& args);

// The changes both the commands and the web routes make, each under the accounts' lock and
// each dying with the message of the rule it breaks. An empty role gives the first account
// admin and later ones viewer. They return the account as stored.
Account addAccount(const std::string& name, const std::string& role, const std::string& password);
// A role change raises the account's generation, which ends its sessions.
Account setAccountRole(const std::string& name, const std::string& role);
void deleteAccount(const std::string& name);

// The otpauth:// URI an authenticator app reads, for the account name and a base32 secret.
std::string otpauthURI(const std::string& name, const std::string& secret);
// A new API token's text, "awgc_" and 64 hex digits; and the digest stored for a token.
std::string newTokenText();
std::string tokenDigest(const std::string& token);
