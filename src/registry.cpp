#include "registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "json.h"
#include "paths.h"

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
    unsigned char c = s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {
      uint32_t cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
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

// Reads an optional integer member; false when it is not a whole number in int64 range.
bool memberInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// Reads an optional text member; false when it is not a string.
bool memberText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool decodeClient(const nlohmann::json& j, Client& c) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  return memberInt(j, "id", c.ID) && memberText(j, "name", c.Name) &&
         memberText(j, "ip", c.IP) && memberText(j, "public_key", c.PublicKey) &&
         memberText(j, "private_key", c.PrivateKey) && memberText(j, "psk_key", c.PSKKey) &&
         memberText(j, "is_enabled", c.IsEnabled) && memberInt(j, "created_at", c.CreatedAt) &&
         memberText(j, "comment", c.Comment);
}

// Creates the first, empty registry. Exclusive, so a registry another process has just
// made is never replaced.
std::string createEmptyRegistry() {
  int fd = open(registryFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return "";
    return sysError("open", registryFile, errno);
  }
  std::string err;
  if (write(fd, "[]", 2) != 2) err = sysError("write", registryFile, errno);
  if (close(fd) != 0 && err.empty()) err = sysError("close", registryFile, errno);
  return err;
}

}  // namespace

void initStorage() {
  std::string err = mkdirAll(dataDir, 0755);
  if (!err.empty()) die("Failed to create data dir: %s", err.c_str());
  err = mkdirAll(clientDir, 0755);
  if (!err.empty()) die("Failed to create client dir: %s", err.c_str());
  struct stat st;
  if (stat(registryFile.c_str(), &st) != 0 && errno == ENOENT) {
    err = createEmptyRegistry();
    if (!err.empty()) die("Failed to initialise registry: %s", err.c_str());
  }
  loadRegistry();
}

bool parseRegistry(const std::string& text, std::vector<Client>& out) {
  nlohmann::json j = nlohmann::json::parse(validUTF8(text), nullptr, false);
  if (j.is_discarded()) return false;
  std::vector<Client> list;
  if (!j.is_null()) {
    if (!j.is_array()) return false;
    for (const auto& e : j) {
      Client c;
      if (!decodeClient(e, c)) return false;
      list.push_back(std::move(c));
    }
  }
  out = std::move(list);
  return true;
}

std::vector<Client> loadRegistry() {
  std::string text;
  std::string err = readFile(registryFile, text);
  if (!err.empty()) die("Failed to read registry: %s", err.c_str());
  std::vector<Client> list;
  if (!parseRegistry(text, list)) die("Registry JSON is invalid");
  return list;
}

std::string registryJSON(const std::vector<Client>& list) {
  ojson arr = ojson::array();
  for (const Client& c : list) {
    ojson o = ojson::object();
    o["id"] = c.ID;
    o["name"] = c.Name;
    o["ip"] = c.IP;
    o["public_key"] = c.PublicKey;
    o["private_key"] = c.PrivateKey;
    o["psk_key"] = c.PSKKey;
    o["is_enabled"] = c.IsEnabled;
    o["created_at"] = c.CreatedAt;
    if (!c.Comment.empty()) o["comment"] = c.Comment;
    arr.push_back(std::move(o));
  }
  return jsonText(arr, 2);
}

void saveRegistry(const std::vector<Client>& list) {
  std::string err = writeFileAtomic(registryFile, registryJSON(list), 0600, "registry-");
  if (!err.empty()) die("Failed to update registry: %s", err.c_str());
  loadRegistry();
}

int64_t getNextID(const std::vector<Client>& list) {
  int64_t max = 0;
  for (const Client& c : list) max = std::max(max, c.ID);
  // Wraps instead of overflowing when a hand-edited registry holds the largest ID.
  return static_cast<int64_t>(static_cast<uint64_t>(max) + 1);
}

Client* findClient(std::vector<Client>& list, int64_t id) {
  for (Client& c : list) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

std::string getLastIP(const std::vector<Client>& list) {
  if (list.empty()) return "";
  std::vector<Client> sorted = list;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Client& a, const Client& b) { return a.ID < b.ID; });
  return sorted.back().IP;
}

int64_t nowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

FileLock lockOperations() {
  std::string err = mkdirAll(dataDir, 0755);
  if (!err.empty()) die("Failed to create data dir: %s", err.c_str());
  return lockFile(joinPath(dataDir, ".lock"));
}
