// Time-based one-time codes as authenticator apps make them (RFC 6238 over HOTP, RFC 4226):
// HMAC-SHA1, 30-second steps, and the base32 text in which the apps take the secret.
#pragma once

#include <cstdint>
#include <string>

constexpr int64_t kOTPStep = 30;  // seconds per code

// RFC 4648 base32 without padding, as otpauth:// URIs carry it.
std::string base32Encode(const std::string& bytes);
// Accepts either letter case, padding and blanks; false on any other character.
bool base32Decode(const std::string& text, std::string& out);

// The code of secret for counter, digits long with leading zeros.
std::string hotpCode(const std::string& secret, uint64_t counter, int digits = 6);
// The step that code matches at time now, trying now's step and one on either side, or -1.
// A step at or before usedStep never matches, so that no code is accepted twice.
int64_t totpMatch(const std::string& secret, const std::string& code, int64_t now,
                  int64_t usedStep);
