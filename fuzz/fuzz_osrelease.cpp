// /etc/os-release as read by host detection.
#include "fuzz.h"
#include "host/osdetect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OSInfo o = parseOSRelease(fuzzText(data, size));
  // Absent or empty values read as "unknown"; a value is never longer than the text.
  FUZZ_CHECK(!o.ID.empty() && !o.Version.empty());
  FUZZ_CHECK(o.ID.size() <= size || o.ID == "unknown");
  FUZZ_CHECK(o.Version.size() <= size || o.Version == "unknown");
  FUZZ_CHECK(o.Init.empty());
  return 0;
}
