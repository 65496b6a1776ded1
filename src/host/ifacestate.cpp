#include "host/ifacestate.h"

#include "base/files.h"
#include "base/runner.h"

IfaceState awgIfaceState(const std::string& iface) {
  RunError err = runQuiet("awg", {"show", iface});
  if (!err) return IfaceState{IfaceState::kUp, ""};
  // Exit status 1 is awg's answer for a device that does not exist. Any other failure (awg
  // killed, missing, not started) says nothing, unless the kernel has no such interface.
  if (err.ExitStatus == 1 || !fileExists("/sys/class/net/" + iface))
    return IfaceState{IfaceState::kDown, ""};
  return IfaceState{IfaceState::kUnknown, err.Text};
}

bool awgIfaceUp(const std::string& iface) { return awgIfaceState(iface).Is == IfaceState::kUp; }
