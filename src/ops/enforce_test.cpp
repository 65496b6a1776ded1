#include "ops/enforce.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.h"
#include "state/registry.h"
#include "test_support.h"

namespace {

// The command line's look at the registry before it decodes it says what the decoded
// registry says, on every shape the registry can take; and dies as its decoding does.
TEST(UnitEnforce, RegistryHoldsLimitsAsTheDecodedRegistryDoes) {
  struct Case {
    const char* Name;
    std::string Text;
    bool Want;
  } cases[] = {
      {"empty", "[]", false},
      {"null", "null", false},
      {"no limits", "[{\"id\": 1, \"name\": \"a\", \"ip\": \"10.8.0.2\", \"is_enabled\": \"ACTIVE\"}]",
       false},
      {"an expiry", "[{\"id\": 1}, {\"id\": 2, \"expires_at\": 1760000000}]", true},
      {"a quota", "[{\"id\": 1, \"quota_bytes\": 1000}]", true},
      {"disabled by one", "[{\"id\": 1, \"is_enabled\": \"DISABLED\", \"disabled_by\": \"expiry\"}]",
       true},
      {"slowed by one", "[{\"id\": 1, \"throttled_by\": \"quota\"}]", true},
      {"zero and null are none",
       "[{\"expires_at\": 0, \"quota_bytes\": null, \"disabled_by\": \"\", \"throttled_by\": null}]",
       false},
      {"a later member of the same name counts", "[{\"expires_at\": 5, \"expires_at\": null}]", false},
      {"given after a zero", "[{\"quota_bytes\": 0, \"quota_bytes\": 7}]", true},
      {"an unknown member of that name inside another", "[{\"x\": {\"expires_at\": 5}}]", false},
      {"a text only the library reads", "[{\"name\": \"a\\u00e9\", \"expires_at\": 5}]", true},
      {"the same without a limit", "[{\"name\": \"a\\u00e9\"}]", false},
  };
  for (const Case& c : cases) {
    ScopedProgramDir dir;
    ASSERT_EQ(mkdir(dataDir.c_str(), 0755), 0);
    spit(registryFile, c.Text);
    EXPECT_EQ(registryHoldsLimits(), c.Want) << c.Name;
    EXPECT_EQ(anyLimits(loadRegistry()), c.Want) << c.Name;
  }
  for (const char* text : {"[{\"expires_at\": \"soon\"}]", "[{", "{}"}) {
    ScopedProgramDir dir;
    ASSERT_EQ(mkdir(dataDir.c_str(), 0755), 0);
    spit(registryFile, text);
    EXPECT_EQ(dieMessage([] { registryHoldsLimits(); }), "Registry JSON is invalid") << text;
    EXPECT_EQ(dieMessage([] { loadRegistry(); }), "Registry JSON is invalid") << text;
  }
}

}  // namespace
