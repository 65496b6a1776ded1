#include "host/deps.h"

#include <ctime>

#include "base/console.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/runner.h"
#include "host/osdetect.h"
#include "state/config.h"
#include "state/registry.h"

namespace {

// apt-get and add-apt-repository must never stop for a question.
const std::vector<std::string> kAptEnv = {"DEBIAN_FRONTEND=noninteractive"};

void installApt() {
  runOrDie2(kAptEnv, "apt-get", {"update", "-qq"});
  std::string headers = "linux-headers-" + unameRelease();
  runOrDie2(kAptEnv, "apt-get",
            {"install", "-y", "software-properties-common", "python3-launchpadlib", "gnupg2",
             headers, "curl"});
  runOrDie2(kAptEnv, "add-apt-repository", {"-y", "ppa:amnezia/ppa"});
  runOrDie2(kAptEnv, "apt-get", {"update", "-qq"});
  runOrDie2(kAptEnv, "apt-get",
            {"install", "-y", "amneziawg", "amneziawg-tools", "jq", "qrencode", "nftables"});
}

void installApk() {
  runOrDie("apk", {"update"});
  runOrDie("apk",
           {"add", "amneziawg-tools", "jq", "libqrencode-tools", "nftables", "curl", "util-linux"});
  warn("On Alpine the AmneziaWG kernel module may need to be provided");
  warn("separately (DKMS/akmods or a prebuilt module for your kernel)");
}

// RFC 3339 in UTC with whole seconds: YYYY-MM-DDTHH:MM:SSZ.
std::string utcNow() {
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string unameRelease() {
  RunOutput out = output("uname", {"-r"});
  if (out.Err) die("uname -r failed: %s", out.Err.Text.c_str());
  return out.Text;
}

void installDeps() {
  OSInfo os = detectOS();
  info("Installing AmneziaWG dependencies for %s %s...", os.ID.c_str(), os.Version.c_str());
  if (os.ID == "alpine") {
    installApk();
  } else {
    installApt();
  }

  State s;
  s.DepsInstalled = true;
  s.InstalledAt = utcNow();
  s.OSID = os.ID;
  s.OSVersion = os.Version;
  saveState(s);
  info("Dependencies installed");
  info("State recorded: %s (deps_installed=true)", stateFile.c_str());
  info("Next step: run 'init-server' to configure and start the server");
}
