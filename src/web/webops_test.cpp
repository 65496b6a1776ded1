#include "web/webops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/paths.h"

namespace {

TEST(WebOpsHidePrivateKey, Masking) {
  struct Case {
    const char* Name;
    const char* In;
    const char* Want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"server key", "[Interface]\nPrivateKey = abc+/=\nAddress = 10.8.0.1/24\n",
       "[Interface]\nPrivateKey = <hidden>\nAddress = 10.8.0.1/24\n"},
      {"no final newline kept", "PresharedKey = xyz=", "PresharedKey = <hidden>"},
      {"cut after the first =", "PrivateKey=a=b=c\n", "PrivateKey= <hidden>\n"},
      {"leading white space stays", "  \tPresharedKey = k\n", "  \tPresharedKey = <hidden>\n"},
      {"public key untouched", "PublicKey = pub=\n", "PublicKey = pub=\n"},
      {"key line without =", "PrivateKey\nPresharedKey pending\n",
       "PrivateKey\nPresharedKey pending\n"},
      {"other case masked as well", "privatekey = abc\nPRESHAREDKEY=def\n",
       "privatekey = <hidden>\nPRESHAREDKEY= <hidden>\n"},
      {"key named later in a line untouched", "# PrivateKey = none\nPostUp = x PrivateKey=y\n",
       "# PrivateKey = none\nPostUp = x PrivateKey=y\n"},
      {"blank lines kept", "\n\n[Peer]\nPresharedKey = p1\n\n[Peer]\nPresharedKey = p2\n\n",
       "\n\n[Peer]\nPresharedKey = <hidden>\n\n[Peer]\nPresharedKey = <hidden>\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(hidePrivateKey(c.In), c.Want) << c.Name;
}

struct TempFile {
  std::string Path;
  explicit TempFile(const std::string& text) {
    char tmpl[] = "/tmp/webops_test_XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    close(fd);
    Path = tmpl;
    std::ofstream(Path, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove(Path); }
};

std::string filtered(const std::string& path) {
  testing::internal::CaptureStdout();
  printFilteredConfig(path);
  return testing::internal::GetCapturedStdout();
}

TEST(WebOpsPrintFilteredConfig, Lines) {
  struct Case {
    const char* Name;
    const char* In;
    const char* Want;
  };
  const Case cases[] = {
      {"server configuration",
       "# AmneziaWG Corvane config\n"
       "# written 2026-01-01\n"
       "\n"
       "SERVER_NETWORK=\"10.8.0.0/24\"\n"
       "SERVER_INTERFACE=\"awg0\"\n"
       "SERVER_PUBLIC_PORT=\"51820\"\n"
       "SERVER_PUBLIC_IP=\"203.0.113.1\"\n"
       "SERVER_PRIVATE_KEY=\"priv\"\n"
       "SERVER_PUBLIC_KEY=\"pub\"\n"
       "   \t\n"
       "DNS_SERVER=\"1.1.1.1\"\n"
       "SERVER_MTU=\"1420\"\n"
       "AWG_JC=\"4\"\n"
       "AWG_H4=\"12345\"\n",
       "SERVER_NETWORK=\"10.8.0.0/24\"\n"
       "SERVER_INTERFACE=\"awg0\"\n"
       "SERVER_PUBLIC_PORT=\"51820\"\n"
       "SERVER_PUBLIC_IP=\"203.0.113.1\"\n"
       "DNS_SERVER=\"1.1.1.1\"\n"
       "SERVER_MTU=\"1420\"\n"
       "AWG_JC=\"4\"\n"
       "AWG_H4=\"12345\"\n"},
      {"secrets anywhere in a line", "A=PRIVATE\nB=x KEY y\nAWG_WEB_PASSWORD=z\nC=keep\n",
       "C=keep\n"},
      {"only a line that starts with # is a comment", "  # indented\nX=1 # note\n",
       "  # indented\nX=1 # note\n"},
      {"last line without newline", "X=1\nY=2", "X=1\nY=2\n"},
      {"lower-case words are not secrets", "private=1\nkey=2\n", "private=1\nkey=2\n"},
  };
  for (const Case& c : cases) {
    TempFile f(c.In);
    EXPECT_EQ(filtered(f.Path), c.Want) << c.Name;
  }
  EXPECT_EQ(filtered("/nonexistent/awg_config"), "");
}

}  // namespace
