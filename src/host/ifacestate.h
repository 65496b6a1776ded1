// Whether an AmneziaWG interface is up, for what changes it live.
#pragma once

#include <string>

// Whether the interface is up, as `awg show IFACE` answers. Down only when the interface
// does not exist (awg's exit status 1, or no /sys/class/net/IFACE); Unknown, with Err, when
// awg could not answer for an interface that exists.
struct IfaceState {
  enum Kind { kUp, kDown, kUnknown } Is;
  std::string Err;
};
IfaceState awgIfaceState(const std::string& iface);
// Up as awgIfaceState says, for what only shows the state.
bool awgIfaceUp(const std::string& iface);
