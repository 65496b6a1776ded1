// The route table against any method and path: the matched {id} is one whole non-empty
// segment of the path, and the id parser takes or refuses it without crashing.
#include <string>

#include "fuzz.h"
#include "ops/client.h"
#include "web/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Router router = [] {
    Router r;
    registerAPI(r);
    return r;
  }();
  std::string in = fuzzText(data, size);
  // First line the method, the rest the path.
  size_t nl = in.find('\n');
  std::string method = nl == std::string::npos ? "GET" : in.substr(0, nl);
  std::string path = nl == std::string::npos ? in : in.substr(nl + 1);
  std::string id;
  int i = router.match(method, path, id);
  FUZZ_CHECK(i >= -1 && i < static_cast<int>(router.Routes.size()));
  if (i < 0) return 0;
  const Route& r = router.Routes[i];
  FUZZ_CHECK(r.Method == method || (r.Method == "GET" && method == "HEAD"));
  if (r.Pattern.find("{id}") == std::string::npos) {
    FUZZ_CHECK(path == r.Pattern && id.empty());
    return 0;
  }
  FUZZ_CHECK(!id.empty() && id.find('/') == std::string::npos);
  FUZZ_CHECK(path.find("/" + id) != std::string::npos);
  try {
    int64_t n = parseID({id});
    FUZZ_CHECK(n >= 0);
  } catch (const dieError& e) {
    FUZZ_CHECK(std::string(e.Msg) == "Invalid ID");
  }
  return 0;
}
