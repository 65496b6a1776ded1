// awg_clients.json: any text is either refused or read, and what was read is written and
// read back unchanged.
#include "fuzz.h"
#include "state/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = fuzzText(data, size);
  // The hand reader of the plain shape reads only what the JSON library reads, the same way.
  std::vector<Client> plain, library;
  if (parsePlainRegistry(text, plain)) {
    FUZZ_CHECK(parseRegistryJSON(text, library));
    FUZZ_CHECK(plain == library);
  }
  std::vector<Client> list;
  if (!parseRegistry(text, list)) return 0;
  std::vector<Client> again;
  FUZZ_CHECK(parseRegistry(registryJSON(list), again));
  FUZZ_CHECK(again == list);
  if (!list.empty()) {
    FUZZ_CHECK(findClient(list, list.front().ID) == &list.front());
    getLastIP(list);
    try {
      int64_t next = getNextID(list);
      FUZZ_CHECK(next >= 1);
      for (const Client& c : list) FUZZ_CHECK(next > c.ID);
    } catch (const dieError&) {
      // The registry holds the largest ID: no next one, and no wrap to a negative one.
    }
  }
  return 0;
}
