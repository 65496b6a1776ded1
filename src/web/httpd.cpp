#include "web/httpd.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/text.h"
#include "base/util.h"
#include "web/admission.h"
#include "web/reply.h"

namespace {


std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A listening TCP socket on addr ("host:port"), or -1 with err naming the reason.
int listenOn(const std::string& addr, std::string& err) {
  std::string prefix = "listen tcp " + addr + ": ";
  std::string host, port;
  if (!splitHostPort(addr, host, port, err)) {
    err = prefix + err;
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                       &hints, &res);
  if (rc != 0) {
    err = prefix + "lookup " + (host.empty() ? port : host) + ": " +
          (rc == EAI_SYSTEM ? errnoText(errno) : lower(gai_strerror(rc)));
    return -1;
  }
  // No host means every address: one IPv6 socket that takes IPv4 too, else IPv4. A named
  // host is served on its first IPv4 address when it has one.
  std::vector<addrinfo*> order;
  int first = host.empty() ? AF_INET6 : AF_INET;
  for (addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family == first) order.push_back(a);
  for (addrinfo* a = res; a; a = a->ai_next)
    if (a->ai_family != first && (a->ai_family == AF_INET || a->ai_family == AF_INET6))
      order.push_back(a);
  int fd = -1;
  err = prefix + "no usable address";
  for (addrinfo* a : order) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      err = prefix + "socket: " + errnoText(errno);
      if (errno == EAFNOSUPPORT) continue;
      break;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6 && host.empty())
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = prefix + "bind: " + errnoText(errno);
    } else if (listen(fd, SOMAXCONN) != 0) {
      err = prefix + "listen: " + errnoText(errno);
    } else {
      break;
    }
    close(fd);
    fd = -1;
    break;
  }
  freeaddrinfo(res);
  return fd;
}

// libmicrohttpd brings GnuTLS and its libraries, whose loading and initialisation took most
// of the start-up of every command; only the web server uses it, so it is loaded when that
// starts.
struct MhdAPI {
  MHD_Daemon* (*StartDaemon)(unsigned int, uint16_t, MHD_AcceptPolicyCallback, void*,
                             MHD_AccessHandlerCallback, void*, ...);
  MHD_Response* (*CreateResponseFromBuffer)(size_t, void*, enum MHD_ResponseMemoryMode);
  MHD_Response* (*CreateResponseFromCallback)(uint64_t, size_t, MHD_ContentReaderCallback, void*,
                                              MHD_ContentReaderFreeCallback);
  MHD_Result (*AddResponseHeader)(MHD_Response*, const char*, const char*);
  MHD_Result (*QueueResponse)(MHD_Connection*, unsigned int, MHD_Response*);
  void (*DestroyResponse)(MHD_Response*);
  int (*GetConnectionValues)(MHD_Connection*, enum MHD_ValueKind, MHD_KeyValueIterator, void*);
  const char* (*LookupConnectionValue)(MHD_Connection*, enum MHD_ValueKind, const char*);
  const MHD_ConnectionInfo* (*GetConnectionInfo)(MHD_Connection*, enum MHD_ConnectionInfoType,
                                                 ...);
};

// Set before the server starts, so every callback finds it.
const MhdAPI* mhd = nullptr;

// "" once mhd is set, else why the library could not be loaded.
std::string loadMhd() {
  static std::string err = []() -> std::string {
    void* lib = dlopen("libmicrohttpd.so.12", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      return why ? why : "libmicrohttpd.so.12 cannot be loaded";
    }
    static MhdAPI a;
    if (!librarySymbol(lib, "MHD_start_daemon", a.StartDaemon) ||
        !librarySymbol(lib, "MHD_create_response_from_buffer", a.CreateResponseFromBuffer) ||
        !librarySymbol(lib, "MHD_create_response_from_callback", a.CreateResponseFromCallback) ||
        !librarySymbol(lib, "MHD_add_response_header", a.AddResponseHeader) ||
        !librarySymbol(lib, "MHD_queue_response", a.QueueResponse) ||
        !librarySymbol(lib, "MHD_destroy_response", a.DestroyResponse) ||
        !librarySymbol(lib, "MHD_get_connection_values", a.GetConnectionValues) ||
        !librarySymbol(lib, "MHD_lookup_connection_value", a.LookupConnectionValue) ||
        !librarySymbol(lib, "MHD_get_connection_info", a.GetConnectionInfo))
      return "libmicrohttpd.so.12 lacks a function the server needs";
    mhd = &a;
    return "";
  }();
  return err;
}

// TLS 1.2 and 1.3 only, and in TLS 1.2 only ECDHE key exchange with AEAD suites, as Mozilla's
// "intermediate" profile has it: a recorded session cannot be read later with the server's
// key, and no browser of the last decade is left out. DHE is left out because it needs
// parameters of our own for no client that lacks ECDHE.
const char kTLSPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-MAC-ALL:+AEAD:%SERVER_PRECEDENCE";

// Held by the one request whose large body is being received, from its admission until its
// reply is done.
std::atomic<bool> uploadTaken{false};

struct UploadSlot {
  bool Held = false;
  bool take() { return Held = !uploadTaken.exchange(true); }
  ~UploadSlot() {
    if (Held) uploadTaken = false;
  }
};

// What one request has gathered between the server's calls.
struct Exchange {
  Request Req;
  size_t Limit = kMaxBody;  // bodyLimit of the request
  size_t Declared = 0;      // its Content-Length, 0 when it has none
  UploadSlot Upload;        // held when Limit is above kMaxBody
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(cls);
  if (key) headers->emplace(lower(key), value ? value : "");  // the first of repeated headers
  return MHD_YES;
}

MHD_Result collectArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* args = static_cast<std::map<std::string, std::string>*>(cls);
  if (key) args->emplace(key, value ? value : "");
  return MHD_YES;
}

// A shared reply body while the library sends it: the reply's view and what keeps it alive.
struct SharedBody {
  std::string_view Text;
  std::shared_ptr<const void> Owner;
};

ssize_t readSharedBody(void* cls, uint64_t pos, char* buf, size_t max) {
  const std::string_view& text = static_cast<SharedBody*>(cls)->Text;
  if (pos >= text.size()) return MHD_CONTENT_READER_END_OF_STREAM;
  size_t n = std::min(max, text.size() - static_cast<size_t>(pos));
  std::memcpy(buf, text.data() + pos, n);
  return static_cast<ssize_t>(n);
}

void freeSharedBody(void* cls) { delete static_cast<SharedBody*>(cls); }

// The library's response for rep: a shared body is read from where it is, block by block,
// and every other body copied.
MHD_Response* responseOf(const Reply& rep) {
  if (!rep.SharedOwner)
    return mhd->CreateResponseFromBuffer(rep.Body.size(), const_cast<char*>(rep.Body.data()),
                                         MHD_RESPMEM_MUST_COPY);
  auto* body = new SharedBody{rep.Shared, rep.SharedOwner};
  MHD_Response* resp = mhd->CreateResponseFromCallback(body->Text.size(), 64 * 1024, readSharedBody,
                                                       body, freeSharedBody);
  if (!resp) delete body;
  return resp;
}

MHD_Result queueReply(MHD_Connection* conn, const Reply& rep) {
  MHD_Response* resp = responseOf(rep);
  if (!resp) return MHD_NO;
  for (const auto& [name, value] : rep.Headers)
    mhd->AddResponseHeader(resp, name.c_str(), value.c_str());
  MHD_Result r = mhd->QueueResponse(conn, static_cast<unsigned>(rep.Status), resp);
  mhd->DestroyResponse(resp);
  return r;
}

// The client's address as text; an IPv4 address that came through an IPv6 socket as itself.
std::string peerAddress(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = mhd->GetConnectionInfo(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a))
      inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    else
      inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

// A failure inside the application is answered, never passed into the server's loop.
bool runAdmit(const HTTPApp& app, Request& req, Reply& rep) {
  try {
    return app.Admit(req, rep);
  } catch (...) {
    rep = Reply{};
    writeErr(rep, 500, "internal error");
    return false;
  }
}

MHD_Result serve(MHD_Connection* conn, const HTTPApp& app, Exchange& ex) {
  Reply rep;
  try {
    app.Serve(ex.Req, rep);
  } catch (...) {
    rep = Reply{};
    writeErr(rep, 500, "internal error");
  }
  return queueReply(conn, rep);
}

// The server's own time-out starts again with every byte, so a client that sends a request
// one byte at a time would hold its connection forever. Every connection is timed here from
// when its request began until the whole request is in, and a watchdog shuts down those that
// take longer than kRequestDeadline. The same table counts connections per client address.
struct ConnectionClock {
  int Fd;           // -1 once shut down
  bool Reading;     // waiting for (the rest of) a request, not being answered
  bool Admitted;    // its request passed admission; false again once it is answered
  std::chrono::steady_clock::time_point Since;
  unsigned Deadline;  // seconds from Since

  std::string Key;  // clientKey of the peer
};
// clocksMutex protects clocks and perClient.
std::mutex clocksMutex;
std::map<MHD_Connection*, ConnectionClock> clocks;
std::map<std::string, size_t> perClient;

void setReading(MHD_Connection* conn, bool reading) {
  std::lock_guard<std::mutex> g(clocksMutex);
  auto it = clocks.find(conn);
  if (it == clocks.end()) return;
  it->second.Reading = reading;
  if (reading) it->second.Admitted = false;
  it->second.Since = std::chrono::steady_clock::now();
  it->second.Deadline = kRequestDeadline;
}

// Marks the request being read on conn as admitted, with seconds from its start instead of
// kRequestDeadline to arrive whole.
void admitted(MHD_Connection* conn, unsigned seconds) {
  std::lock_guard<std::mutex> g(clocksMutex);
  auto it = clocks.find(conn);
  if (it == clocks.end()) return;
  it->second.Admitted = true;
  it->second.Deadline = seconds;
}

void shutDown(ConnectionClock& c) {
  if (c.Fd >= 0) ::shutdown(c.Fd, SHUT_RDWR);
  c.Fd = -1;
}

// Requires clocksMutex. Makes room for conn, the newest connection: over the client's cap it
// goes at once; over the total the one that has waited longest for a request that has not
// been admitted goes instead, and conn itself when there is none. A request that passed
// admission (an authenticated upload under way) is never cut for a newcomer.
void admitConnectionLocked(MHD_Connection* conn, ConnectionClock& c) {
  if (++perClient[c.Key] > kMaxPerClient) {
    shutDown(c);
    return;
  }
  if (clocks.size() <= kMaxConnections) return;
  ConnectionClock* oldest = nullptr;
  for (auto& [other, oc] : clocks)
    if (other != conn && oc.Reading && !oc.Admitted && oc.Fd >= 0 &&
        (!oldest || oc.Since < oldest->Since))
      oldest = &oc;
  shutDown(oldest ? *oldest : c);
}

void onConnection(void*, MHD_Connection* conn, void**, MHD_ConnectionNotificationCode code) {
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        mhd->GetConnectionInfo(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::string key = clientKey(peerAddress(conn));
    std::lock_guard<std::mutex> g(clocksMutex);
    ConnectionClock& c = clocks[conn] = ConnectionClock{
        info ? info->connect_fd : -1, true, false, std::chrono::steady_clock::now(), kRequestDeadline,
        key};
    admitConnectionLocked(conn, c);
    return;
  }
  // Called before the server closes the socket, so Fd is never a reused number.
  std::lock_guard<std::mutex> g(clocksMutex);
  auto it = clocks.find(conn);
  if (it == clocks.end()) return;
  auto n = perClient.find(it->second.Key);
  if (n != perClient.end() && --n->second == 0) perClient.erase(n);
  clocks.erase(it);
}

void deadlineWatchdog() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> g(clocksMutex);
    for (auto& [conn, c] : clocks)
      if (c.Reading && c.Since + std::chrono::seconds(c.Deadline) < now) shutDown(c);
  }
}

MHD_Result onRequest(void* cls, MHD_Connection* conn, const char* url, const char* method,
                     const char*, const char* upload, size_t* uploadSize, void** state) {
  const HTTPApp& app = *static_cast<const HTTPApp*>(cls);
  auto* ex = static_cast<Exchange*>(*state);
  if (!ex) {
    // The headers are in: the request is admitted or refused on them, before its body.
    ex = new Exchange;
    *state = ex;
    ex->Req.Method = method;
    ex->Req.Path = url;
    ex->Req.Peer = peerAddress(conn);
    mhd->GetConnectionValues(conn, MHD_HEADER_KIND, collectHeader, &ex->Req.Headers);
    mhd->GetConnectionValues(conn, MHD_GET_ARGUMENT_KIND, collectArgument, &ex->Req.Query);
    Reply rep;
    if (!runAdmit(app, ex->Req, rep)) return queueReply(conn, rep);
    const char* length = mhd->LookupConnectionValue(conn, MHD_HEADER_KIND, "Content-Length");
    ex->Limit = bodyLimit(method, url);
    admitted(conn, ex->Limit > kMaxBody ? kUploadDeadline : kRequestDeadline);
    ex->Declared = length ? std::strtoull(length, nullptr, 10) : 0;
    if (ex->Declared > ex->Limit) ex->Req.BodyTooLarge = true;
    else if (ex->Limit > kMaxBody && !ex->Upload.take()) ex->Req.UploadBusy = true;
    if (ex->Req.BodyTooLarge || ex->Req.UploadBusy) {
      // Answered before the body is read; the server then closes the connection.
      setReading(conn, false);
      return serve(conn, app, *ex);
    }
    return MHD_YES;
  }
  if (*uploadSize > 0) {
    std::string& body = ex->Req.Body;
    if (!ex->Req.BodyTooLarge && body.size() + *uploadSize <= ex->Limit) {
      // Room for the declared body at once, so that growing never holds twice its size.
      if (body.empty()) body.reserve(std::min(ex->Declared, ex->Limit));
      body.append(upload, *uploadSize);
    } else {
      ex->Req.BodyTooLarge = true;
      body.clear();
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  setReading(conn, false);  // the whole request is in
  return serve(conn, app, *ex);
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding in place, except that "%00" stays as it is: the decoded path is a C
// string, and a NUL in it would cut it short ("/api/clients/1%00x" would name client 1).
size_t unescapeURL(void*, MHD_Connection*, char* s) {
  char* out = s;
  const char* in = s;
  while (*in) {
    int hi = in[0] == '%' ? hexValue(static_cast<unsigned char>(in[1])) : -1;
    int lo = hi >= 0 ? hexValue(static_cast<unsigned char>(in[2])) : -1;
    if (lo >= 0 && (hi | lo) != 0) {
      *out++ = static_cast<char>(hi * 16 + lo);
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  return static_cast<size_t>(out - s);
}

void onCompleted(void*, MHD_Connection* conn, void** state, MHD_RequestTerminationCode) {
  setReading(conn, true);  // a kept-alive connection waits for the next request's headers
  delete static_cast<Exchange*>(*state);
  *state = nullptr;
}

}  // namespace

size_t bodyLimit(const std::string& method, const std::string& path) {
  return method == "POST" && path == "/api/restore" ? kMaxRestoreBody : kMaxBody;
}

bool splitHostPort(const std::string& addr, std::string& host, std::string& port,
                   std::string& err) {
  auto fail = [&](const char* why) {
    err = "address " + addr + ": " + why;
    return false;
  };
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size()) return fail("missing port in address");
    if (addr[close + 1] != ':') return fail("missing port in address");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (port.find_first_of("[]") != std::string::npos ||
      host.find_first_of("[]") != std::string::npos)
    return fail("unexpected bracket in address");
  return true;
}

std::string checkTLSPair(const TLSPair& tls) {
  std::string err = loadMhd();
  if (!err.empty()) return err;
  // libmicrohttpd brought GnuTLS in already; its own words name what is wrong with the pair.
  void* lib = dlopen("libgnutls.so.30", RTLD_NOW | RTLD_LOCAL);
  int (*allocate)(gnutls_certificate_credentials_t*) = nullptr;
  int (*setKey)(gnutls_certificate_credentials_t, const gnutls_datum_t*, const gnutls_datum_t*,
                gnutls_x509_crt_fmt_t) = nullptr;
  void (*release)(gnutls_certificate_credentials_t) = nullptr;
  const char* (*describe)(int) = nullptr;
  if (!lib || !librarySymbol(lib, "gnutls_certificate_allocate_credentials", allocate) ||
      !librarySymbol(lib, "gnutls_certificate_set_x509_key_mem", setKey) ||
      !librarySymbol(lib, "gnutls_certificate_free_credentials", release) ||
      !librarySymbol(lib, "gnutls_strerror", describe))
    return "the TLS library (libgnutls.so.30) cannot be loaded";
  gnutls_certificate_credentials_t cred;
  if (allocate(&cred) < 0) return "the TLS library cannot allocate credentials";
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.Cert.data())),
                      static_cast<unsigned>(tls.Cert.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.Key.data())),
                     static_cast<unsigned>(tls.Key.size())};
  int rc = setKey(cred, &cert, &key, GNUTLS_X509_FMT_PEM);
  release(cred);
  return rc < 0 ? describe(rc) : "";
}

std::string startHTTP(const std::string& addr, const HTTPApp& app, const TLSPair& tls) {
  std::string err = loadMhd();
  if (!err.empty()) return "listen tcp " + addr + ": " + err;
  // Descriptors, not the soft limit of 1024, are what the connection caps should meet first.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
    files.rlim_cur = files.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  int fd = listenOn(addr, err);
  if (fd < 0) return err;
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  MHD_OptionItem tlsOptions[4] = {{MHD_OPTION_END, 0, nullptr}};
  if (!tls.Cert.empty()) {
    flags |= MHD_USE_TLS;
    tlsOptions[0] = {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls.Cert.c_str())};
    tlsOptions[1] = {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls.Key.c_str())};
    tlsOptions[2] = {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTLSPriorities)};
    tlsOptions[3] = {MHD_OPTION_END, 0, nullptr};
  }
  MHD_Daemon* d = mhd->StartDaemon(
      flags, 0, nullptr, nullptr, onRequest, const_cast<HTTPApp*>(&app),
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT, kRequestDeadline,
      MHD_OPTION_NOTIFY_COMPLETED, onCompleted, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
      onConnection, nullptr, MHD_OPTION_UNESCAPE_CALLBACK, unescapeURL, nullptr,
      MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_ARRAY, tlsOptions, MHD_OPTION_END);
  if (!d) {
    close(fd);
    return "listen tcp " + addr + ": the HTTP server could not start";
  }
  // One watchdog serves every listener: the table of connections is the process's.
  static std::once_flag watchdog;
  std::call_once(watchdog, [] { std::thread(deadlineWatchdog).detach(); });
  return "";
}
