#include "host/osdetect.h"

#include <gtest/gtest.h>

TEST(UnitOSDetect, ParseOSRelease) {
  struct Case {
    const char* Name;
    std::string Text;
    std::string ID, Version;
  } cases[] = {
      {"plain", "NAME=Ubuntu\nID=ubuntu\nVERSION_ID=22.04\n", "ubuntu", "22.04"},
      {"double quotes", "ID=\"debian\"\nVERSION_ID=\"12\"\n", "debian", "12"},
      {"single quotes", "ID='alpine'\nVERSION_ID='3.19.1'\n", "alpine", "3.19.1"},
      {"mixed quotes stay", "ID=\"ubuntu'\n", "\"ubuntu'", "unknown"},
      {"lone quote stays", "ID=\"\n", "\"", "unknown"},
      {"missing VERSION_ID", "ID=debian\n", "debian", "unknown"},
      {"empty values", "ID=\nVERSION_ID=\"\"\n", "unknown", "unknown"},
      {"empty file", "", "unknown", "unknown"},
      {"value with =", "ID=ubuntu\nVERSION_ID=a=b=c\n", "ubuntu", "a=b=c"},
      {"comments and junk", "# ID=alpine\n  #ID=debian\nno equals sign\n\n ID = ubuntu \n",
       "ubuntu", "unknown"},
      {"later line wins", "ID=debian\nID=ubuntu\nVERSION_ID=1\nVERSION_ID=2\n", "ubuntu", "2"},
      {"keys are case-sensitive", "id=ubuntu\nVersion_ID=3\n", "unknown", "unknown"},
      {"ID_LIKE ignored", "ID=pop\nID_LIKE=\"ubuntu debian\"\n", "pop", "unknown"},
      {"CRLF and no final newline", "ID=ubuntu\r\nVERSION_ID=\"24.04\"", "ubuntu", "24.04"},
      {"quotes inside trimmed", "ID=  \"Ubuntu\"  \n", "Ubuntu", "unknown"},
  };
  for (const Case& c : cases) {
    OSInfo os = parseOSRelease(c.Text);
    EXPECT_EQ(os.ID, c.ID) << c.Name;
    EXPECT_EQ(os.Version, c.Version) << c.Name;
    EXPECT_EQ(os.Init, "") << c.Name;
  }
}
