// awg_config as read from disk: any text gives a Config, and a Config written back reads
// the same.
#include "fuzz.h"
#include "state/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Config c = parseConfig(fuzzText(data, size));
  try {
    // Values with a line break are refused by the writer; all others must survive.
    FUZZ_CHECK(parseConfig(configText(c, 1700000000)) == c);
  } catch (const dieError&) {
  }
  std::string quoted = unquoteShell(fuzzText(data, size));
  FUZZ_CHECK(quoted.size() <= size);
  return 0;
}
