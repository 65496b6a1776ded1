// The JSON API: its routes, the reply writers, request body decoding and the client
// record as the API returns it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "ops/settingschange.h"
#include "state/config.h"
#include "state/registry.h"
#include "state/stats.h"
#include "web/router.h"

// Adds every API route, each wrapped in h.
void registerAPI(Router& r);

// Appends the client as the API returns it, compact JSON with its members in their fixed
// order. live and totals are nullptr when the interface reports no such peer or no totals
// are stored. lastSeen is the latest handshake ever seen, written as "last_seen" when not 0.
// ip6, the client's IPv6 address, is written as "ip6" after "ip" when not empty.
void appendClientJSON(std::string& out, const Client& c, const PeerStat* live,
                      const StatRecord* totals, int64_t lastSeen = 0,
                      const std::string& ip6 = "");

// The client's configuration file, as an attachment, and its QR image, each read without
// following a link, as the downloads serve them; dies when the file is missing.
void sendClientConfig(const Client& cl, Reply& rep);
void sendClientQR(const Client& cl, Reply& rep);

// One string member of a request body and where its value goes.
struct BodyField {
  const char* Name;
  std::string* Out;
};
// Reads the first JSON value of body. Member names match regardless of case, an exact match
// preferred; unknown members are ignored and null leaves a field empty. False when the value
// is neither an object nor null, or a matched member is neither a string nor null.
bool decodeBody(const std::string& body, const std::vector<BodyField>& fields);
// The change a POST /api/clients/{id}/settings body asks of a client of server c: a member
// left out is no change, null resets it. Dies with status 400 naming the member for a body
// that is no object, an unknown member, or a value of the wrong type or refused by its check.
SettingsChange decodeSettingsBody(const Config& c, const std::string& body);
// The "restart" flag of a sync body; false for a missing, empty or malformed body.
bool decodeSyncBody(const std::string& body);
