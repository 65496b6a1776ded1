// Request bodies of the API: the create, comment and init-server members and the sync flag.
#include "fuzz.h"
#include "web/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body = fuzzText(data, size);
  std::string name, comment, iface, network, port, publicIP, dns, mtu;
  decodeBody(body, {{"name", &name}});
  decodeBody(body, {{"comment", &comment}});
  decodeBody(body, {{"interface", &iface}, {"network", &network}, {"port", &port},
                    {"public_ip", &publicIP}, {"dns", &dns}, {"mtu", &mtu}});
  decodeSyncBody(body);
  for (const std::string* s : {&name, &comment, &iface, &network, &port, &publicIP, &dns, &mtu})
    FUZZ_CHECK(s->size() <= size);
  return 0;
}
