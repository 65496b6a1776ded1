#include "state/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/files.h"
#include "base/json.h"
#include "base/lastdecoded.h"
#include "base/plainjson.h"
#include "base/paths.h"
#include "base/text.h"
#include "state/clientsettings.h"

namespace {

// The registry may have been edited by hand: bytes that are not UTF-8 become U+FFFD,
// so such a file still reads instead of failing as a whole. Valid bytes are copied a run at a
// time, as the web API reads the registry on every request.
std::string validUTF8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the valid bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n > 0) {
      i += n;
    } else {
      out.append(s, run, i - run);
      out += "\xEF\xBF\xBD";
      run = ++i;
    }
  }
  out.append(s, run, s.size() - run);
  return out;
}

// The members a client has, in the order they are written.
enum Field {
  kID, kName, kIP, kPublicKey, kPrivateKey, kPSKKey, kIsEnabled, kCreatedAt, kComment,
  kExpiresAt, kQuotaBytes, kQuotaPeriod, kDisabledBy, kAllowedIPs, kDNS, kKeepalive, kRateDown,
  kRateUp, kReachable, kThenRate, kThrottledBy, kNone
};

constexpr std::string_view kFieldNames[] = {
    "id",          "name",         "ip",          "public_key", "private_key", "psk_key",
    "is_enabled",  "created_at",   "comment",     "expires_at", "quota_bytes", "quota_period",
    "disabled_by", "allowed_ips",  "dns",         "keepalive",  "rate_down",   "rate_up",
    "reachable",   "then_rate",    "throttled_by"};
static_assert(std::size(kFieldNames) == kNone);

Field fieldOf(std::string_view k) {
  // Names of one length mostly differ in their first letter, checked before the bytes.
  for (int f = kID; f < kNone; f++)
    if (k.size() == kFieldNames[f].size() && k[0] == kFieldNames[f][0] && k == kFieldNames[f])
      return static_cast<Field>(f);
  return kNone;
}

bool numberField(Field f) {
  return f == kID || f == kCreatedAt || f == kExpiresAt || f == kQuotaBytes || f == kKeepalive ||
         f == kRateDown || f == kRateUp || f == kThenRate;
}

// What null, or no member, leaves a number member at.
int64_t numberDefault(Field f) { return f == kKeepalive ? -1 : 0; }

// Whether a setting's stored value is one its parser could have given: the interface file
// and the client files are written from them. Other members take any value of their type.
bool storedValueValid(Field f, int64_t n, std::string_view text) {
  if (f < kAllowedIPs) return true;  // checked for every member of every client: first the cheap case
  std::string normal, err;
  switch (f) {
    case kKeepalive: return storedKeepaliveValid(n);
    case kRateDown:
    case kRateUp:
    case kThenRate: return storedRateValid(n);
    case kAllowedIPs: return text.empty() || parseNetworkList(std::string(text), normal, err);
    case kDNS: return text.empty() || parseClientDNS(std::string(text), normal, err);
    default: return true;
  }
}

// Where member f of c is kept; nullptr when it is not a number member, or not a text one.
int64_t* numberMember(Client& c, Field f) {
  return f == kID           ? &c.ID
         : f == kCreatedAt  ? &c.CreatedAt
         : f == kExpiresAt  ? &c.ExpiresAt
         : f == kQuotaBytes ? &c.QuotaBytes
         : f == kKeepalive  ? &c.Keepalive
         : f == kRateDown   ? &c.RateDown
         : f == kRateUp     ? &c.RateUp
         : f == kThenRate   ? &c.ThenRate
                            : nullptr;
}
std::string* textMember(Client& c, Field f) {
  return f == kName          ? &c.Name
         : f == kIP          ? &c.IP
         : f == kPublicKey   ? &c.PublicKey
         : f == kPrivateKey  ? &c.PrivateKey
         : f == kPSKKey      ? &c.PSKKey
         : f == kIsEnabled   ? &c.IsEnabled
         : f == kComment     ? &c.Comment
         : f == kQuotaPeriod ? &c.QuotaPeriod
         : f == kDisabledBy  ? &c.DisabledBy
         : f == kAllowedIPs  ? &c.AllowedIPs
         : f == kDNS         ? &c.DNS
         : f == kThrottledBy ? &c.ThrottledBy
                             : nullptr;
}
bool* boolMember(Client& c, Field f) { return f == kReachable ? &c.Reachable : nullptr; }

// Decodes the registry straight from the parser's events into Clients, without building a
// JSON tree first: the web API reads the registry twice on every request. The rules are
// those of a tree read member by member: a member given twice counts with its last value,
// null or absence leaves a field at its default, the texts must be strings, the integers
// whole numbers in int64 range and the flags true or false, and a setting must hold a value
// its parser gives; other keys may hold anything, and are kept in Extra.
class RegistryDecoder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<Client> List;
  // Which client and member stopped the decoding; empty when none did.
  std::string Fault;

  bool null() override { return extra() ? add(nullptr) : value(Kind::Null); }
  bool boolean(bool v) override {
    if (extra()) return add(v);
    bool_ = v;
    return value(Kind::Bool);
  }
  bool number_integer(number_integer_t v) override {
    if (extra()) return add(v);
    int_ = v;
    return value(Kind::Int);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (extra()) return add(v);
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return value(Kind::Other);
    int_ = static_cast<int64_t>(v);
    return value(Kind::Int);
  }
  bool number_float(number_float_t v, const string_t&) override {
    return extra() ? add(v) : value(Kind::Other);
  }
  bool string(string_t& v) override {
    if (extra()) return add(std::move(v));
    text_ = &v;
    return value(Kind::Text);
  }
  bool binary(binary_t&) override { return value(Kind::Other); }
  bool start_object(std::size_t) override {
    if (depth_ == 1) {
      List.emplace_back();
      bad_ = 0;
    } else if (extra()) {
      add(ojson::object());
    } else if (!value(Kind::Other)) {
      return false;
    }
    depth_++;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 2) {
      field_ = fieldOf(k);
      extraKey_ = k;
    } else {
      nestedKey_ = k;
    }
    return true;
  }
  bool end_object() override {
    depth_--;
    if (!open_.empty()) open_.pop_back();
    if (depth_ != 1 || bad_ == 0) return true;
    for (int f = kID; f < kNone; f++)
      if (bad_ & (1u << f)) {
        Fault = "client " + itoa64(List.back().ID) + ": member \"" + std::string(kFieldNames[f]) +
                "\" holds " + badValue_[f];
        break;
      }
    return false;
  }
  bool start_array(std::size_t) override {
    if (depth_ != 0) {
      if (extra())
        add(ojson::array());
      else if (!value(Kind::Other))
        return false;
    }
    depth_++;
    return true;
  }
  bool end_array() override {
    depth_--;
    if (!open_.empty()) open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Kind { Null, Int, Text, Bool, Other };
  // Inside the value of a member this version does not know.
  bool extra() const { return depth_ >= 2 && field_ == kNone; }

  // Puts v where the unknown member's value is being built: the member itself, or the
  // array or object open inside it. A container stays open until its end event.
  bool add(ojson v) {
    bool container = v.is_structured();
    ojson* slot;
    if (open_.empty()) {
      slot = &List.back().Extra[extraKey_];
    } else if (open_.back()->is_array()) {
      open_.back()->push_back(nullptr);
      slot = &open_.back()->back();
    } else {
      slot = &(*open_.back())[nestedKey_];
    }
    *slot = std::move(v);
    if (container) open_.push_back(slot);
    return true;
  }

  // A scalar, or the start of a container, seen at the current depth.
  bool value(Kind kind) {
    if (depth_ == 0) return kind == Kind::Null;  // null is an empty registry; arrays start above
    if (depth_ == 1) {
      if (kind != Kind::Null) return false;  // an element is an object or null
      List.emplace_back();
      return true;
    }
    if (depth_ != 2 || field_ == kNone) return true;
    Client& c = List.back();
    int64_t* n = numberMember(c, field_);
    std::string* t = textMember(c, field_);
    bool* b = boolMember(c, field_);
    std::string_view text = kind == Kind::Text ? std::string_view(*text_) : std::string_view();
    bool ok = kind == Kind::Null ||
              ((n ? kind == Kind::Int : t ? kind == Kind::Text : kind == Kind::Bool) &&
               storedValueValid(field_, int_, text));
    uint32_t bit = 1u << field_;
    bad_ = ok ? bad_ & ~bit : bad_ | bit;
    if (!ok) {
      badValue_[field_] = kind == Kind::Int    ? itoa64(int_)
                          : kind == Kind::Text ? quote(std::string(text))
                                               : "a value of another type";
      return true;  // a later member of the same name may still set it
    }
    if (n) *n = kind == Kind::Int ? int_ : numberDefault(field_);
    if (t) {
      if (kind == Kind::Text)
        *t = std::move(*text_);
      else
        t->clear();
    }
    if (b) *b = kind == Kind::Bool && bool_;
    return true;
  }

  int depth_ = 0;  // 0 outside the array, 1 in it, 2 in a client, more inside other keys' values
  Field field_ = kNone;
  uint32_t bad_ = 0;  // fields of the current client whose last value has the wrong type
  int64_t int_ = 0;
  bool bool_ = false;
  string_t* text_ = nullptr;
  std::string badValue_[kNone];  // the last refused value of each field, as a message shows it
  std::string extraKey_;       // the unknown member being read
  std::string nestedKey_;      // the key of the next value inside an open object of it
  std::vector<ojson*> open_;   // the containers open inside it, innermost last
};

// Reads the shape the registry is written in: an array of objects whose members are plain
// strings (printable ASCII without escapes), integers in int64 range, true, false or null. Anything else
// (escapes, other bytes, other values, odd numbers) returns false, and the text is then
// decoded by the JSON library, which decides; what is read here is what it would read. A
// record is a Client, or a ClientRow that keeps what list shows and checks the rest alike.
class PlainReader : PlainJSON {
 public:
  explicit PlainReader(std::string_view text) : PlainJSON(text) {}

  template <typename Record>
  bool read(std::vector<Record>& out) {
    space();
    if (!eat('[')) return false;
    space();
    if (!eat(']')) {
      for (;;) {
        out.emplace_back();
        if (!object(out.back())) return false;
        space();
        if (eat(']')) break;
        if (!eat(',')) return false;
        space();
      }
    }
    space();
    return atEnd();
  }

 private:
  using Value = PlainJSON::Value;

  template <typename Record>
  bool object(Record& c) {
    if (!eat('{')) return false;
    space();
    if (eat('}')) return true;
    for (;;) {
      std::string_view name;
      if (!key(name)) return false;
      Value v;
      if (!value(v) || !member(c, name, v)) return false;
      space();
      if (eat('}')) return true;
      if (!eat(',')) return false;
      space();
    }
  }
  // Whether member f may hold v: null always, else a number in a number member, a flag in a
  // flag member and a text in a text member, that storedValueValid accepts. Unknown members
  // hold anything.
  static bool fits(Field f, const Value& v) {
    if (v.K == Value::kNull || f == kNone) return true;
    Value::Kind want = numberField(f) ? Value::kInt : f == kReachable ? Value::kBool : Value::kText;
    return v.K == want && storedValueValid(f, v.Int, v.Text);
  }
  // A later member of the same name replaces an earlier one; null is the zero value. A key
  // this version does not know is kept in Extra with its value.
  static bool member(Client& c, std::string_view key, const Value& v) {
    Field f = fieldOf(key);
    if (!fits(f, v)) return false;
    int64_t* n = numberMember(c, f);
    std::string* t = textMember(c, f);
    bool* b = boolMember(c, f);
    if (n) *n = v.K == Value::kInt ? v.Int : numberDefault(f);
    if (t) t->assign(v.Text);  // empty for null
    if (b) *b = v.Bool;       // false for null
    if (n || t || b) return true;
    ojson& extra = c.Extra[std::string(key)];
    if (v.K == Value::kNull)
      extra = nullptr;
    else if (v.K == Value::kText)
      extra = std::string(v.Text);
    else if (v.K == Value::kBool)
      extra = v.Bool;
    else
      extra = v.Int;
    return true;
  }
  // The checks of a Client's members; a row keeps four of them.
  static bool member(ClientRow& r, std::string_view key, const Value& v) {
    Field f = fieldOf(key);
    if (!fits(f, v)) return false;
    if (f == kID) r.ID = v.K == Value::kInt ? v.Int : 0;
    if (f == kName) r.Name = v.Text;
    if (f == kIP) r.IP = v.Text;
    if (f == kIsEnabled) r.IsEnabled = v.Text;
    return true;
  }
};

// Creates the first, empty registry whole: a process that finds it never reads it half
// written, and a registry another process has just made is never replaced.
std::string createEmptyRegistry() { return createFileAtomic(registryFile, "[]", 0644, "registry-"); }

}  // namespace

void makeStorage() {
  std::string err = mkdirAll(dataDir, 0755);
  if (!err.empty()) die("Failed to create data dir: %s", err.c_str());
  err = mkdirAll(clientDir, 0755);
  if (!err.empty()) die("Failed to create client dir: %s", err.c_str());
  struct stat st;
  if (stat(registryFile.c_str(), &st) != 0 && errno == ENOENT) {
    err = createEmptyRegistry();
    if (!err.empty()) die("Failed to initialise registry: %s", err.c_str());
  }
}

void initStorage() {
  makeStorage();
  loadRegistryShared();
}

bool parsePlainRegistry(const std::string& text, std::vector<Client>& out) {
  std::vector<Client> list;
  // A client as the tool writes it takes some 330 bytes: room for all, without moving them
  // as the list grows.
  list.reserve(text.size() / 300);
  if (!PlainReader(text).read(list)) return false;
  out = std::move(list);
  return true;
}

bool parsePlainRows(std::string_view text, std::vector<ClientRow>& out) {
  std::vector<ClientRow> rows;
  // A client as the tool writes it takes some 330 bytes: room for all, without regrowing.
  rows.reserve(text.size() / 256);
  if (!PlainReader(text).read(rows)) return false;
  out = std::move(rows);
  return true;
}

bool parseRegistryJSON(const std::string& text, std::vector<Client>& out, std::string* fault) {
  RegistryDecoder d;
  if (!nlohmann::json::sax_parse(validUTF8(text), &d)) {
    if (fault) *fault = d.Fault;
    return false;
  }
  out = std::move(d.List);
  return true;
}

bool parseRegistry(const std::string& text, std::vector<Client>& out) {
  return parsePlainRegistry(text, out) || parseRegistryJSON(text, out);
}

namespace {

// The web server reads the registry several times on every request and it seldom changes.
LastDecoded<std::vector<Client>> lastDecoded;

}  // namespace

std::shared_ptr<const std::vector<Client>> loadRegistryShared() {
  bool invalid = false;
  auto loaded = lastDecoded.load(registryFile, [&](const std::string& text) {
    auto list = std::make_shared<std::vector<Client>>();
    invalid = !parseRegistry(text, *list);
    return invalid ? nullptr : list;
  });
  if (!loaded.Err.empty()) die("Failed to read registry: %s", loaded.Err.c_str());
  if (invalid) die("Registry JSON is invalid");
  return loaded.Value;
}

std::vector<Client> loadRegistry() { return *loadRegistryShared(); }

std::vector<ClientRow> clientRows(const std::vector<Client>& list) {
  std::vector<ClientRow> rows;
  rows.reserve(list.size());
  for (const Client& c : list) rows.push_back({c.ID, c.Name, c.IP, c.IsEnabled});
  return rows;
}

namespace {

// A mapping whose rows may not be what the file held: it changed in place, or shows the
// zeros a cut leaves (the registry never holds a NUL; within the last page a cut zeroes
// the bytes without a fault, and a file's times may not move within one clock tick).
bool mappingChanged(const MappedFile& map) {
  std::string_view v = map.view();
  return map.changed() || v.find('\0') != std::string_view::npos;
}

// The registry read whole into out.Text, and rows that view it.
void copyRegistryRows(RegistryRows& out) {
  out.Map.reset();
  out.Rows.clear();
  std::string err = readFile(registryFile, out.Text);
  if (!err.empty()) die("Failed to read registry: %s", err.c_str());
  if (parsePlainRows(out.Text, out.Rows)) return;
  if (!parseRegistryJSON(out.Text, out.Decoded)) die("Registry JSON is invalid");
  out.Rows = clientRows(out.Decoded);
}

}  // namespace

void readRegistryRows(RegistryRows& out) {
  // The mapping is trusted only when it reads plainly and did not change meanwhile; any
  // other text is read again, as loadRegistry reads it, to decide.
  if (mapFile(registryFile, out.Map) && parsePlainRows(out.Map.view(), out.Rows) &&
      !mappingChanged(out.Map))
    return;
  copyRegistryRows(out);
}

std::string registryListing(
    const std::function<std::string(const std::vector<ClientRow>&)>& render) {
  RegistryRows reg;
  readRegistryRows(reg);
  std::string text = render(reg.Rows);
  if (!mappingChanged(reg.Map)) return text;
  copyRegistryRows(reg);
  return render(reg.Rows);
}

namespace {

// What one member of a client needs to be written by hand: its key as a JSON string
// (written without escapes: every key the tool writes itself is plain).
void memberKey(std::string& out, const char* key) {
  out += ",\n    \"";
  out += key;
  out += "\": ";
}

// One client as the library writes an element of the registry array with an indent of 2:
// the known members in their order, a limit only when set, then the members this version
// does not know. A value of those is written by the library and moved in by the four spaces
// of its depth (a JSON text holds a line feed only between its tokens). Clears plain when a
// text reads back as something else than it is.
void appendClient(std::string& out, const Client& c, bool& plain) {
  auto text = [&](const char* key, const std::string& v) {
    memberKey(out, key);
    // One look at the text decides both: a plain one is written as it is.
    if (plainJSONText(v)) {
      out += '"';
      out += v;
      out += '"';
      return;
    }
    appendJSONString(out, v);
    plain = false;
  };
  auto number = [&](const char* key, int64_t v) {
    memberKey(out, key);
    out += std::to_string(v);
  };
  out += "  {\n    \"id\": ";
  out += std::to_string(c.ID);
  text("name", c.Name);
  text("ip", c.IP);
  text("public_key", c.PublicKey);
  text("private_key", c.PrivateKey);
  text("psk_key", c.PSKKey);
  text("is_enabled", c.IsEnabled);
  number("created_at", c.CreatedAt);
  if (!c.Comment.empty()) text("comment", c.Comment);
  if (c.ExpiresAt != 0) number("expires_at", c.ExpiresAt);
  if (c.QuotaBytes != 0) number("quota_bytes", c.QuotaBytes);
  if (!c.QuotaPeriod.empty()) text("quota_period", c.QuotaPeriod);
  if (!c.DisabledBy.empty()) text("disabled_by", c.DisabledBy);
  if (!c.AllowedIPs.empty()) text("allowed_ips", c.AllowedIPs);
  if (!c.DNS.empty()) text("dns", c.DNS);
  if (c.Keepalive != -1) number("keepalive", c.Keepalive);
  if (c.RateDown != 0) number("rate_down", c.RateDown);
  if (c.RateUp != 0) number("rate_up", c.RateUp);
  if (c.Reachable) {
    memberKey(out, "reachable");
    out += "true";
  }
  if (c.ThenRate != 0) number("then_rate", c.ThenRate);
  if (!c.ThrottledBy.empty()) text("throttled_by", c.ThrottledBy);
  if (c.Extra.is_object()) {
    plain = false;
    for (const auto& [key, value] : c.Extra.items()) {
      out += ",\n    ";
      appendJSONString(out, key);
      out += ": ";
      for (char ch : jsonText(value, 2)) {
        out += ch;
        if (ch == '\n') out += "    ";
      }
    }
  }
  out += "\n  }";
}

// The registry text of list; plain tells whether decoding it gives list back exactly.
std::string registryText(const std::vector<Client>& list, bool& plain) {
  plain = true;
  if (list.empty()) return "[]";
  std::string out;
  out.reserve(list.size() * 360);
  out += "[\n";
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ",\n";
    appendClient(out, list[i], plain);
  }
  out += "\n]";
  return out;
}

}  // namespace

// Written by hand, not through a JSON tree: a create writes the whole registry.
std::string registryJSON(const std::vector<Client>& list) {
  bool plain;
  return registryText(list, plain);
}

std::string storeRegistry(const std::vector<Client>& list) {
  bool plain;
  std::string text = registryText(list, plain);
  std::string err = writeFileAtomic(registryFile, text, 0600, "registry-");
  if (!err.empty()) return err;
  // The next read in this process finds the text it wrote; it decodes to list itself unless a
  // text had to be changed (an invalid byte replaced) or the library wrote a member.
  if (plain)
    lastDecoded.keep(std::move(text), std::make_shared<const std::vector<Client>>(list));
  else
    loadRegistryShared();
  return "";
}

void saveRegistry(const std::vector<Client>& list) {
  std::string err = storeRegistry(list);
  if (!err.empty()) die("Failed to update registry: %s", err.c_str());
}

int64_t getNextID(const std::vector<Client>& list) {
  int64_t max = 0;
  for (const Client& c : list) max = std::max(max, c.ID);
  // A hand-edited registry may hold the largest ID; the next one would wrap to a negative ID
  // that no command accepts.
  if (max == INT64_MAX) die("No free client ID: the registry holds ID %lld", static_cast<long long>(max));
  return max + 1;
}

int64_t parseID(const std::vector<std::string>& args) {
  int64_t id = 0;
  if (args.empty() || !parseInt64(args[0], id) || id < 0) die("Invalid ID");
  return id;
}

const Client* findClient(const std::vector<Client>& list, int64_t id) {
  for (const Client& c : list) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

Client* findClient(std::vector<Client>& list, int64_t id) {
  return const_cast<Client*>(findClient(std::as_const(list), id));
}

std::string getLastIP(const std::vector<Client>& list) {
  // Of clients sharing the highest ID (a hand-edited registry), the last in the list.
  const Client* last = nullptr;
  for (const Client& c : list)
    if (last == nullptr || c.ID >= last->ID) last = &c;
  return last ? last->IP : "";
}

int64_t nowUnix() {
  // Tests move the clock with AWG_CORVANE_FAKE_NOW: Unix seconds, or the path of a file
  // holding them, read at every call so a running server follows it.
  const char* fake = std::getenv("AWG_CORVANE_FAKE_NOW");
  if (fake && *fake) {
    std::string text = fake;
    if (text[0] == '/' && !readFile(text, text).empty()) text.clear();
    int64_t t = 0;
    if (parseInt64(trim(text), t)) return t;
  }
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Client clientByID(const std::string& id) {
  int64_t want = parseID({id});
  std::vector<Client> list = loadRegistry();
  Client* c = findClient(list, want);
  if (!c) die("Client with ID %lld not found", static_cast<long long>(want));
  return *c;
}
