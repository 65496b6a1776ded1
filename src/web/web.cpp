#include "web/web.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "base/console.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "ops/enforce.h"
#include "ops/sampler.h"
#include "ops/share.h"
#include "state/config.h"
#include "state/accounts.h"
#include "state/stats.h"
#include "web/accountroutes.h"
#include "web/admission.h"
#include "web/api.h"
#include "web/compress.h"
#include "web/httpd.h"
#include "web/reply.h"
#include "web/sharepage.h"
#include "web/signin.h"
#include "web/webassets.h"

namespace {

// Theme name to folder of the embedded tree; a constant table, so no command builds it at start.
constexpr std::pair<std::string_view, const char*> kWebThemes[] = {
    {"classic", "webui"},
    {"glass", "webui_glass"},
};

// The folder of theme name, or nullptr for a name that is not a theme.
const char* themeFolder(const std::string& name) {
  for (const auto& [theme, folder] : kWebThemes)
    if (name == theme) return folder;
  return nullptr;
}
const char* const webModes[] = {"dark", "light", "auto"};

constexpr auto kSamplePeriod = std::chrono::seconds(20);

struct WebSettings {
  std::string Addr = "127.0.0.1:8080";
  std::string ShareAddr;  // the share links' own listener; empty: the links are served on Addr
  std::string Theme = "classic";
  std::string Mode = "dark";
  std::vector<std::string> Hosts;  // DNS names this server answers to, besides IP literals
  std::string TLSCert, TLSKey;     // PEM files; both empty: plain HTTP
  bool Insecure = false;           // serve a non-loopback address without authentication
  std::string User, Pass;          // Basic authentication is on when both are non-empty
};

std::string envOr(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

// Reads a credential and removes it from the environment, its bytes too, so that no child
// and no reader of /proc/PID/environ sees it. Requires: no other thread runs yet.
std::string takeSecret(const char* name) {
  std::string value;
  if (char* v = std::getenv(name)) {
    value = v;
    explicit_bzero(v, std::strlen(v));
  }
  unsetenv(name);
  return value;
}

// A --host value, as the Host check compares it; dies naming where it came from.
std::string hostOption(const std::string& value, const char* from) {
  std::string name = normalHost(value), plain = lower(value);
  if (plain.size() > 1 && plain.back() == '.') plain.pop_back();
  bool ok = !name.empty() && name.size() <= 253 && name == plain &&
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos;
  if (!ok)
    die("Invalid %s %s: give a DNS name without scheme or port (e.g. vpn.example.com)", from,
        quote(value).c_str());
  return name;
}

// True for addresses only this machine can reach; a name other than localhost counts as
// public, whatever it resolves to. An address that does not parse fails later, when bound.
bool loopbackAddr(const std::string& addr) {
  std::string host, port, err;
  if (!splitHostPort(addr, host, port, err)) return true;
  return host == "localhost" || host == "::1" || hasPrefix(host, "127.");
}

std::string readPEM(const std::string& path, const char* what) {
  std::string data;
  std::string err = readFile(path, data);
  if (!err.empty()) die("Cannot read the TLS %s: %s", what, err.c_str());
  return data;
}

WebSettings scanOptions(const std::vector<std::string>& args) {
  WebSettings s;
  s.User = takeSecret("AWG_WEB_USER");
  s.Pass = takeSecret("AWG_WEB_PASS");
  s.Theme = envOr("AWG_WEB_THEME", s.Theme);
  s.Mode = envOr("AWG_WEB_MODE", s.Mode);
  s.TLSCert = envOr("AWG_WEB_TLS_CERT", "");
  s.TLSKey = envOr("AWG_WEB_TLS_KEY", "");
  s.ShareAddr = envOr("AWG_WEB_SHARE_ADDR", "");
  struct Option {
    const char* Name;  // without dashes
    std::string* Value;
    const char* Missing;
  };
  std::string host;
  const Option options[] = {
      {"addr", &s.Addr, "--addr requires a value (e.g. 0.0.0.0:8080)"},
      {"theme", &s.Theme, "--theme requires a value (classic or glass)"},
      {"ui-mode", &s.Mode, "--ui-mode requires a value (dark, light or auto)"},
      {"host", &host, "--host requires a value (e.g. vpn.example.com)"},
      {"tls-cert", &s.TLSCert, "--tls-cert requires a value (a PEM certificate file)"},
      {"tls-key", &s.TLSKey, "--tls-key requires a value (a PEM private key file)"},
      {"share-addr", &s.ShareAddr, "--share-addr requires a value (e.g. 0.0.0.0:8443)"},
  };
  std::vector<std::string> hosts;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--insecure" || args[i] == "-insecure") {
      s.Insecure = true;
      continue;
    }
    const Option* found = nullptr;
    for (const Option& o : options) {
      if (args[i] == std::string("--") + o.Name || args[i] == std::string("-") + o.Name) found = &o;
    }
    if (!found) die("Unknown web option: %s", args[i].c_str());
    if (i + 1 >= args.size()) die("%s", found->Missing);
    *found->Value = args[++i];
    if (found->Value == &host) hosts.push_back(hostOption(host, "--host"));
  }
  if (!themeFolder(s.Theme))
    die("Unknown theme %s (choose: classic, glass)", quote(s.Theme).c_str());
  bool modeOK = false;
  for (const char* m : webModes) modeOK = modeOK || s.Mode == m;
  if (!modeOK) die("Unknown ui-mode %s (choose: dark, light, auto)", quote(s.Mode).c_str());
  // Names on the command line replace those of the environment, as every other setting does.
  if (hosts.empty()) {
    for (const std::string& h : split(envOr("AWG_WEB_HOSTS", ""), ','))
      if (!trim(h).empty()) hosts.push_back(hostOption(trim(h), "AWG_WEB_HOSTS entry"));
  }
  s.Hosts = hosts;
  if (s.TLSCert.empty() != s.TLSKey.empty())
    die("--tls-cert and --tls-key go together: give both files or neither");
  bool auth = !s.User.empty() && !s.Pass.empty();
  if (!auth && !s.Insecure && !loopbackAddr(s.Addr) && loadAccounts().empty())
    die("Refusing to serve %s without authentication: set AWG_WEB_USER and AWG_WEB_PASS, or "
        "give --insecure if something else guards that address",
        s.Addr.c_str());
  return s;
}

// A start-up failure once web mode is on ends the process as the command line would.
[[noreturn]] void startupFatal(const std::string& msg) {
  std::fflush(stdout);
  std::string line = "ERROR: " + msg + "\n";
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
  std::_Exit(1);
}

void writeStdout(const std::string& line) {
  std::fflush(stdout);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void sampleTick() {
  try {
    if (!fileExists(configFile)) return;
    Config c = loadConfig();
    sampleShared(c.Interface);
    if (!anyLimits(*loadRegistryShared())) return;
    enforceSampled();
  } catch (...) {
    // A failed sample is retried at the next tick; nothing is reported.
  }
}


std::string contentType(const std::string& path) {
  auto ends = [&](const char* ext) {
    size_t n = std::strlen(ext);
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void notFound(Reply& rep) {
  rep = Reply{};
  rep.Status = 404;
  rep.setHeader("Content-Type", "text/plain; charset=utf-8");
  rep.setHeader("X-Content-Type-Options", "nosniff");
  rep.Body = "404 page not found\n";
}

// The base of a link when none is stored: the first --host name, else the endpoint the
// clients connect to, with the port of the listener that serves the links.
std::string defaultShareBase(const std::string& addr, const std::vector<std::string>& hosts,
                             bool https) {
  std::string host, port, err;
  splitHostPort(addr, host, port, err);
  std::string name = hosts.empty() ? std::string() : hosts[0];
  if (name.empty() && fileExists(configFile)) name = loadConfig().PublicIP;
  if (name.empty()) name = host;
  return shareBaseFor(https ? "https" : "http", name, port);
}

}  // namespace

std::string injectUIMode(const std::string& page, const std::string& mode) {
  const std::string tag = "<html lang=\"en\"";
  size_t at = page.find(tag);
  if (at == std::string::npos) return page;
  std::string out = page;
  out.replace(at, tag.size(), tag + " data-theme=" + quote(mode));
  return out;
}

void statsSampler() {
  auto next = std::chrono::steady_clock::now() + kSamplePeriod;
  for (;;) {
    std::this_thread::sleep_until(next);
    sampleTick();
    auto now = std::chrono::steady_clock::now();
    next += kSamplePeriod;
    while (next <= now) next += kSamplePeriod;  // ticks missed while sampling are dropped
  }
}

Handler rootHandler(const std::string& folder, const std::string& page) {
  // The page as stamped for this server, compressed once at start-up.
  struct Page {
    std::string Plain, Gzip, Brotli, ETag;
  };
  auto index = std::make_shared<const Page>(Page{page, gzipText(page), brotliText(page), strongETag(page)});
  return [folder, index](const Request& req, Reply& rep) {
    std::string rel = cleanPath(req.Path);
    if (req.Path == "/" || req.Path == "/index.html" || rel == "/index.html") {
      serveStatic(req, rep, {index->Plain, index->Gzip, index->ETag, "text/html; charset=utf-8", false, index->Brotli});
      return;
    }
    const WebAsset* a = rel.size() > 1 ? findAsset(folder + rel) : nullptr;
    if (!a) {
      notFound(rep);
      return;
    }
    auto bytes = [](const unsigned char* p, size_t n) {
      return std::string_view(reinterpret_cast<const char*>(p), p ? n : 0);
    };
    auto v = req.Query.find("v");
    bool versioned = v != req.Query.end() && v->second == fileVersion(a->ETag);
    serveStatic(req, rep,
                {bytes(a->Data, a->Size), bytes(a->Gzip, a->GzipSize), a->ETag, contentType(rel),
                 versioned, bytes(a->Brotli, a->BrotliSize)});
  };
}

void runWeb(const std::vector<std::string>& args) {
  WebSettings s = scanOptions(args);
#ifdef M_ARENA_MAX
  // A thread per connection would otherwise give each connection's thread a malloc arena of its
  // own, which keeps the last replies it built: 64 connections held some 30 MB that way. Two
  // arenas cost no measurable throughput, as the requests spend their time waiting for awg.
  mallopt(M_ARENA_MAX, 2);
#endif
  static TLSPair tls;
  if (!s.TLSCert.empty()) {
    tls.Cert = readPEM(s.TLSCert, "certificate");
    tls.Key = readPEM(s.TLSKey, "key");
    std::string err = checkTLSPair(tls);
    if (!err.empty())
      die("TLS key %s and certificate %s do not go together: %s", s.TLSKey.c_str(),
          s.TLSCert.c_str(), err.c_str());
  }
  // Read before web mode, so that a broken file ends the start as any other bad setting does.
  size_t accounts = loadAccounts().Users.size();
  webMode = true;
  std::thread(statsSampler).detach();

  bool auth = !s.User.empty() && !s.Pass.empty();
  static LoginThrottle throttle;
  static Admission gate;
  gate.Hosts = s.Hosts;
  if (auth) {
    gate.User = s.User;
    gate.Pass = s.Pass;
  }
  gate.Throttle = &throttle;
  static SignIn signIn;
  signIn.EnvUser = gate.User;
  signIn.EnvPass = gate.Pass;
  signIn.TLS = !tls.Cert.empty();
  signIn.Throttle = &throttle;
  gate.Accounts = &signIn;

  gate.PublicPath = isSharePath;
  static SharePublic shares;
  shares.DefaultBase = [addr = s.ShareAddr.empty() ? s.Addr : s.ShareAddr, hosts = s.Hosts,
                        https = !tls.Cert.empty()] { return defaultShareBase(addr, hosts, https); };

  static Router router;
  registerAPI(router);
  registerAccounts(router, signIn);
  registerShareRoutes(router, shares);

  const std::string folder = themeFolder(s.Theme);
  bool folderFound = false;
  for (size_t i = 0; i < webAssetCount; i++)
    folderFound = folderFound || hasPrefix(webAssets[i].Path, folder + "/");
  if (!folderFound)
    startupFatal("failed to open embedded assets: open " + folder + ": file does not exist");
  const WebAsset* index = findAsset(folder + "/index.html");
  if (!index)
    startupFatal("failed to read embedded index.html: open index.html: file does not exist");
  std::string page =
      injectUIMode(std::string(reinterpret_cast<const char*>(index->Data), index->Size), s.Mode);
  router.Fallback = rootHandler(folder, page);

  // Every reply gets its headers, and a state-changing request its audit line: always once
  // it was admitted, and as RefusalAudit allows when it was refused on its headers.
  static RefusalAudit refusals;
  static auto finish = [](const Request& req, Reply& rep, bool admitted) {
    addSecurityHeaders(req, rep);
    std::string line = admitted ? auditLine(req, rep) : refusals.line(req, rep, RefusalAudit::Clock::now());
    if (!line.empty()) info("%s", line.c_str());
  };
  static HTTPApp app;
  app.Admit = [](Request& req, Reply& rep) {
    if (admit(gate, req, rep)) return true;
    finish(req, rep, false);
    return false;
  };
  app.Serve = [](Request& req, Reply& rep) {
    if (req.BodyTooLarge) {
      writeErr(rep, 413, "request body too large");
    } else if (req.UploadBusy) {
      writeErr(rep, 503, "another backup is being uploaded; try again once it is done");
      rep.setHeader("Retry-After", "30");
    } else if (isSharePath(req.Path)) {
      serveShare(shares, req, rep);
    } else if (!serveSignIn(signIn, req, rep)) {
      router.serve(req, rep);
    }
    finish(req, rep, true);
  };
  // The links' own listener: the same Host check, and nothing but the links.
  static Admission publicGate;
  publicGate.Hosts = s.Hosts;
  static HTTPApp publicApp;
  publicApp.Admit = [](Request& req, Reply& rep) {
    // A gate without credentials: the Host and cross-site rules alone.
    bool ok = admit(publicGate, req, rep);
    if (ok && isSharePath(req.Path)) return true;
    if (ok) notFound(rep);
    addSecurityHeaders(req, rep);
    return false;
  };
  publicApp.Serve = [](Request& req, Reply& rep) {
    if (req.BodyTooLarge || req.UploadBusy) notFound(rep);
    else serveShare(shares, req, rep);
    addSecurityHeaders(req, rep);
  };

  bool local = loopbackAddr(s.Addr);
  writeStdout("INFO: AmneziaWG web UI listening on " + std::string(tls.Cert.empty() ? "http" : "https") +
              "://" + s.Addr + " (theme: " + s.Theme + ", ui-mode: " + s.Mode + ")\n");
  if (accounts > 0)
    writeStdout("INFO: sign-in with accounts enabled (" + std::to_string(accounts) +
                (accounts == 1 ? " account" : " accounts") + ")" +
                (auth ? "; AWG_WEB_USER is one more admin" : "") + "\n");
  else
    writeStdout(auth ? "INFO: HTTP Basic auth enabled (AWG_WEB_USER/AWG_WEB_PASS)\n"
                     : "WARN: no auth set — bind to 127.0.0.1 or set AWG_WEB_USER/AWG_WEB_PASS\n");
  if (!s.Hosts.empty()) {
    std::string names;
    for (const std::string& h : s.Hosts) names += (names.empty() ? "" : ", ") + h;
    writeStdout("INFO: answering requests for IP addresses, localhost and " + names + "\n");
  } else if (!local) {
    writeStdout("INFO: answering requests for IP addresses and localhost only; add --host NAME "
                "for a DNS name or a reverse proxy\n");
  }
  if ((auth || accounts > 0) && tls.Cert.empty() && !local)
    writeStdout("WARN: the password crosses the network in the clear; use --tls-cert and "
                "--tls-key, or a TLS reverse proxy\n");

  if (!s.ShareAddr.empty()) {
    writeStdout("INFO: share links listening on " + std::string(tls.Cert.empty() ? "http" : "https") +
                "://" + s.ShareAddr + " (only /c/...)\n");
    if (tls.Cert.empty() && !loopbackAddr(s.ShareAddr))
      writeStdout("WARN: share links carry client keys in the clear; use --tls-cert and "
                  "--tls-key, or a TLS reverse proxy\n");
  }
  // The links' listener first: once the admin address answers, both do.
  std::string err = s.ShareAddr.empty() ? "" : startHTTP(s.ShareAddr, publicApp, tls);
  if (err.empty()) err = startHTTP(s.Addr, app, tls);
  if (!err.empty()) startupFatal("web server error: " + err);
  for (;;) pause();
}
