#include "base/json.h"

#include <gtest/gtest.h>

namespace {

TEST(UnitJSON, StringsAppendedAsTheWriterWritesThem) {
  const std::string cases[] = {
      "",
      "plain text 123 =+/",
      "quote \" and back\\slash",
      "<b>Tom & Jerry</b>",
      "tab\tnew line\ncarriage\rbell\x07 nul" + std::string(1, '\0') + "end",
      "delete \x7f",
      "ü — ✓ 😀",
      "bad \xff byte, cut \xe2\x82",
  };
  for (const std::string& s : cases) {
    std::string out = "x";
    appendJSONString(out, s);
    EXPECT_EQ(out, "x" + jsonText(nlohmann::json(s), -1)) << s;
  }
}

}  // namespace
