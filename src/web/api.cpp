#include "web/api.h"

#include <cerrno>
#include <climits>
#include <functional>
#include <optional>
#include <charconv>
#include <ctime>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "base/console.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "base/text.h"
#include "host/awg.h"
#include "host/deps.h"
#include "host/isolation.h"
#include "host/osdetect.h"
#include "ops/backup.h"
#include "ops/client.h"
#include "ops/clientset.h"
#include "ops/enforce.h"
#include "ops/operation.h"
#include "ops/restore.h"
#include "ops/sampler.h"
#include "ops/server.h"
#include "ops/serverset.h"
#include "state/clientsettings.h"
#include "state/config.h"
#include "state/history.h"
#include "state/limit.h"
#include "state/network6.h"
#include "state/settings.h"
#include "state/sharelinks.h"
#include "web/compress.h"
#include "web/monitoring.h"
#include "web/reply.h"
#include "web/webops.h"

namespace {

void member(std::string& out, const char* key, const std::string& value) {
  out += key;
  appendJSONString(out, value);
}

void member(std::string& out, const char* key, int64_t value) {
  out += key;
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

}  // namespace

namespace {

// The members of a client that the registry alone decides, which open its object.
void appendClientRecord(std::string& out, const Client& c, const std::string& ip6) {
  member(out, "{\"id\":", c.ID);
  member(out, ",\"name\":", c.Name);
  member(out, ",\"ip\":", c.IP);
  // Only on a server whose tunnel carries IPv6, so other servers' clients read as always.
  if (!ip6.empty()) member(out, ",\"ip6\":", ip6);
  member(out, ",\"public_key\":", c.PublicKey);
  member(out, ",\"is_enabled\":", c.IsEnabled);
  member(out, ",\"created_at\":", c.CreatedAt);
  member(out, ",\"comment\":", c.Comment);
  // Settings only when set, so a client without them reads as it always has.
  if (!c.AllowedIPs.empty()) member(out, ",\"allowed_ips\":", c.AllowedIPs);
  if (!c.DNS.empty()) member(out, ",\"dns\":", c.DNS);
  if (c.Keepalive != -1) member(out, ",\"keepalive\":", c.Keepalive);
  if (c.RateDown != 0) member(out, ",\"rate_down\":", c.RateDown);
  if (c.RateUp != 0) member(out, ",\"rate_up\":", c.RateUp);
  if (c.Reachable) out += ",\"reachable\":true";
  if (c.ThenRate != 0) member(out, ",\"then_rate\":", c.ThenRate);
}

// The rest of the client's object: what the sample says, and the limits, at now.
void appendClientLive(std::string& out, const Client& c, const PeerStat* live,
                      const StatRecord* totals, int64_t lastSeen, int64_t now, int64_t shares = 0) {
  out += live && live->Online(now) ? ",\"online\":true" : ",\"online\":false";
  member(out, ",\"endpoint\":", live ? live->Endpoint : std::string());
  member(out, ",\"latest_handshake\":", live ? live->LatestHandshake : 0);
  member(out, ",\"transfer_rx\":", live ? live->TransferRx : 0);
  member(out, ",\"transfer_tx\":", live ? live->TransferTx : 0);
  member(out, ",\"total_rx\":", totals ? totals->TotalRx : 0);
  member(out, ",\"total_tx\":", totals ? totals->TotalTx : 0);
  member(out, ",\"stats_since\":", totals ? totals->Since : 0);
  if (live && live->LatestHandshake > lastSeen) lastSeen = live->LatestHandshake;
  if (lastSeen > 0) member(out, ",\"last_seen\":", lastSeen);
  // Limits only when set, so a client without them reads as it always has.
  if (c.ExpiresAt != 0) member(out, ",\"expires_at\":", c.ExpiresAt);
  if (c.QuotaBytes != 0) {
    member(out, ",\"quota_bytes\":", c.QuotaBytes);
    member(out, ",\"quota_period\":", c.QuotaPeriod);
    member(out, ",\"quota_used\":", quotaUsed(c, totals, now));
  }
  if (!c.ThrottledBy.empty()) member(out, ",\"throttled_by\":", c.ThrottledBy);
  if (!c.DisabledBy.empty()) member(out, ",\"disabled_by\":", c.DisabledBy);
  // The client's active share links, only when it has any.
  if (shares > 0) member(out, ",\"shares\":", shares);
  out += '}';
}

}  // namespace

void appendClientJSON(std::string& out, const Client& c, const PeerStat* live,
                      const StatRecord* totals, int64_t lastSeen, const std::string& ip6) {
  appendClientRecord(out, c, ip6);
  appendClientLive(out, c, live, totals, lastSeen, nowUnix());
}

namespace {

// Member names match regardless of case under Unicode simple folding: ASCII letters regardless
// of case, and the Kelvin sign and the long s as the letters they fold to.
std::string foldName(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c == 0xE2 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x84 &&
        (unsigned char)s[i + 2] == 0xAA) {
      out += 'k';
      i += 2;
    } else if (c == 0xC5 && i + 1 < s.size() && (unsigned char)s[i + 1] == 0xBF) {
      out += 's';
      i += 1;
    } else {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  return out;
}

// The first JSON value of body; false when there is none.
bool firstValue(const std::string& body, ojson& out) {
  // What `stream >> out` reads, without linking the streams in: the parse is not strict, so
  // it stops after the first value, and a failure leaves out discarded.
  auto in = nlohmann::detail::input_adapter(body);
  nlohmann::detail::parser<ojson, decltype(in)> parser(std::move(in), nullptr, false);
  parser.parse(false, out);
  return !out.is_discarded();
}

// The members of obj that name field: the exact one alone when present, else every one
// that matches regardless of case, in document order.
std::vector<const ojson*> membersFor(const ojson& obj, const std::string& field) {
  std::vector<const ojson*> out;
  auto exact = obj.find(field);
  if (exact != obj.end()) {
    out.push_back(&*exact);
    return out;
  }
  std::string want = foldName(field);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (foldName(it.key()) == want) out.push_back(&it.value());
  return out;
}

}  // namespace

bool decodeBody(const std::string& body, const std::vector<BodyField>& fields) {
  ojson v;
  if (!firstValue(body, v)) return false;
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const BodyField& f : fields) {
    for (const ojson* m : membersFor(v, f.Name)) {
      if (m->is_null()) continue;
      if (!m->is_string()) return false;
      *f.Out = m->get<std::string>();
    }
  }
  return true;
}

namespace {

// A text member of a settings body: absent leaves it, null is the default, and a text is read
// by parse, which may also be given "default".
void textSetting(const ojson& body, const char* name, std::optional<std::string>& out,
                 const std::function<bool(const std::string&, std::string&, std::string&)>& parse) {
  for (const ojson* m : membersFor(body, name)) {
    if (m->is_null()) {
      out = "";
      continue;
    }
    if (!m->is_string()) die("%s must be a text, or null", name);
    std::string v = m->get<std::string>(), normal, err;
    if (lower(trim(v)) != "default" && !parse(v, normal, err)) die("%s", err.c_str());
    out = normal;
  }
}

// m as a whole number in int64 range, or -2 (which no setting takes) for anything else.
int64_t settingNumber(const ojson& m) {
  if (!m.is_number_integer()) return -2;
  if (m.is_number_unsigned() && m.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return -2;
  return m.get<int64_t>();
}

// A rate member: bits per second as a number or a text such as "10mbit"; null or 0 is none.
void rateSetting(const ojson& body, const char* name, std::optional<int64_t>& out) {
  for (const ojson* m : membersFor(body, name)) {
    std::string err;
    int64_t v = 0;
    if (m->is_string()) {
      if (!parseRate(m->get<std::string>(), v, err, name)) die("%s", err.c_str());
    } else if (!m->is_null()) {
      v = settingNumber(*m);
      if (!storedRateValid(v))
        die("%s must be from 1000 to 100000000000 bits per second, a rate such as \"10mbit\", 0 "
            "or null", name);
    }
    out = v;
  }
}

}  // namespace

SettingsChange decodeSettingsBody(const Config& c, const std::string& body) {
  ojson v;
  if (!firstValue(body, v) || !v.is_object()) die("invalid JSON body: expected an object");
  static const char* const known[] = {"allowed_ips", "dns", "keepalive", "rate_down", "rate_up",
                                      "reachable"};
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool found = false;
    for (const char* k : known) found = found || foldName(it.key()) == k;
    if (!found) die("unknown member %s", quote(it.key()).c_str());
  }
  SettingsChange ch;
  textSetting(v, "allowed_ips", ch.AllowedIPs,
              [&](const std::string& t, std::string& out, std::string& err) {
                return parseAllowedIPs(t, c, out, err);
              });
  textSetting(v, "dns", ch.DNS, parseClientDNS);
  for (const ojson* m : membersFor(v, "keepalive")) {
    int64_t n = m->is_null() ? -1 : settingNumber(*m);
    if (n != -1 && !storedKeepaliveValid(n))
      die("keepalive must be seconds from 0 (none) to 65535, or null");
    ch.Keepalive = n;
  }
  rateSetting(v, "rate_down", ch.RateDown);
  rateSetting(v, "rate_up", ch.RateUp);
  for (const ojson* m : membersFor(v, "reachable")) {
    if (!m->is_boolean() && !m->is_null()) die("reachable must be true, false or null");
    ch.Reachable = m->is_boolean() && m->get<bool>();
  }
  return ch;
}

bool decodeSyncBody(const std::string& body) {
  ojson v;
  if (!firstValue(body, v) || !v.is_object()) return false;
  bool restart = false;
  for (const ojson* m : membersFor(v, "restart"))
    if (m->is_boolean()) restart = m->get<bool>();
  return restart;
}

namespace {

using json = nlohmann::json;

// "awg_version" as a number (2) or its text ("2"); false for any other type.
bool decodeVersion(const std::string& body, std::string& out) {
  ojson v;
  if (!firstValue(body, v) || !v.is_object()) return true;  // decodeBody judged the body
  for (const ojson* m : membersFor(v, "awg_version")) {
    if (m->is_null()) continue;
    if (m->is_number_integer()) out = std::to_string(m->get<int64_t>());
    else if (m->is_string()) out = m->get<std::string>();
    else return false;
  }
  return true;
}

// "isolate" as a flag (true) or its text ("on", "off"); false for any other type.
bool decodeIsolate(const std::string& body, std::string& out) {
  ojson v;
  if (!firstValue(body, v) || !v.is_object()) return true;  // decodeBody judged the body
  for (const ojson* m : membersFor(v, "isolate")) {
    if (m->is_null()) continue;
    if (m->is_boolean()) out = m->get<bool>() ? "on" : "off";
    else if (m->is_string()) out = m->get<std::string>();
    else return false;
  }
  return true;
}

void handleSetupStatus(const Request&, Reply& rep) {
  State s = loadState();
  writeJSON(rep, 200,
            json{{"deps_installed", s.DepsInstalled},
                 {"deps_installed_at", s.InstalledAt},
                 {"server_initialized", serverInitialized()}});
}

void handleStatus(const Request&, Reply& rep) {
  if (!serverInitialized()) {
    writeJSON(rep, 200, json{{"initialized", false}});
    return;
  }
  Config c = loadConfig();
  bool up = awgIfaceUp(c.Interface);
  // Shared, not copied: every open page asks for the status as often as for the list.
  std::shared_ptr<const std::vector<Client>> shared = loadRegistryShared();
  const std::vector<Client>& list = *shared;
  int64_t active = 0;
  for (const Client& cl : list)
    if (cl.IsEnabled == "ACTIVE") active++;
  int64_t online = 0;
  // Held for the loop: a newer sample replaces this one as the shared one, and the loop over a
  // temporary's member would go on reading it after it was freed.
  std::shared_ptr<const LiveSample> sample = sampleShared(c.Interface);
  for (const auto& [key, p] : sample->Live)
    if (p.Online()) online++;
  json j{{"initialized", true},
                 {"interface", c.Interface},
                 {"network", c.Network},
                 {"port", c.Port},
                 {"public_ip", c.PublicIP},
                 {"public_key", c.ServerPub},
                 {"dns", c.DNS},
                 {"mtu", c.MTU},
                 {"awg_version", configVersion(c)},
                 {"interface_up", up},
                 {"total_clients", static_cast<int64_t>(list.size())},
                 {"active_clients", active},
                 {"online_clients", online}};
  if (configVersion(c) == 2) j["signature"] = c.Signature;
  if (!c.Network6.empty()) j["network6"] = c.Network6;
  if (isolated(c)) j["isolate"] = true;
  writeJSON(rep, 200, j);
}

// The opening members of each client of a registry, written once for every sample that
// shows that registry. Mu guards the members.
struct ClientRecords {
  std::mutex Mu;
  std::shared_ptr<const std::vector<Client>> Registry;
  std::string Network6;
  std::shared_ptr<const std::vector<std::string>> Records;
} clientRecords;

std::shared_ptr<const std::vector<std::string>> recordsOf(
    const std::shared_ptr<const std::vector<Client>>& list, const std::string& network6) {
  std::lock_guard<std::mutex> lock(clientRecords.Mu);
  if (clientRecords.Registry != list || clientRecords.Network6 != network6) {
    auto records = std::make_shared<std::vector<std::string>>();
    records->reserve(list->size());
    for (const Client& cl : *list)
      appendClientRecord(records->emplace_back(), cl, clientAddress6(network6, cl.IP));
    clientRecords.Registry = list;
    clientRecords.Network6 = network6;
    clientRecords.Records = std::move(records);
  }
  return clientRecords.Records;
}

// The list as GET /api/clients writes it, straight to text: it is the page's most frequent
// request.
std::string clientsJSON(const std::shared_ptr<const std::vector<Client>>& list,
                        const LiveSample& sample, const std::string& network6,
                        const ShareLinks& links) {
  std::shared_ptr<const std::vector<std::string>> records = recordsOf(list, network6);
  const std::map<std::string, PeerStat>& live = sample.Live;
  const std::map<std::string, StatRecord>& totals = sample.totals();
  std::map<std::string, int64_t> seen = lastSeen();
  int64_t now = nowUnix();
  // By ID and key: a link never marks a later client given a deleted one's ID.
  std::map<std::pair<int64_t, std::string>, int64_t> shares;
  for (const ShareLink& l : links.Links)
    if (shareActive(l, now)) shares[{l.ClientID, l.ClientKey}]++;
  std::string out = "[";
  out.reserve(list->size() * 420 + 3);
  for (size_t i = 0; i < list->size(); i++) {
    const Client& cl = (*list)[i];
    auto p = live.find(cl.PublicKey);
    auto t = totals.find(cl.PublicKey);
    auto s = seen.find(cl.PublicKey);
    if (i > 0) out += ',';
    out += (*records)[i];
    auto n = shares.find({cl.ID, cl.PublicKey});
    appendClientLive(out, cl, p == live.end() ? nullptr : &p->second,
                     t == totals.end() ? nullptr : &t->second, s == seen.end() ? 0 : s->second, now,
                     n == shares.end() ? 0 : n->second);
  }
  out += "]\n";
  return out;
}

void handleClients(const Request& req, Reply& rep) {
  Config c = loadConfig();
  makeStorage();
  std::shared_ptr<const std::vector<Client>> list = loadRegistryShared();
  std::shared_ptr<const LiveSample> sample = sampleShared(c.Interface);
  std::shared_ptr<const ShareLinks> links = shareLinksForMarks();
  // Every request that shared the sample and read the same registry gets the same text. The
  // page polls this list: a poll that names the text it holds gets a 304 with no body, and
  // one that takes gzip gets the list at about a sixth of its size.
  std::shared_ptr<const std::string> body, gzip;
  std::string tag;
  {
    std::lock_guard<std::mutex> lock(sample->BodyMu);
    if (sample->BodyRegistry != list || sample->BodyNetwork6 != c.Network6 ||
        sample->BodyShares != links) {
      sample->Body = std::make_shared<const std::string>(clientsJSON(list, *sample, c.Network6, *links));
      sample->BodyRegistry = list;
      sample->BodyShares = links;
      sample->BodyNetwork6 = c.Network6;
      sample->BodyTag = strongETag(*sample->Body);
      sample->BodyGzip = nullptr;
    }
    body = sample->Body;
    tag = sample->BodyTag;
    bool wantsGzip = acceptsGzip(req.header("accept-encoding")) &&
                     !etagMatches(req.header("if-none-match"), tag);
    // Level 6: a third of level 9's time for a body made anew at every sample, a few percent larger.
    if (wantsGzip && !sample->BodyGzip) sample->BodyGzip = std::make_shared<const std::string>(gzipText(*body, 6));
    gzip = sample->BodyGzip;
  }
  // Every connection's reply views these texts instead of holding a copy: at 10,000 clients
  // the list is 3.7 MB, 0.7 MB compressed, and the page polls it on every open tab.
  auto owner = std::make_shared<std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const std::string>>>(
      body, gzip);
  serveStatic(req, rep, {*body, gzip ? std::string_view(*gzip) : std::string_view(), tag,
                         "application/json; charset=utf-8", false, {}, owner});
}

// The trimmed "name" of a create or rename body; false, with the 400 reply written, when the
// body is not JSON or the name is blank.
bool nameFromBody(const Request& req, Reply& rep, std::string& name) {
  if (!decodeBody(req.Body, {{"name", &name}})) {
    writeErr(rep, 400, "invalid JSON body");
    return false;
  }
  name = trim(name);
  if (name.empty()) {
    writeErr(rep, 400, "client name required");
    return false;
  }
  return true;
}

void handleCreate(const Request& req, Reply& rep) {
  std::string name;
  if (!nameFromBody(req, rep, name)) return;
  runOperation(kCreateSteps, [&](const Prepared& p) {
    createClient(p.Cfg, {name});
    std::vector<Client> list = loadRegistry();
    std::string stored = sanitize(name);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->Name == stored) {
        std::string out;
        appendClientJSON(out, *it, nullptr, nullptr, 0, clientAddress6(p.Cfg.Network6, it->IP));
        writeJSONText(rep, 201, out + "\n");
        return;
      }
    }
    writeErr(rep, 500, "client created but not found in registry");
  });
}

// Routes 5 to 7: one client flow as an operation, then a fixed status.
void runClientFlow(void (*flow)(const Config&, const std::vector<std::string>&), const Request& req,
                   Reply& rep, const char* status) {
  runOperation(kClientSteps, [&](const Prepared& p) {
    flow(p.Cfg, {req.ID});
    writeJSON(rep, 200, json{{"status", status}});
  });
}

void handleDelete(const Request& req, Reply& rep) {
  runClientFlow(deleteClient, req, rep, "deleted");
}
void handleEnable(const Request& req, Reply& rep) {
  runClientFlow(enableClient, req, rep, "enabled");
}
void handleDisable(const Request& req, Reply& rep) {
  runClientFlow(disableClient, req, rep, "disabled");
}

void handleComment(const Request& req, Reply& rep) {
  std::string comment;
  if (!decodeBody(req.Body, {{"comment", &comment}})) {
    writeErr(rep, 400, "invalid JSON body");
    return;
  }
  runOperation(kCommentSteps, [&](const Prepared&) {
    int64_t id = parseID({req.ID});
    Client updated = setClientComment(id, trim(comment));
    writeJSON(rep, 200, json{{"comment", updated.Comment}, {"status", "updated"}});
  });
}

// The client as GET /api/clients shows it now.
void writeClient(Reply& rep, const Config& c, const Client& cl) {
  std::map<std::string, PeerStat> live;
  std::map<std::string, StatRecord> totals = sampleLive(c.Interface, {cl}, live);
  auto p = live.find(cl.PublicKey);
  auto t = totals.find(cl.PublicKey);
  std::string out;
  appendClientJSON(out, cl, p == live.end() ? nullptr : &p->second,
                   t == totals.end() ? nullptr : &t->second, 0, clientAddress6(c.Network6, cl.IP));
  writeJSONText(rep, 200, out + "\n");
}

// One integer member of a limits body: absent leaves it, null clears it (0), else a whole
// number from 1 to max. False when it is anything else.
bool limitMember(const ojson& body, const char* name, int64_t max, bool& set, int64_t& out) {
  for (const ojson* m : membersFor(body, name)) {
    set = true;
    if (m->is_null()) {
      out = 0;
      continue;
    }
    if (!m->is_number_integer()) return false;
    if (m->is_number_unsigned() ? m->get<uint64_t>() == 0 || m->get<uint64_t>() > static_cast<uint64_t>(max)
                                : m->get<int64_t>() < 1 || m->get<int64_t>() > max)
      return false;
    out = m->get<int64_t>();
  }
  return true;
}

// "then_rate" as bits per second (1000000), a rate text ("1mbit"), or null or "off" for none;
// false, with the message in err, for anything else.
bool thenRateMember(const ojson& body, LimitChange& ch, std::string& err) {
  for (const ojson* m : membersFor(body, "then_rate")) {
    ch.SetThenRate = true;
    ch.ThenRate = 0;
    if (m->is_null() || (m->is_string() && *m == "off")) continue;
    std::string text = m->is_number_integer() ? m->dump() : m->is_string() ? m->get<std::string>() : "";
    if (text.empty()) {
      err = "then_rate must be a rate such as \"1mbit\", bits per second, or null";
      return false;
    }
    if (!parseRate(text, ch.ThenRate, err, "then_rate")) return false;
  }
  return true;
}

void handleLimits(const Request& req, Reply& rep) {
  ojson body;
  if (!firstValue(req.Body, body) || !(body.is_object() || body.is_null())) {
    writeErr(rep, 400, "invalid JSON body");
    return;
  }
  if (body.is_null()) body = ojson::object();
  LimitChange ch;
  if (!limitMember(body, "expires_at", 253402300799, ch.SetExpiry, ch.ExpiresAt)) {
    writeErr(rep, 400, "expires_at must be a time in Unix seconds up to 9999-12-31, or null");
    return;
  }
  if (!limitMember(body, "quota_bytes", std::numeric_limits<int64_t>::max(), ch.SetQuota,
                   ch.QuotaBytes)) {
    writeErr(rep, 400, "quota_bytes must be a positive whole number of bytes, or null");
    return;
  }
  for (const ojson* m : membersFor(body, "quota_period")) {
    if (m->is_null()) continue;
    if (!m->is_string() || (*m != "total" && *m != "month")) {
      writeErr(rep, 400, "quota_period must be \"total\" or \"month\"");
      return;
    }
    ch.Period = m->get<std::string>();
  }
  std::string err;
  if (!thenRateMember(body, ch, err)) {
    writeErr(rep, 400, err);
    return;
  }
  if (ch.SetQuota && ch.QuotaBytes == 0) ch.Period.clear();  // a cleared quota has no period
  runOperation(kLimitSteps, [&](const Prepared& p) {
    writeClient(rep, p.Cfg, setClientLimits(p.Cfg, parseID({req.ID}), ch));
  });
}

void handleSettings(const Request& req, Reply& rep) {
  runOperation(kClientSetSteps, [&](const Prepared& p) {
    SettingsChange ch = decodeSettingsBody(p.Cfg, req.Body);
    writeClient(rep, p.Cfg, setClientSettings(p.Cfg, parseID({req.ID}), ch));
  });
}

void handleRename(const Request& req, Reply& rep) {
  std::string name;
  if (!nameFromBody(req, rep, name)) return;
  runOperation(kLimitSteps, [&](const Prepared& p) {
    writeClient(rep, p.Cfg, renameClient(p.Cfg, {req.ID, name}));
  });
}

void handleStatsReset(const Request& req, Reply& rep) {
  Config c = loadConfig();
  Client cl = clientByID(req.ID);
  std::map<std::string, PeerStat> live = peerStats(c.Interface);
  int64_t rx = 0, tx = 0;
  auto p = live.find(cl.PublicKey);
  if (p != live.end()) {
    rx = p->second.TransferRx;
    tx = p->second.TransferTx;
  }
  StatRecord r = resetStats(cl.PublicKey, rx, tx);
  // A delete that ran meanwhile must not find its client's totals back.
  dropDeletedStats({cl}, nullptr);
  writeJSON(rep, 200,
            json{{"stats_since", r.Since},
                 {"status", "reset"},
                 {"total_rx", r.TotalRx},
                 {"total_tx", r.TotalTx}});
}

// Routes 10 and 11: one of a client's files, read without following a link, so that a link
// planted in the client directory never serves a file from elsewhere.
struct ClientFile {
  const char* Ext;
  const char* What;  // in the error when the file cannot be served
  const char* Type;
  bool Attachment;
};
const ClientFile kConfigFile{".conf", "config file", "text/plain; charset=utf-8", true};
const ClientFile kQRImage{".png", "QR image", "image/png", false};

void sendFileOf(const ClientFile& f, const Client& cl, Reply& rep) {
  std::string data;
  int errnum = 0;
  std::string err = readFileNoFollow(joinPath(clientDir, cl.Name + f.Ext), data, &errnum);
  if (errnum == ELOOP) die("%s for %s: %s", f.What, cl.Name.c_str(), err.c_str());
  if (!err.empty()) die("%s for %s not found", f.What, cl.Name.c_str());
  rep.Status = 200;
  rep.setHeader("Content-Type", f.Type);
  if (f.Attachment)
    rep.setHeader("Content-Disposition", "attachment; filename=\"" + cl.Name + f.Ext + "\"");
  rep.Body = std::move(data);
}

}  // namespace

void sendClientConfig(const Client& cl, Reply& rep) { sendFileOf(kConfigFile, cl, rep); }
void sendClientQR(const Client& cl, Reply& rep) { sendFileOf(kQRImage, cl, rep); }

namespace {

void handleConfigDownload(const Request& req, Reply& rep) { sendClientConfig(clientByID(req.ID), rep); }
void handleQR(const Request& req, Reply& rep) { sendClientQR(clientByID(req.ID), rep); }

// Routes 12 to 14: one service command as an operation, then a fixed status.
void runServiceOp(void (*op)(const OSInfo&, const std::string&), Reply& rep, const char* status) {
  runOperation(kServiceSteps, [&](const Prepared& p) {
    op(p.OS, p.Cfg.Interface);
    writeJSON(rep, 200, json{{"status", status}});
  });
}

void handleServerStart(const Request&, Reply& rep) { runServiceOp(serviceStart, rep, "started"); }
void handleServerStop(const Request&, Reply& rep) { runServiceOp(serviceStop, rep, "stopped"); }
void handleServerRestart(const Request&, Reply& rep) {
  runServiceOp(serviceRestart, rep, "restarted");
}

void handleSync(const Request& req, Reply& rep) {
  bool restart = decodeSyncBody(req.Body);
  runOperation(kServiceSteps, [&](const Prepared& p) {
    syncConfigWeb(p.Cfg, p.OS, restart);
    writeJSON(rep, 200, json{{"restarted", restart}, {"status", "synced"}});
  });
}

void handleInstallDeps(const Request&, Reply& rep) {
  runOperation(kLocked, [&](const Prepared&) {
    installDeps();
    writeJSON(rep, 200, json{{"status", "installed"}});
  });
}

void handleInitServer(const Request& req, Reply& rep) {
  std::string iface, network, port, publicIP, dns, mtu, version, signature, network6, isolate;
  if (!decodeBody(req.Body, {{"interface", &iface},
                             {"network6", &network6},
                             {"network", &network},
                             {"port", &port},
                             {"public_ip", &publicIP},
                             {"dns", &dns},
                             {"mtu", &mtu},
                             {"signature", &signature}}) ||
      !decodeVersion(req.Body, version) || !decodeIsolate(req.Body, isolate)) {
    writeErr(rep, 400, "invalid JSON body");
    return;
  }
  // Checked inside the operation: a command-line init may have finished while this waited.
  runOperation(kLocked, [&](const Prepared&) {
    if (serverInitialized()) {
      writeErr(rep, 409, "server already initialized");
      return;
    }
    Config c =
        initServerWeb(iface, network, port, publicIP, dns, mtu, version, signature, network6,
                      isolate);
    writeJSON(rep, 200,
              json{{"interface", c.Interface}, {"public_key", c.ServerPub}, {"status", "initialized"}});
  });
}

void handleBackup(const Request&, Reply& rep) {
  runOperation(kBackupSteps, [&](const Prepared& p) {
    long long now = static_cast<long long>(std::time(nullptr));
    rep.Body = makeBackup(p.Cfg, now);
    rep.Status = 200;
    rep.setHeader("Content-Type", "application/gzip");
    rep.setHeader("Content-Disposition",
                  "attachment; filename=\"" + defaultBackupName(now) + "\"");
    // It holds every private key: no cache may keep a copy.
    rep.setHeader("Cache-Control", "no-store");
    rep.setHeader("X-Content-Type-Options", "nosniff");
  });
}

void handleRestore(const Request& req, Reply& rep) {
  runOperation(kRestoreSteps, [&](const Prepared& p) {
    if (serverInitialized()) {
      writeErr(rep, 409, "server already initialized");
      return;
    }
    VerifiedBackup b = verifyBackup(req.Body);
    RestoreResult r = restoreServer(b, p.OS, false);
    writeJSON(rep, 200,
              json{{"active_clients", r.Active},
                   {"clients", r.Clients},
                   {"endpoint", r.Endpoint},
                   {"interface", b.Cfg.Interface},
                   {"status", "restored"}});
  });
}

void handleServerSettings(const Request& req, Reply& rep) {
  ServerSettings s;
  if (!decodeBody(req.Body, {{"endpoint", &s.Endpoint},
                             {"port", &s.Port},
                             {"dns", &s.DNS},
                             {"mtu", &s.MTU},
                             {"ipv6", &s.IPv6},
                             {"signature", &s.Signature}}) ||
      !decodeVersion(req.Body, s.Awg) || !decodeIsolate(req.Body, s.Isolate)) {
    writeErr(rep, 400, "invalid JSON body");
    return;
  }
  runOperation(kServerSetSteps, [&](const Prepared& p) {
    SettingsResult r = applyServerSettings(p.Cfg, s, p.OS);
    writeJSON(rep, 200,
              json{{"restarted", r.Restarted}, {"rewritten", r.Rewritten}, {"status", "updated"}});
  });
}

}  // namespace

void registerAPI(Router& r) {
  r.handle("GET", "/api/setup-status", h(handleSetupStatus));
  r.handle("GET", "/api/status", h(handleStatus));
  r.handle("GET", "/api/clients", h(handleClients));
  r.handle("POST", "/api/clients", h(handleCreate));
  r.handle("DELETE", "/api/clients/{id}", h(handleDelete));
  r.handle("POST", "/api/clients/{id}/enable", h(handleEnable));
  r.handle("POST", "/api/clients/{id}/disable", h(handleDisable));
  r.handle("POST", "/api/clients/{id}/comment", h(handleComment));
  r.handle("POST", "/api/clients/{id}/stats/reset", h(handleStatsReset));
  r.handle("GET", "/api/clients/{id}/config", h(handleConfigDownload));
  r.handle("GET", "/api/clients/{id}/qr", h(handleQR));
  r.handle("POST", "/api/server/start", h(handleServerStart));
  r.handle("POST", "/api/server/stop", h(handleServerStop));
  r.handle("POST", "/api/server/restart", h(handleServerRestart));
  r.handle("POST", "/api/server/sync", h(handleSync));
  r.handle("POST", "/api/install-deps", h(handleInstallDeps));
  r.handle("POST", "/api/init-server", h(handleInitServer));
  registerMonitoring(r);
  r.handle("POST", "/api/clients/{id}/limits", h(handleLimits));
  r.handle("POST", "/api/clients/{id}/rename", h(handleRename));
  r.handle("GET", "/api/backup", h(handleBackup));
  r.handle("POST", "/api/restore", h(handleRestore));
  r.handle("POST", "/api/server/settings", h(handleServerSettings));
  r.handle("POST", "/api/clients/{id}/settings", h(handleSettings));
}
