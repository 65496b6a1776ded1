// Password hashes: Argon2id by libsodium, opened on first use like the other libraries, so
// only the commands and sign-ins that hash a password map it.
#pragma once

#include <cstdint>
#include <string>

// Argon2id with 3 passes over 64 MiB (RFC 9106's second recommended setting): about a tenth
// of a second per hash here, and at most kHashesAtOnce hashes run at one time, so guesses
// sent in parallel cannot take the server's memory.
constexpr uint64_t kHashPasses = 3;
constexpr size_t kHashMemory = 64u << 20;
constexpr int kHashesAtOnce = 2;

// The encoded hash ("$argon2id$v=19$m=65536,t=3,p=1$...") of pass with a fresh salt; dies with
// "Cannot load libsodium.so.23: ..." when the library is missing.
std::string hashPassword(const std::string& pass);
// True when pass is the password of hash; false for a wrong password and for a hash that is
// not one libsodium reads.
bool passwordMatches(const std::string& hash, const std::string& pass);
