#include "host/osdetect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/console.h"
#include "base/text.h"
#include "base/util.h"
#include "state/config.h"

namespace {

const char kReleaseFile[] = "/etc/os-release";

// The whole release file, or false when it cannot be opened. A read error ends the
// reading quietly with what was read so far.
bool readRelease(std::string& text) {
  int fd = open(kReleaseFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ScopeGuard closeFd([fd] { close(fd); });
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

OSInfo parseOSRelease(const std::string& text) {
  std::string id, version;
  for (const std::string& raw : split(text, '\n')) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = unquoteShell(line.substr(eq + 1));
    if (key == "ID") id = value;
    else if (key == "VERSION_ID") version = value;
  }
  return OSInfo{valueOr(id, "unknown"), valueOr(version, "unknown"), ""};
}

OSInfo detectOS() {
  std::string text;
  if (!readRelease(text)) die("Cannot detect OS: /etc/os-release not found");
  OSInfo os = parseOSRelease(text);
  if (os.ID == "alpine") {
    os.Init = "openrc";
  } else if (os.ID == "debian" || os.ID == "ubuntu") {
    os.Init = "systemd";
  } else {
    die("Unsupported OS: %s (supported: ubuntu, debian, alpine)", os.ID.c_str());
  }
  info("Detected OS: %s %s (init: %s)", os.ID.c_str(), os.Version.c_str(), os.Init.c_str());
  return os;
}
