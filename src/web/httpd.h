// The HTTP transport of the web server: a listening socket we bind ourselves (so a failure
// names the system's reason) served by libmicrohttpd with one thread per connection, plain
// or over TLS. It bounds what clients can hold: one deadline for a whole request, and a cap
// on connections per client address and in total.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "web/router.h"

// Request bodies larger than bodyLimit are not kept; the request arrives with BodyTooLarge set.
constexpr size_t kMaxBody = 64 * 1024;
// The body of POST /api/restore, a whole backup archive.
constexpr size_t kMaxRestoreBody = 64u << 20;
// kMaxRestoreBody for POST /api/restore, kMaxBody for every other request.
size_t bodyLimit(const std::string& method, const std::string& path);
// Headers and body of a request must have arrived within this many seconds of its start (the
// connection's, or the end of the previous reply); an idle kept-alive connection waits as long.
constexpr unsigned kRequestDeadline = 15;
// A request admitted on its headers with a body limit above kMaxBody (a backup archive) has
// this long instead, from its start, to send that body.
constexpr unsigned kUploadDeadline = 600;
// Only one such body is received at a time, as each is held in memory whole: a second one
// arrives with UploadBusy set and without its body.
// Connections from one client address (clientKey) beyond this are closed at once.
constexpr size_t kMaxPerClient = 64;
// At this many connections a new one displaces the one that has waited longest for a request
// not yet admitted, or is closed at once when there is none.
constexpr size_t kMaxConnections = 512;

struct HTTPApp {
  // Runs on the request's headers, before any body byte is read. False: rep is the answer,
  // and the body is never read.
  std::function<bool(Request&, Reply&)> Admit;
  // Runs once the whole body is in, or BodyTooLarge or UploadBusy is set.
  std::function<void(Request&, Reply&)> Serve;
};

// A certificate chain and its private key, both PEM; empty texts mean plain HTTP.
struct TLSPair {
  std::string Cert, Key;
};

// Splits "host:port" ("[v6]:port" for IPv6); false with err naming the problem.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port, std::string& err);
// "" when key is the private key of cert's first certificate, else why not (a file that is
// not PEM, a key of another certificate), as the TLS library words it.
std::string checkTLSPair(const TLSPair& tls);
// Starts serving app on addr in background threads. Returns "" once listening, else why not
// ("listen tcp ADDR: bind: address already in use" and the like). app and tls must outlive
// the process.
std::string startHTTP(const std::string& addr, const HTTPApp& app, const TLSPair& tls);
