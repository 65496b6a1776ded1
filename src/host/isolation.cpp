#include "host/isolation.h"

#include "state/network6.h"

namespace {

const char kMark[] = "        # Clients kept apart: ";

std::string addressSet(const std::vector<std::string>& addresses) {
  std::string s = "{ ";
  for (size_t i = 0; i < addresses.size(); i++) s += (i ? ", " : "") + addresses[i];
  return s + " }";
}

// Accepts tunnel-to-tunnel traffic to and from the addresses of one family.
std::string exceptLines(const std::string& hairpin, const char* family,
                        const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "";
  const std::string set = addressSet(addresses);
  return hairpin + family + " daddr " + set + " accept\n" + hairpin + family + " saddr " + set +
         " accept\n";
}

}  // namespace

bool isolated(const Config& c) { return c.Isolate == "1"; }

std::string isolationLines(const Config& c, const std::vector<Client>& clients) {
  if (!isolated(c)) return "";
  std::vector<std::string> reach4, reach6;
  for (const Client& cl : clients) {
    if (!cl.Reachable) continue;
    reach4.push_back(cl.IP);
    std::string ip6 = clientAddress6(c.Network6, cl.IP);
    if (!ip6.empty()) reach6.push_back(ip6);
  }
  const std::string hairpin = "        iif \"" + c.Interface + "\" oif \"" + c.Interface + "\" ";
  return std::string(kMark) + "nothing from the tunnel back into it, but to and from\n"
         "        # the clients every other may reach\n" +
         exceptLines(hairpin, "ip", reach4) + exceptLines(hairpin, "ip6", reach6) + hairpin +
         "drop\n";
}

bool holdsIsolation(const std::string& rules) { return rules.find(kMark) != std::string::npos; }
