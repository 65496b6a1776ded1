// The client registry awg_clients.json and its storage directories.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mappedfile.h"

struct Client {
  int64_t ID = 0;
  std::string Name, IP, PublicKey, PrivateKey, PSKKey, IsEnabled;
  int64_t CreatedAt = 0;
  std::string Comment;
  // Limits (limit.h); each is left out of the file while 0 or empty.
  int64_t ExpiresAt = 0;    // Unix seconds; 0 means no expiry
  int64_t QuotaBytes = 0;   // received + sent; 0 means no quota
  std::string QuotaPeriod{};  // "total" or "month" while there is a quota
  std::string DisabledBy{};   // "expiry" or "quota" when enforcement disabled the client
  // Settings (clientsettings.h); each is left out of the file while at its default.
  std::string AllowedIPs{};  // normalised networks; empty: kDefaultAllowedIPs
  std::string DNS{};         // normalised addresses; empty: the server's DNS
  int64_t Keepalive = -1;    // seconds, 0 for none; -1: kDefaultKeepalive
  int64_t RateDown = 0, RateUp = 0;  // bits per second to and from the client; 0 means no limit
  bool Reachable = false;    // other clients may reach it while clients are kept apart
  int64_t ThenRate = 0;      // bits per second once the quota is used, instead of disabling; 0: disable
  std::string ThrottledBy{};  // "quota" while a used quota slows the client to ThenRate
  // Members this version does not know, as a newer one wrote them: an object in file order,
  // written back after the known ones; null when there are none.
  ojson Extra{};
  bool operator==(const Client&) const = default;
};

// Makes dataDir, clientDir and an empty registry ("[]", 0644) when missing.
void makeStorage();
// makeStorage, then validates the registry as loadRegistry does.
void initStorage();
// Dies with "Failed to read registry: %v" or "Registry JSON is invalid".
std::vector<Client> loadRegistry();
// The same, shared and never changed: for readers that only look, without a copy.
std::shared_ptr<const std::vector<Client>> loadRegistryShared();
// Decodes registry text strictly; false when it is not a JSON array of clients (null is empty).
bool parseRegistry(const std::string& text, std::vector<Client>& out);
// The two ways parseRegistry reads: by hand for the plain shape the registry is written in
// (false for any other text, valid or not), and with the JSON library for everything.
bool parsePlainRegistry(const std::string& text, std::vector<Client>& out);
// fault, when given, tells which client and member a refusal of parseRegistryJSON is for;
// it stays empty when the text is no JSON array of objects at all.
bool parseRegistryJSON(const std::string& text, std::vector<Client>& out,
                       std::string* fault = nullptr);
// One client as list shows it; the texts view what it was read from.
struct ClientRow {
  int64_t ID = 0;
  std::string_view Name, IP, IsEnabled;
  bool operator==(const ClientRow&) const = default;
};
// The registry read for a listing alone: the file mapped, and rows that view it, without the
// keys, limits and unknown members a Client holds. Text and Decoded hold what the rows view
// when the file could not be mapped, or its text was not of the plain shape.
struct RegistryRows {
  RegistryRows() = default;
  RegistryRows(const RegistryRows&) = delete;  // the rows view this one's texts
  RegistryRows& operator=(const RegistryRows&) = delete;
  MappedFile Map;
  std::string Text;
  std::vector<Client> Decoded;
  std::vector<ClientRow> Rows;
};
// Reads the registry into out; dies as loadRegistry does, on the same texts.
void readRegistryRows(RegistryRows& out);
// What render makes of the registry's rows, for a listing. Rows that view a mapped file see
// any change made to it in place while render runs; when the file changed meanwhile, it is
// read again whole and rendered once more, so the text never shows bytes the file did not
// hold at one moment. Dies as readRegistryRows does.
std::string registryListing(const std::function<std::string(const std::vector<ClientRow>&)>& render);
// The hand reader's rows: false when parsePlainRegistry is false for text.
bool parsePlainRows(std::string_view text, std::vector<ClientRow>& out);
// The rows of list, viewing its texts.
std::vector<ClientRow> clientRows(const std::vector<Client>& list);
// The exact registry text: two-space indent, comment omitted when empty, no final line feed.
std::string registryJSON(const std::vector<Client>& list);
// Atomic replace through dataDir/registry-<random>.tmp (0600); dies with "Failed to update registry: %v".
void saveRegistry(const std::vector<Client>& list);
// saveRegistry's write alone: the error text, empty on success.
std::string storeRegistry(const std::vector<Client>& list);
// One more than the highest ID, at least 1; dies with "No free client ID: ..." when the
// highest is the largest int64.
int64_t getNextID(const std::vector<Client>& list);
// Dies with "Invalid ID" for no argument, a non-number or a negative number.
int64_t parseID(const std::vector<std::string>& args);
// The first client with that ID, or nullptr.
Client* findClient(std::vector<Client>& list, int64_t id);
const Client* findClient(const std::vector<Client>& list, int64_t id);
// The IP of the client with the highest ID; empty for an empty list.
std::string getLastIP(const std::vector<Client>& list);
int64_t nowUnix();

// Parses id as parseID does and returns the first registry client with that ID; dies with
// "Client with ID %d not found".
Client clientByID(const std::string& id);
