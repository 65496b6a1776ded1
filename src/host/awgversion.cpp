#include "host/awgversion.h"

#include <algorithm>
#include <vector>

#include "base/runner.h"
#include "base/text.h"

namespace {

// The words of the usage's last bracket, "[public-key | ... | dump | jc | ... | i5]".
std::vector<std::string> shownFields(const std::string& usage) {
  size_t open = usage.rfind('[');
  size_t close = open == std::string::npos ? open : usage.find(']', open);
  if (close == std::string::npos) return {};
  std::vector<std::string> words = split(usage.substr(open + 1, close - open - 1), '|');
  for (std::string& w : words) w = trim(w);
  return words;
}

}  // namespace

AwgProtocol protocolFromUsage(const std::string& usage) {
  // Only the usage of show itself: an error text of another awg has no such line.
  if (usage.find("Usage: ") == std::string::npos ||
      usage.find(" show { <interface>") == std::string::npos)
    return AwgProtocol::Unknown;
  std::vector<std::string> words = shownFields(usage);
  auto has = [&](const char* w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  if (has("s3") && has("i1")) return AwgProtocol::V2;
  if (has("dump") && !has("s3") && !has("i1")) return AwgProtocol::V1;
  return AwgProtocol::Unknown;
}

AwgProtocol protocolFromDump(const std::string& dump) {
  size_t first = dump.find_first_not_of("\r\n");
  if (first == std::string::npos) return AwgProtocol::Unknown;
  size_t end = dump.find('\n', first);
  std::string line = dump.substr(first, end == std::string::npos ? end : end - first);
  // An I1-I5 value may hold spaces, never a tab.
  size_t n = std::count(line.begin(), line.end(), '\t') + 1;
  if (n == 20) return AwgProtocol::V2;
  if (n == 13) return AwgProtocol::V1;
  return AwgProtocol::Unknown;
}

AwgProtocol installedAwgProtocol(const std::string& iface) {
  RunOutput help = captureWithInput("", "awg", {"show", "--help"});
  AwgProtocol p = protocolFromUsage(help.ErrText + "\n" + help.Text);
  if (p != AwgProtocol::Unknown || iface.empty()) return p;
  // Its stderr is kept too: an interface that is down is no news to the administrator.
  RunOutput dump = captureWithInput("", "awg", {"show", iface, "dump"});
  return dump.Err ? AwgProtocol::Unknown : protocolFromDump(dump.Text);
}

const char* awgProtocolName(AwgProtocol p) {
  switch (p) {
    case AwgProtocol::V1: return "AmneziaWG 1.0";
    case AwgProtocol::V2: return "AmneziaWG 2.0";
    case AwgProtocol::Unknown: break;
  }
  return "an unknown AmneziaWG version";
}
