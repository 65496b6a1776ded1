#include "ops/clientset.h"

#include "base/console.h"
#include "base/paths.h"
#include "base/text.h"
#include "host/awg.h"
#include "ops/client.h"

namespace {

Client& findOrDie(std::vector<Client>& list, int64_t id) {
  Client* cl = findClient(list, id);
  if (cl == nullptr) die("Client with ID %lld not found", static_cast<long long>(id));
  return *cl;
}

long long idOf(const Client& c) { return static_cast<long long>(c.ID); }

}  // namespace

Client setClientSettings(const Config& c, int64_t id, const SettingsChange& change) {
  std::vector<Client> list = loadRegistry();
  std::vector<Client> after = list;
  Client& cl = findOrDie(after, id);
  const Client before = cl;
  applySettingsChange(cl, change);
  std::vector<std::string> lines = settingsDiff(c, before, cl);
  if (lines.empty()) {
    info("Client %lld (%s): nothing changed", idOf(cl), cl.Name.c_str());
    return cl;
  }
  requireClientFileValues(c, cl);
  // The files first: when they cannot be written the registry is still as it was. Once the
  // registry fails they are written back from the old record.
  std::string err = rewriteClient(c, cl);
  if (err.empty()) {
    err = storeRegistry(after);
    if (!err.empty()) err = "Failed to update registry: " + err;
  }
  if (!err.empty()) {
    std::string back = rewriteClient(c, before);
    if (!back.empty()) warn("Could not restore the files of client %lld: %s", idOf(cl), back.c_str());
    die("%s", err.c_str());
  }
  for (const std::string& line : lines)
    info("Client %lld (%s): %s", idOf(cl), cl.Name.c_str(), line.c_str());
  // The interface file's hooks, the ruleset's exceptions and the live classes follow.
  if (before.RateDown != cl.RateDown || before.RateUp != cl.RateUp ||
      before.Reachable != cl.Reachable)
    confRebuild(c, after);
  // These live in the client's own file: the device has them once it imports it again.
  if (change.AllowedIPs || change.DNS || change.Keepalive)
    info("Give the client its new %s/%s.conf or QR code", clientDir.c_str(), cl.Name.c_str());
  return cl;
}

void clientSetCommand(const Config& c, const std::vector<std::string>& args) {
  int64_t id = parseID(args);
  SettingsChange change = parseSettingsArgs(c, args, 1);
  if (!change.empty()) {
    setClientSettings(c, id, change);
    return;
  }
  Client cl = clientByID(args[0]);
  writeOutput(format("Client %lld (%s)\n", idOf(cl), cl.Name.c_str()) + settingsText(c, cl));
}
