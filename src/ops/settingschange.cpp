#include "ops/settingschange.h"

#include "base/console.h"
#include "base/text.h"
#include "state/clientsettings.h"

namespace {

const std::string& valueOf(const std::vector<std::string>& args, size_t& i, const char* hint) {
  if (i + 1 >= args.size()) die("%s requires a value (%s)", args[i].c_str(), hint);
  return args[++i];
}

[[noreturn]] void refuse(const std::string& err) { die("%s", err.c_str()); }

std::string allowedIPsText(const Client& cl) {
  return cl.AllowedIPs.empty() ? std::string(kDefaultAllowedIPs) + " (default: all)" : cl.AllowedIPs;
}
std::string dnsText(const Config& c, const Client& cl) {
  return cl.DNS.empty() ? c.DNS + " (the server's)" : cl.DNS;
}
std::string keepaliveText(const Client& cl) {
  if (cl.Keepalive < 0) return itoa64(kDefaultKeepalive) + " s (default)";
  return cl.Keepalive == 0 ? "off" : itoa64(cl.Keepalive) + " s";
}
std::string rateText(const Client& cl) {
  if (cl.RateDown == 0 && cl.RateUp == 0) return "no limit";
  auto one = [](int64_t r) { return r == 0 ? std::string("no limit") : formatRate(r); };
  return one(cl.RateDown) + " down, " + one(cl.RateUp) + " up";
}
std::string reachableText(const Client& cl) { return cl.Reachable ? "on" : "off"; }

}  // namespace

bool isSettingsOption(const std::string& a) {
  return a == "--allowed-ips" || a == "--dns" || a == "--keepalive" || a == "--rate" ||
         a == "--reachable";
}

void parseSettingsOption(const Config& c, const std::vector<std::string>& args, size_t& i,
                         SettingsChange& ch) {
  const std::string a = args[i];
  std::string err;
  if (a == "--allowed-ips") {
    const std::string& v = valueOf(args, i, "networks, all, vpn-only, private or default");
    std::string out;
    if (lower(trim(v)) != "default" && !parseAllowedIPs(v, c, out, err)) refuse(err);
    ch.AllowedIPs = out;
  } else if (a == "--dns") {
    const std::string& v = valueOf(args, i, "addresses such as 1.1.1.1, or default");
    std::string out;
    if (lower(trim(v)) != "default" && !parseClientDNS(v, out, err)) refuse(err);
    ch.DNS = out;
  } else if (a == "--keepalive") {
    const std::string& v = valueOf(args, i, "seconds, off or default");
    std::string word = lower(trim(v));
    int64_t n = word == "off" ? 0 : -1;
    if (word != "off" && word != "default" && !parseKeepalive(v, n, err)) refuse(err);
    ch.Keepalive = n;
  } else if (a == "--rate") {
    const std::string& v = valueOf(args, i, "DOWN[/UP] such as 10mbit/2mbit, or off");
    int64_t down = 0, up = 0;
    if (lower(trim(v)) != "off" && !parseRates(v, down, up, err)) refuse(err);
    ch.RateDown = down;
    ch.RateUp = up;
  } else if (a == "--reachable") {
    const std::string& v = valueOf(args, i, "on or off");
    std::string word = lower(trim(v));
    if (word != "on" && word != "off")
      die("Invalid reachable %s: expected on or off", quote(v).c_str());
    ch.Reachable = word == "on";
  } else {
    die("Unknown option: %s", a.c_str());
  }
}

SettingsChange parseSettingsArgs(const Config& c, const std::vector<std::string>& args,
                                 size_t from) {
  SettingsChange ch;
  for (size_t i = from; i < args.size(); i++) parseSettingsOption(c, args, i, ch);
  return ch;
}

void applySettingsChange(Client& cl, const SettingsChange& ch) {
  if (ch.AllowedIPs) cl.AllowedIPs = *ch.AllowedIPs;
  if (ch.DNS) cl.DNS = *ch.DNS;
  if (ch.Keepalive) cl.Keepalive = *ch.Keepalive;
  if (ch.RateDown) cl.RateDown = *ch.RateDown;
  if (ch.RateUp) cl.RateUp = *ch.RateUp;
  if (ch.Reachable) cl.Reachable = *ch.Reachable;
}

std::string settingsText(const Config& c, const Client& cl) {
  std::string t;
  t += "  allowed IPs  " + allowedIPsText(cl) + "\n";
  t += "  DNS          " + dnsText(c, cl) + "\n";
  t += "  keepalive    " + keepaliveText(cl) + "\n";
  t += "  rate         " + rateText(cl) + "\n";
  t += "  reachable    " + reachableText(cl) + "\n";
  return t;
}

std::vector<std::string> settingsDiff(const Config& c, const Client& before, const Client& after) {
  std::vector<std::string> lines;
  auto add = [&](const char* name, const std::string& was, const std::string& now) {
    if (was != now) lines.push_back(std::string(name) + " " + was + " → " + now);
  };
  add("allowed IPs", allowedIPsText(before), allowedIPsText(after));
  add("DNS", dnsText(c, before), dnsText(c, after));
  add("keepalive", keepaliveText(before), keepaliveText(after));
  add("rate", rateText(before), rateText(after));
  add("reachable", reachableText(before), reachableText(after));
  return lines;
}
