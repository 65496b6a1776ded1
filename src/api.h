// The JSON API: its routes, the reply writers, request body decoding and the client
// record as the API returns it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json.h"
#include "registry.h"
#include "router.h"
#include "stats.h"

// Adds every API route, each wrapped in h.
void registerAPI(Router& r);

// Runs fn; any failure becomes {"error": message} with the status die() gave (400 unless
// said otherwise).
Handler h(Handler fn);
// Compact JSON plus a line feed, "application/json; charset=utf-8". A json object has its
// members sorted; an ojson keeps its member order.
void writeJSON(Reply& rep, int status, const nlohmann::json& v);
void writeJSON(Reply& rep, int status, const ojson& v);
// text is JSON already, with its closing line feed.
void writeJSONText(Reply& rep, int status, std::string text);
void writeErr(Reply& rep, int status, const std::string& msg);

// True when the server configuration file exists.
bool serverInitialized();
// Parses id as parseID does and returns the first registry client with that ID; dies with
// "Client with ID %d not found".
Client clientByID(const std::string& id);

// Appends the client as the API returns it, compact JSON with its members in their fixed
// order. live and totals are nullptr when the interface reports no such peer or no totals
// are stored. lastSeen is the latest handshake ever seen, written as "last_seen" when not 0.
void appendClientJSON(std::string& out, const Client& c, const PeerStat* live,
                      const StatRecord* totals, int64_t lastSeen = 0);

// Reads the live peers of iface into live and folds them into the stored totals, returning
// those (sampleInterface). before is the registry as loaded before the peers were read: a client
// missing from the registry afterwards was deleted meanwhile, by this server or on the command
// line, and the totals this sample may have brought back for it are dropped again.
std::map<std::string, StatRecord> sampleLive(const std::string& iface,
                                             const std::vector<Client>& before,
                                             std::map<std::string, PeerStat>& live);
// Drops the totals of those keys of before that are gone from the registry now.
// The registry as loaded before; nothing to do when it is still the registry loaded now.
void dropDeletedStats(const std::shared_ptr<const std::vector<Client>>& before,
                      std::map<std::string, StatRecord>* totals);
void dropDeletedStats(const std::vector<Client>& before, std::map<std::string, StatRecord>* totals);

// One string member of a request body and where its value goes.
struct BodyField {
  const char* Name;
  std::string* Out;
};
// Reads the first JSON value of body. Member names match regardless of case, an exact match
// preferred; unknown members are ignored and null leaves a field empty. False when the value
// is neither an object nor null, or a matched member is neither a string nor null.
bool decodeBody(const std::string& body, const std::vector<BodyField>& fields);
// The "restart" flag of a sync body; false for a missing, empty or malformed body.
bool decodeSyncBody(const std::string& body);
