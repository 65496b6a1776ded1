// The `user` and `token` commands: the web server's accounts, their passwords, roles and
// second factor, and the API tokens scripts use.
#pragma once

#include <string>
#include <vector>

// user add NAME [--role admin|viewer] [--password-stdin] | passwd NAME [--password-stdin] |
// role NAME ROLE | del NAME | list | totp NAME [--off].
void userCommand(const std::vector<std::string>& args);
// token add NAME [--role admin|viewer] [--expires WHEN] | list | del NAME.
void tokenCommand(const std::vector<std::string>& args);

// The otpauth:// URI an authenticator app reads, for the account name and a base32 secret.
std::string otpauthURI(const std::string& name, const std::string& secret);
// A new API token's text, "awgc_" and 64 hex digits; and the digest stored for a token.
std::string newTokenText();
std::string tokenDigest(const std::string& token);
