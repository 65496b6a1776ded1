// Which AmneziaWG protocol the installed awg speaks, told without any effect on the host: from
// the fields its usage text lists, or from the dump of an interface that runs.
#pragma once

#include <string>

enum class AwgProtocol { Unknown, V1, V2 };

// From what `awg show --help` prints: 2.0 lists s3 and i1 among the fields it shows, 1.0 lists
// dump and neither of them; Unknown for any other text.
AwgProtocol protocolFromUsage(const std::string& usage);
// From `awg show IFACE dump`: its interface line has 20 fields on 2.0 and 13 on 1.0; Unknown
// for any other count (plain WireGuard's has 4).
AwgProtocol protocolFromDump(const std::string& dump);
// The installed awg's protocol: its usage text, or when that tells nothing the dump of iface
// while iface runs (empty: no dump). Unknown when neither tells, which a caller that needs 2.0
// takes as not 2.0.
AwgProtocol installedAwgProtocol(const std::string& iface);
// "AmneziaWG 1.0", "AmneziaWG 2.0", or "an unknown AmneziaWG version".
const char* awgProtocolName(AwgProtocol p);
