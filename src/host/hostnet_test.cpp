#include "host/hostnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"

TEST(UnitHostnet, DefaultRouteFrom) {
  struct Case {
    const char* Name;
    std::string Routes, Want;
  } cases[] = {
      {"usual", "default via 192.0.2.1 dev eth0 proto dhcp metric 100\n"
                "192.0.2.0/24 dev eth0 proto kernel scope link src 192.0.2.10\n",
       "eth0"},
      {"default not first", "10.0.0.0/8 dev ens4 scope link\n"
                            "default via 10.0.0.1 dev ens4\n", "ens4"},
      {"first default wins", "default via 192.0.2.1 dev eth0\ndefault via 198.51.100.1 dev eth1\n",
       "eth0"},
      {"without gateway", "default dev eth0 scope link\n", "eth0"},
      {"without gateway, bare", "default dev ppp0\n", "ppp0"},
      {"dev before via", "default dev eth1 via 192.0.2.1 metric 5\n", "eth1"},
      {"no device skipped", "unreachable default metric 4278198272\ndefault via 192.0.2.1\n"
                            "default via 192.0.2.1 dev eth2\n", "eth2"},
      {"dev as the last word", "default via 192.0.2.1 dev\n", ""},
      {"no default", "192.0.2.0/24 dev eth0 proto kernel scope link\n", ""},
      {"empty", "", ""},
      {"tabs and runs of spaces", "default\tvia  192.0.2.1 \t dev   enp1s0  onlink", "enp1s0"},
      {"word inside a line", "10.1.0.0/16 via 10.0.0.1 dev defaultnet metric 5\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(defaultRouteFrom(c.Routes), c.Want) << c.Name;
}

namespace {

// A tiny HTTP server on 127.0.0.1 that answers each path with a canned response and
// remembers the request head it got for each path.
class LocalServer {
 public:
  explicit LocalServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string head(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    return heads_[path];
  }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::vector<std::string> first = fields(req.substr(0, req.find("\r\n")));
      std::string path = first.size() > 1 ? first[1] : "";
      {
        std::lock_guard<std::mutex> l(mu_);
        heads_[path] = req;
      }
      std::string resp = answers_.count(path) ? answers_[path] : status(404, "");
      size_t done = 0;
      while (done < resp.size()) {
        ssize_t n = send(c, resp.data() + done, resp.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(c);
    }
  }

 public:
  static std::string status(int code, const std::string& body,
                            const std::string& type = "text/plain") {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  std::map<std::string, std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> heads_;
};

const std::string kBody64 = "203.0.113.9" + std::string(53, ' ');

LocalServer& server() {
  static LocalServer s({
      {"/ip", LocalServer::status(200, "203.0.113.7")},
      {"/newline", LocalServer::status(200, "  198.51.100.4\r\n")},
      {"/mapped", LocalServer::status(200, "::ffff:192.0.2.33\n")},
      {"/v6", LocalServer::status(200, "2001:db8::1\n")},
      {"/busy", LocalServer::status(503, "203.0.113.7")},
      {"/created", LocalServer::status(201, "192.0.2.8")},
      {"/redirect", "HTTP/1.1 302 Found\r\nLocation: /ip\r\nContent-Length: 0\r\n\r\n"},
      {"/html", LocalServer::status(200, "<html><body>203.0.113.7</body></html>", "text/html")},
      {"/empty", LocalServer::status(200, "")},
      {"/leading-zero", LocalServer::status(200, "203.0.113.07")},
      {"/exactly64", LocalServer::status(200, kBody64)},
      {"/long", LocalServer::status(200, kBody64 + " ")},
      {"/chunked-long", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "b\r\n203.0.113.7\r\n40\r\n" + std::string(64, ' ') + "\r\n0\r\n\r\n"},
  });
  return s;
}

}  // namespace

TEST(UnitHostnet, RouterAdvertisedDefaultRoute) {
  struct Case {
    std::string Routes, Want;
  } cases[] = {
      {"default via fe80::1 dev eth0 proto ra metric 1024 expires 1790sec pref medium\n", "eth0"},
      {"default via 2001:db8::1 dev ens3 proto static metric 1024 pref medium\n", ""},
      {"default dev he-ipv6 metric 1024 pref medium\n", ""},
      {"2001:db8::/64 dev eth0 proto ra metric 256\n"
       "default via fe80::1 dev eth1 proto ra metric 1024\n", "eth1"},
      {"", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(raDefaultRouteFrom(k.Routes), k.Want) << k.Routes;
}

TEST(UnitHostnet, ForwardingSysctlLines) {
  struct Case {
    bool IPv6;
    std::string RADev, Want;
  } cases[] = {
      {false, "", "net.ipv4.ip_forward=1\n"},
      {false, "eth0", "net.ipv4.ip_forward=1\n"},
      {true, "", "net.ipv4.ip_forward=1\nnet.ipv6.conf.all.forwarding=1\n"},
      {true, "eth0",
       "net.ipv4.ip_forward=1\nnet.ipv6.conf.all.forwarding=1\nnet.ipv6.conf.eth0.accept_ra=2\n"},
  };
  for (const Case& k : cases) EXPECT_EQ(forwardingSysctlText(k.IPv6, k.RADev), k.Want);
}

TEST(UnitHostnet, PublicIPv6Answer) {
  struct Case {
    std::string Body, Want;
  } cases[] = {
      {"2a01:4f8:c0c:1234::2\n", "2a01:4f8:c0c:1234::2"},
      {"  2001:db8::7 ", "2001:db8::7"},
      {"fd00::1", ""},
      {"fe80::1", ""},
      {"::ffff:192.0.2.33", ""},
      {"203.0.113.7", ""},
      {"<html>", ""},
      {"", ""},
  };
  for (const Case& k : cases) EXPECT_EQ(publicIPv6Answer(k.Body), k.Want) << k.Body;
}

TEST(UnitHostnet, FetchIPv4) {
  struct Case {
    std::string Path, Want;
  } cases[] = {
      {"/ip", "203.0.113.7"},
      {"/newline", "198.51.100.4"},
      {"/mapped", "::ffff:192.0.2.33"},
      {"/v6", ""},
      {"/busy", ""},
      {"/created", "192.0.2.8"},
      {"/redirect", ""},
      {"/html", ""},
      {"/empty", ""},
      {"/leading-zero", ""},
      {"/exactly64", "203.0.113.9"},
      {"/long", ""},
      {"/chunked-long", ""},
      {"/missing", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fetchIPv4(server().url(c.Path)), c.Want) << c.Path;
}

TEST(UnitHostnet, FetchSendsHeadersAndIgnoresProxyEnvironment) {
  // A proxy that nobody listens on: any use of it would fail the request.
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "all_proxy", "ALL_PROXY"};
  for (const char* v : vars) setenv(v, "http://127.0.0.1:9", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  std::string got = fetchIPv4(server().url("/ip"));
  for (const char* v : vars) unsetenv(v);
  EXPECT_EQ(got, "203.0.113.7");
  std::string head = server().head("/ip");
  EXPECT_TRUE(hasPrefix(head, "GET /ip HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: curl/8.0.0\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept: text/plain\r\n"), std::string::npos) << head;
}

TEST(UnitHostnet, DetectPublicIPTakesFirstUsableAnswer) {
  LocalServer& s = server();
  EXPECT_EQ(detectPublicIP({s.url("/v6"), s.url("/busy"), s.url("/newline"), s.url("/ip")}),
            "198.51.100.4");
  EXPECT_EQ(detectPublicIP({s.url("/v6"), s.url("/busy"), s.url("/html")}), "");
  EXPECT_EQ(detectPublicIP({}), "");
}

TEST(UnitHostnet, PublicEndpoints) {
  ASSERT_EQ(publicIPEndpoints.size(), 3u);
  EXPECT_TRUE(publicIPEndpoints[0].ends_with("/ip"));
  for (const std::string& e : publicIPEndpoints) EXPECT_TRUE(hasPrefix(e, "https://")) << e;
  EXPECT_TRUE(publicIPEndpoints[1].ends_with("/"));
  EXPECT_TRUE(publicIPEndpoints[2].ends_with("/"));
}

TEST(UnitHostnet, ForwardDropChains) {
  const std::string meta =
      R"({"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}})";
  auto ruleset = [&](const std::string& items) {
    return R"({"nftables": [)" + meta + (items.empty() ? "" : ", " + items) + "]}";
  };
  const std::string dockerForward =
      R"({"chain": {"family": "ip", "table": "filter", "name": "FORWARD", "handle": 1, "type": "filter", "hook": "forward", "prio": 0, "policy": "drop"}})";
  const std::string ownForward =
      R"({"chain": {"family": "inet", "table": "awg_awg0", "name": "forward", "handle": 1, "type": "filter", "hook": "forward", "prio": 0, "policy": "drop"}})";
  const std::string acceptForward =
      R"({"chain": {"family": "inet", "table": "fw", "name": "fwd", "handle": 1, "type": "filter", "hook": "forward", "prio": 0, "policy": "accept"}})";
  const std::string dropInput =
      R"({"chain": {"family": "inet", "table": "fw", "name": "in", "handle": 2, "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}})";
  const std::string plainChain = R"({"chain": {"family": "ip", "table": "filter", "name": "DOCKER", "handle": 2}})";
  const std::string ruleNamingAwg0 =
      R"({"rule": {"family": "ip", "table": "filter", "chain": "FORWARD", "handle": 5, "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "awg0"}}, {"accept": null}]}})";
  const std::string ruleNamingOther =
      R"({"rule": {"family": "ip", "table": "filter", "chain": "FORWARD", "handle": 6, "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "docker0"}}, {"accept": null}]}})";
  struct Case {
    const char* Name;
    std::string JSON;
    std::vector<std::string> Want;  // "family table chain"
  } cases[] = {
      {"empty ruleset", ruleset(""), {}},
      {"docker's forward drop", ruleset(dockerForward + ", " + plainChain), {"ip filter FORWARD"}},
      {"our own table", ruleset(ownForward), {}},
      {"accepting forward chain", ruleset(acceptForward + ", " + dropInput), {}},
      {"a rule already lets awg0 through", ruleset(dockerForward + ", " + ruleNamingAwg0), {}},
      {"a rule for another interface", ruleset(dockerForward + ", " + ruleNamingOther),
       {"ip filter FORWARD"}},
      {"not JSON", "Error: nft not permitted", {}},
      {"no list", R"({"nftables": 3})", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const ForwardDrop& d : forwardDropChains(c.JSON, "awg0"))
      got.push_back(d.Family + " " + d.Table + " " + d.Chain);
    EXPECT_EQ(got, c.Want) << c.Name;
  }
}
