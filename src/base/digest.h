// SHA-256 by Nettle, which is opened on first use: most commands hash nothing, and each of
// them starts faster without a library to map and relocate.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using Sha256 = std::array<uint8_t, 32>;

// The digest of data; dies with "Cannot load libnettle.so.8: <why>" when Nettle is missing.
Sha256 sha256(std::string_view data);
// Whether a and b are equal, in a time that does not depend on where they differ.
bool sameDigest(const Sha256& a, const Sha256& b);
// HMAC-SHA1 of msg under key, 20 bytes: the one-time codes of authenticator apps need SHA-1.
std::string hmacSha1(std::string_view key, std::string_view msg);
// The first n bytes of d in lower-case hex.
std::string digestHex(const Sha256& d, size_t n = 32);
