#include "state/registry.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/paths.h"
#include "base/text.h"
#include "test_support.h"

namespace {

Client client(int64_t id, const std::string& ip, const std::string& comment = "") {
  // Wraps for the extreme IDs instead of overflowing.
  int64_t created = static_cast<int64_t>(uint64_t{1700000000} + static_cast<uint64_t>(id));
  return Client{id,        "phone" + std::to_string(id), ip,     "pub" + std::to_string(id),
                "priv",    "psk",                        "ACTIVE", created,
                comment};
}

std::vector<Client> ids(std::initializer_list<int64_t> list) {
  std::vector<Client> out;
  for (int64_t id : list) out.push_back(client(id, "10.8.0." + std::to_string(id + 1)));
  return out;
}

TEST(UnitRegistry, JSONText) {
  struct Case {
    const char* Name;
    std::vector<Client> In;
    std::string Want;
  } cases[] = {
      {"empty", {}, "[]"},
      {"one without comment",
       {Client{1, "phone", "10.8.0.2", "PUB", "PRIV", "PSK", "ACTIVE", 1700000000, ""}},
       "[\n"
       "  {\n"
       "    \"id\": 1,\n"
       "    \"name\": \"phone\",\n"
       "    \"ip\": \"10.8.0.2\",\n"
       "    \"public_key\": \"PUB\",\n"
       "    \"private_key\": \"PRIV\",\n"
       "    \"psk_key\": \"PSK\",\n"
       "    \"is_enabled\": \"ACTIVE\",\n"
       "    \"created_at\": 1700000000\n"
       "  }\n"
       "]"},
      {"two, the second with a comment",
       {Client{1, "a", "10.8.0.2", "P1", "K1", "S1", "ACTIVE", 5, ""},
        Client{-7, "b", "10.8.0.3", "P2", "K2", "S2", "DISABLED", -1, "<my & \"laptop\">"}},
       "[\n"
       "  {\n"
       "    \"id\": 1,\n"
       "    \"name\": \"a\",\n"
       "    \"ip\": \"10.8.0.2\",\n"
       "    \"public_key\": \"P1\",\n"
       "    \"private_key\": \"K1\",\n"
       "    \"psk_key\": \"S1\",\n"
       "    \"is_enabled\": \"ACTIVE\",\n"
       "    \"created_at\": 5\n"
       "  },\n"
       "  {\n"
       "    \"id\": -7,\n"
       "    \"name\": \"b\",\n"
       "    \"ip\": \"10.8.0.3\",\n"
       "    \"public_key\": \"P2\",\n"
       "    \"private_key\": \"K2\",\n"
       "    \"psk_key\": \"S2\",\n"
       "    \"is_enabled\": \"DISABLED\",\n"
       "    \"created_at\": -1,\n"
       "    \"comment\": \"\\u003cmy \\u0026 \\\"laptop\\\"\\u003e\"\n"
       "  }\n"
       "]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registryJSON(c.In), c.Want) << c.Name;
    std::vector<Client> back;
    ASSERT_TRUE(parseRegistry(c.Want, back)) << c.Name;
    EXPECT_EQ(registryJSON(back), c.Want) << c.Name << ": a registry without limits is rewritten as it was";
  }
}

TEST(UnitRegistry, LimitsAndUnknownMembersAreKept) {
  // A newer version's members: kept after the known ones, in their order, whatever they hold.
  const std::string text =
      "[\n"
      "  {\n"
      "    \"id\": 5,\n"
      "    \"name\": \"phone\",\n"
      "    \"ip\": \"10.8.0.6\",\n"
      "    \"public_key\": \"P\",\n"
      "    \"private_key\": \"K\",\n"
      "    \"psk_key\": \"S\",\n"
      "    \"is_enabled\": \"DISABLED\",\n"
      "    \"created_at\": 1700000000,\n"
      "    \"comment\": \"kid\",\n"
      "    \"expires_at\": 1801439999,\n"
      "    \"quota_bytes\": 100000000000,\n"
      "    \"quota_period\": \"month\",\n"
      "    \"disabled_by\": \"quota\",\n"
      "    \"zz_later\": \"kept\",\n"
      "    \"nested\": {\n"
      "      \"id\": \"not ours\",\n"
      "      \"list\": [\n"
      "        1,\n"
      "        2.5,\n"
      "        true,\n"
      "        null,\n"
      "        {\n"
      "          \"\\u003c\": []\n"
      "        }\n"
      "      ]\n"
      "    },\n"
      "    \"a_number\": -3\n"
      "  },\n"
      "  {\n"
      "    \"id\": 6,\n"
      "    \"name\": \"tablet\",\n"
      "    \"ip\": \"10.8.0.7\",\n"
      "    \"public_key\": \"P6\",\n"
      "    \"private_key\": \"K6\",\n"
      "    \"psk_key\": \"S6\",\n"
      "    \"is_enabled\": \"ACTIVE\",\n"
      "    \"created_at\": 1700000001,\n"
      "    \"expires_at\": 1801439999\n"
      "  }\n"
      "]";
  std::vector<Client> list;
  ASSERT_TRUE(parseRegistry(text, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ExpiresAt, 1801439999);
  EXPECT_EQ(list[0].QuotaBytes, 100000000000);
  EXPECT_EQ(list[0].QuotaPeriod, "month");
  EXPECT_EQ(list[0].DisabledBy, "quota");
  ASSERT_TRUE(list[0].Extra.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : list[0].Extra.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"zz_later", "nested", "a_number"}));
  EXPECT_TRUE(list[1].Extra.is_null());
  EXPECT_EQ(registryJSON(list), text) << "rewritten byte for byte";
  list[0].QuotaBytes = 0;
  list[0].QuotaPeriod = "";
  std::string cleared = registryJSON(list);
  EXPECT_EQ(cleared.find("quota_"), std::string::npos) << cleared;
  EXPECT_NE(cleared.find("\"zz_later\": \"kept\""), std::string::npos) << cleared;
}

// The registry as the JSON library writes it from a tree: what registryJSON writes by hand.
std::string libraryRegistryText(const std::vector<Client>& list) {
  ojson arr = ojson::array();
  for (const Client& c : list) {
    ojson o = ojson::object();
    o["id"] = c.ID;
    o["name"] = c.Name;
    o["ip"] = c.IP;
    o["public_key"] = c.PublicKey;
    o["private_key"] = c.PrivateKey;
    o["psk_key"] = c.PSKKey;
    o["is_enabled"] = c.IsEnabled;
    o["created_at"] = c.CreatedAt;
    if (!c.Comment.empty()) o["comment"] = c.Comment;
    if (c.ExpiresAt != 0) o["expires_at"] = c.ExpiresAt;
    if (c.QuotaBytes != 0) o["quota_bytes"] = c.QuotaBytes;
    if (!c.QuotaPeriod.empty()) o["quota_period"] = c.QuotaPeriod;
    if (!c.DisabledBy.empty()) o["disabled_by"] = c.DisabledBy;
    if (!c.AllowedIPs.empty()) o["allowed_ips"] = c.AllowedIPs;
    if (!c.DNS.empty()) o["dns"] = c.DNS;
    if (c.Keepalive != -1) o["keepalive"] = c.Keepalive;
    if (c.RateDown != 0) o["rate_down"] = c.RateDown;
    if (c.RateUp != 0) o["rate_up"] = c.RateUp;
    if (c.Reachable) o["reachable"] = true;
    if (c.ThenRate != 0) o["then_rate"] = c.ThenRate;
    if (!c.ThrottledBy.empty()) o["throttled_by"] = c.ThrottledBy;
    if (c.Extra.is_object())
      for (const auto& [key, value] : c.Extra.items()) o[key] = value;
    arr.push_back(std::move(o));
  }
  return jsonText(arr, 2);
}

TEST(UnitRegistry, WrittenAsTheLibraryWritesIt) {
  Client limits = client(8, "10.8.0.9", "kid's");
  limits.ExpiresAt = -1;
  limits.QuotaBytes = INT64_MAX;
  limits.QuotaPeriod = "month";
  limits.DisabledBy = "quota";
  Client extra = client(9, "10.8.0.10");
  extra.Extra = ojson::parse(R"({"later": {"list": [1, 2.5, true, null, {"<k>": []}, {}], "e": {}},
                                 "s": "a\nb", "n": -3, "u": "\u00fc", "z": null})");
  Client settings = client(10, "10.8.0.11");
  settings.AllowedIPs = "10.8.0.0/24, fd00::/64";
  settings.DNS = "9.9.9.9";
  settings.Keepalive = 0;
  settings.RateUp = 2000000;
  settings.Reachable = true;
  settings.ThenRate = 1000;
  settings.ThrottledBy = "quota";
  settings.Extra = ojson::parse(R"({"later": 1})");
  Client odd{INT64_MIN, "", "", "", "", "", "", 0, ""};
  Client bytes = client(3, "10.8.0.4", "bad \xC3 byte \xff, tab\t, \x01, \"q\" \\ </script> &amp;");
  bytes.Name = "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\xB1";
  std::vector<std::vector<Client>> cases = {
      {}, {client(1, "10.8.0.2")}, {limits, extra}, {odd}, {bytes, client(1, "10.8.0.2"), extra},
      {settings, limits},
  };
  for (const auto& list : cases) {
    std::string want = libraryRegistryText(list);
    EXPECT_EQ(registryJSON(list), want);
  }
}

TEST(UnitRegistry, StoreLeavesWhatItWroteToTheNextRead) {
  Client bytes = client(2, "10.8.0.3", "bad \xff");
  Client extra = client(3, "10.8.0.4");
  extra.Extra = ojson::parse(R"({"x": [1, {"y": 2}]})");
  for (const auto& list : std::vector<std::vector<Client>>{{client(1, "10.8.0.2")}, {bytes}, {extra}}) {
    ScopedProgramDir dir;
    initStorage();
    ASSERT_EQ(storeRegistry(list), "");
    std::vector<Client> decoded;
    ASSERT_TRUE(parseRegistry(slurp(registryFile), decoded));
    EXPECT_EQ(loadRegistry(), decoded) << "the same as a fresh read of the file";
  }
}

TEST(UnitRegistry, BothReadersKeepUnknownMembersAlike) {
  const char* texts[] = {
      "[{\"id\": 1, \"x\": 7, \"y\": \"s\", \"z\": null}]",
      "[{\"x\": 1, \"id\": 2, \"x\": \"again\"}]",  // a repeated member keeps its place
      "[{\"expires_at\": 17, \"quota_bytes\": 5, \"quota_period\": \"total\", \"disabled_by\": \"expiry\"}]",
      "[{\"expires_at\": 17, \"expires_at\": null, \"quota_period\": \"a\", \"quota_period\": null}]",
      "[{\"x\": 0}, {\"y\": -9223372036854775808}, {}]",
      "[{\"x\": true, \"reachable\": true, \"y\": false, \"reachable\": false}]",
      "[{\"keepalive\": 0, \"rate_up\": 1000, \"dns\": \"::1\", \"allowed_ips\": null}]",
  };
  for (const char* text : texts) {
    std::vector<Client> plain, library;
    ASSERT_TRUE(parsePlainRegistry(text, plain)) << text;
    ASSERT_TRUE(parseRegistryJSON(text, library)) << text;
    EXPECT_EQ(plain, library) << text;
    EXPECT_EQ(registryJSON(plain), registryJSON(library)) << text;
    std::vector<Client> again;
    ASSERT_TRUE(parseRegistry(registryJSON(plain), again)) << text;
    EXPECT_EQ(again, plain) << text;
  }
  std::vector<Client> out;
  ASSERT_TRUE(parseRegistry("[{\"x\": 1, \"id\": 2, \"x\": \"again\"}]", out));
  EXPECT_EQ(out[0].Extra.dump(), "{\"x\":\"again\"}");
}

TEST(UnitRegistry, InvalidUTF8IsReplacedNotFatal) {
  std::vector<Client> list = {client(1, "10.8.0.2", "bad \xC3 byte \xff")};
  std::string text;
  ASSERT_NO_THROW(text = registryJSON(list));
  std::vector<Client> back;
  ASSERT_TRUE(parseRegistry(text, back)) << text;
  EXPECT_EQ(back[0].Comment, "bad \xEF\xBF\xBD byte \xEF\xBF\xBD");
}

TEST(UnitRegistry, HandEditedInvalidUTF8Reads) {
  std::vector<Client> back;
  ASSERT_TRUE(parseRegistry("[{\"id\": 2, \"name\": \"caf\xe9\"}]", back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].ID, 2);
  EXPECT_EQ(back[0].Name, "caf\xEF\xBF\xBD");
}

TEST(UnitRegistry, SaveThenLoadRoundTrips) {
  std::vector<std::vector<Client>> cases = {
      {},
      {client(1, "10.8.0.2")},
      {client(3, "10.8.0.4", "<b>Tom & Jerry</b>"), client(1, "10.8.0.2"),
       client(9223372036854775807, "10.8.0.9", "ü — \"quoted\" \\ back\tslash")},
      {Client{-9223372036854775807 - 1, "", "", "", "", "", "DISABLED", 0, ""}},
  };
  for (const auto& list : cases) {
    ScopedProgramDir dir;
    initStorage();
    saveRegistry(list);
    std::string text = slurp(registryFile);
    EXPECT_EQ(text, registryJSON(list));
    EXPECT_EQ(text.back(), ']') << "no line feed after the closing bracket";
    EXPECT_EQ(loadRegistry(), list) << text;
    EXPECT_EQ(fileMode(registryFile), 0600u) << text;
    EXPECT_EQ(dirEntries(dataDir), std::vector<std::string>{"awg_clients.json"})
        << "no temporary file left";
  }
}

TEST(UnitRegistry, ParseValidity) {
  struct Case {
    const char* Name;
    std::string Text;
    bool Valid;
    size_t Count;
  } cases[] = {
      {"empty file", "", false, 0},
      {"white space only", " \n", false, 0},
      {"object", "{}", false, 0},
      {"object with members", "{\"id\": 1}", false, 0},
      {"string", "\"[]\"", false, 0},
      {"number", "1", false, 0},
      {"syntax error", "[{\"id\": 1,}]", false, 0},
      {"trailing text", "[] []", false, 0},
      {"null", "null", true, 0},
      {"empty array", "[]", true, 0},
      {"empty array, pretty", "[\n]\n", true, 0},
      {"fractional id", "[{\"id\": 1.5}]", false, 0},
      {"id written as a fraction", "[{\"id\": 1.0}]", false, 0},
      {"id with exponent", "[{\"id\": 1e2}]", false, 0},
      {"largest id", "[{\"id\": 9223372036854775807}]", true, 1},
      {"id over int64", "[{\"id\": 9223372036854775808}]", false, 0},
      {"huge id", "[{\"id\": 123456789012345678901234567890}]", false, 0},
      {"smallest id", "[{\"id\": -9223372036854775808}]", true, 1},
      {"id under int64", "[{\"id\": -9223372036854775809}]", false, 0},
      {"string id", "[{\"id\": \"1\"}]", false, 0},
      {"bool id", "[{\"id\": true}]", false, 0},
      {"null id", "[{\"id\": null, \"name\": \"a\"}]", true, 1},
      {"fractional created_at", "[{\"created_at\": 1700000000.5}]", false, 0},
      {"huge created_at", "[{\"created_at\": 99999999999999999999}]", false, 0},
      {"string created_at", "[{\"created_at\": \"1700000000\"}]", false, 0},
      {"number name", "[{\"name\": 5}]", false, 0},
      {"array comment", "[{\"comment\": []}]", false, 0},
      {"bool is_enabled", "[{\"is_enabled\": true}]", false, 0},
      {"element not an object", "[1]", false, 0},
      {"element a string", "[\"a\"]", false, 0},
      {"null element", "[null]", true, 1},
      {"unknown keys ignored", "[{\"id\": 1, \"extra\": [1, {\"x\": 2.5}]}, {}]", true, 2},
      {"known key inside an unknown one", "[{\"extra\": {\"id\": \"x\", \"name\": 5}}]", true, 1},
      {"object name", "[{\"name\": {\"a\": \"b\"}}]", false, 0},
      {"bad value given again validly", "[{\"id\": \"x\", \"id\": 3}]", true, 1},
      {"valid value given again badly", "[{\"id\": 3, \"id\": \"x\"}]", false, 0},
      {"string expires_at", "[{\"expires_at\": \"2027-01-31\"}]", false, 0},
      {"fractional quota_bytes", "[{\"quota_bytes\": 1.5}]", false, 0},
      {"huge quota_bytes", "[{\"quota_bytes\": 9223372036854775808}]", false, 0},
      {"number quota_period", "[{\"quota_period\": 1}]", false, 0},
      {"bool disabled_by", "[{\"disabled_by\": true}]", false, 0},
      {"null limits", "[{\"expires_at\": null, \"quota_bytes\": null, \"disabled_by\": null}]", true, 1},
      {"settings", "[{\"allowed_ips\": \"10.8.0.0/24, fd00::/64\", \"dns\": \"1.1.1.1, ::1\","
                   " \"keepalive\": 25, \"rate_down\": 1000, \"rate_up\": 100000000000,"
                   " \"reachable\": true, \"then_rate\": 1000000}]", true, 1},
      {"null settings", "[{\"allowed_ips\": null, \"dns\": null, \"keepalive\": null,"
                        " \"rate_down\": null, \"reachable\": null, \"then_rate\": null}]", true, 1},
      {"keepalive none", "[{\"keepalive\": 0}]", true, 1},
      {"keepalive largest", "[{\"keepalive\": 65535}]", true, 1},
      {"keepalive too large", "[{\"keepalive\": 65536}]", false, 0},
      {"keepalive negative", "[{\"keepalive\": -1}]", false, 0},
      {"keepalive text", "[{\"keepalive\": \"25\"}]", false, 0},
      {"rate below 1kbit", "[{\"rate_down\": 999}]", false, 0},
      {"rate above 100gbit", "[{\"rate_up\": 100000000001}]", false, 0},
      {"rate negative", "[{\"then_rate\": -1000}]", false, 0},
      {"rate zero is none", "[{\"rate_down\": 0, \"rate_up\": 0, \"then_rate\": 0}]", true, 1},
      {"rate text", "[{\"rate_down\": \"10mbit\"}]", false, 0},
      {"allowed_ips not a network", "[{\"allowed_ips\": \"10.8.0.0/33\"}]", false, 0},
      {"allowed_ips a preset name", "[{\"allowed_ips\": \"vpn-only\"}]", false, 0},
      {"allowed_ips a line break", "[{\"allowed_ips\": \"10.0.0.0/8\\nPostUp = x\"}]", false, 0},
      {"allowed_ips empty", "[{\"allowed_ips\": \"\"}]", true, 1},
      {"dns a name", "[{\"dns\": \"dns.example\"}]", false, 0},
      {"dns twice", "[{\"dns\": \"1.1.1.1, 1.1.1.1\"}]", false, 0},
      {"dns number", "[{\"dns\": 1}]", false, 0},
      {"reachable false", "[{\"reachable\": false}]", true, 1},
      {"reachable text", "[{\"reachable\": \"true\"}]", false, 0},
      {"reachable number", "[{\"reachable\": 1}]", false, 0},
      {"bad setting given again validly", "[{\"keepalive\": 70000, \"keepalive\": 30}]", true, 1},
  };
  for (const Case& c : cases) {
    std::vector<Client> out = {client(42, "sentinel")};
    bool ok = parseRegistry(c.Text, out);
    EXPECT_EQ(ok, c.Valid) << c.Name;
    if (ok) {
      EXPECT_EQ(out.size(), c.Count) << c.Name;
    }
    // The hand reader only ever reads what the library reads, the same way; its rows for
    // list take the same texts and hold the same four fields.
    std::vector<Client> plain, library;
    std::vector<ClientRow> rows;
    bool rowsRead = parsePlainRows(c.Text, rows);
    EXPECT_EQ(rowsRead, parsePlainRegistry(c.Text, plain)) << c.Name;
    if (rowsRead) {
      EXPECT_TRUE(parseRegistryJSON(c.Text, library)) << c.Name;
      EXPECT_EQ(plain, library) << c.Name;
      EXPECT_EQ(rows, clientRows(plain)) << c.Name;
    }
  }
}

TEST(UnitRegistry, PlainReaderTakesWhatTheWriterWrites) {
  std::vector<Client> ascii = {client(1, "10.8.0.2", "laptop, 2nd"),
                               client(9223372036854775807, "10.8.0.9"),
                               Client{-9223372036854775807 - 1, "", "", "", "", "", "DISABLED", 0, ""}};
  std::vector<Client> got;
  for (const std::string& text : {registryJSON(ascii), std::string("[{\"id\":1,\"name\":\"a\"},{}]"),
                                  std::string(" [ { \"id\" : -0 , \"x\" : 7 , \"name\" : null } ] ")}) {
    ASSERT_TRUE(parsePlainRegistry(text, got)) << text;
    std::vector<Client> library;
    ASSERT_TRUE(parseRegistryJSON(text, library)) << text;
    EXPECT_EQ(got, library) << text;
  }
  ASSERT_TRUE(parsePlainRegistry(registryJSON(ascii), got));
  EXPECT_EQ(got, ascii);
  std::vector<ClientRow> rows;
  std::string text = registryJSON(ascii);
  ASSERT_TRUE(parsePlainRows(text, rows));
  EXPECT_EQ(rows, clientRows(ascii));
  // Left to the library: escapes, other bytes, other values and numbers, and invalid text.
  for (const char* text : {"[{\"comment\": \"\\u003cb\"}]", "[{\"name\": \"\xc3\xbc\"}]",
                           "[{\"x\": []}]", "[{\"x\": {}}]", "[{\"id\": 1.0}]", "[{\"id\": 01}]",
                           "[{\"id\": 9223372036854775808}]", "[null]", "null", "\xef\xbb\xbf[]",
                           "[{\"id\": \"1\"}]", "[{\"name\": 5}]", "[{\"id\": 1,}]", "[{\"a\"}]", "[",
                           "[] x", "[{\"name\": \"tab\there\"}]", "[{\"id\": -}]", "[{\"id\": nul}]"}) {
    EXPECT_FALSE(parsePlainRegistry(text, got)) << text;
  }
}

TEST(UnitRegistry, ParseFields) {
  std::vector<Client> out;
  ASSERT_TRUE(parseRegistry(
      "[{\"created_at\": 17, \"comment\": \"hi \\u003c\", \"is_enabled\": \"DISABLED\","
      " \"psk_key\": \"S\", \"private_key\": \"K\", \"public_key\": \"P\", \"ip\": \"10.8.0.9\","
      " \"name\": \"n\", \"id\": 4}, {\"name\": \"only\"}]",
      out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Client{4, "n", "10.8.0.9", "P", "K", "S", "DISABLED", 17, "hi <"}));
  EXPECT_EQ(out[1], (Client{0, "only", "", "", "", "", "", 0, ""})) << "absent keys are zero";
  ASSERT_TRUE(parseRegistry("[{\"name\": \"a\", \"id\": 2, \"name\": \"b\", \"id\": null}]", out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Name, "b") << "a member given twice counts with its last value";
  EXPECT_EQ(out[0].ID, 0) << "a later null resets the field";
}

Client idOnly(int64_t id) {
  Client c;
  c.ID = id;
  return c;
}

TEST(UnitRegistry, SettingsReadBack) {
  struct Case {
    const char* Text;
    Client Want;
  } cases[] = {
      {"[{\"id\": 1}]", idOnly(1)},
      {"[{\"id\": 1, \"keepalive\": 0}]", [] { Client c = idOnly(1); c.Keepalive = 0; return c; }()},
      {"[{\"id\": 1, \"keepalive\": 9, \"keepalive\": null}]", idOnly(1)},
      {"[{\"id\": 1, \"reachable\": true, \"rate_down\": 2000000, \"dns\": \"::1\"}]", [] {
         Client c = idOnly(1);
         c.Reachable = true;
         c.RateDown = 2000000;
         c.DNS = "::1";
         return c;
       }()},
  };
  for (const Case& c : cases) {
    std::vector<Client> plain, library;
    ASSERT_TRUE(parsePlainRegistry(c.Text, plain)) << c.Text;
    ASSERT_TRUE(parseRegistryJSON(c.Text, library)) << c.Text;
    ASSERT_EQ(plain.size(), 1u) << c.Text;
    EXPECT_EQ(plain[0], c.Want) << c.Text;
    EXPECT_EQ(library, plain) << c.Text;
  }
  // Settings at their defaults leave the text as a registry without them.
  Client plainClient = client(1, "10.8.0.2");
  Client set = plainClient;
  set.AllowedIPs = "10.8.0.0/24";
  set.Keepalive = 15;
  set.RateDown = set.RateUp = 1000000;
  set.Reachable = true;
  set.ThenRate = 500000;
  set.DNS = "1.1.1.1";
  std::string text = registryJSON({set});
  const std::string members =
      "    \"created_at\": 1700000001,\n    \"allowed_ips\": \"10.8.0.0/24\",\n"
      "    \"dns\": \"1.1.1.1\",\n    \"keepalive\": 15,\n    \"rate_down\": 1000000,\n"
      "    \"rate_up\": 1000000,\n    \"reachable\": true,\n    \"then_rate\": 500000\n  }";
  EXPECT_NE(text.find(members), std::string::npos) << "after the limits, in this order: " << text;
  std::vector<Client> back;
  ASSERT_TRUE(parsePlainRegistry(text, back)) << text;
  EXPECT_EQ(back, std::vector<Client>{set});
  set.AllowedIPs = set.DNS = "";
  set.Keepalive = -1;
  set.RateDown = set.RateUp = set.ThenRate = 0;
  set.Reachable = false;
  EXPECT_EQ(registryJSON({set}), registryJSON({plainClient}));
}

TEST(UnitRegistry, FaultNamesTheClientAndMember) {
  struct Case {
    const char* Text;
    const char* Want;
  } cases[] = {
      {"[{\"id\": 1}, {\"keepalive\": 70000, \"id\": 4}]", "client 4: member \"keepalive\" holds 70000"},
      {"[{\"id\": 2, \"allowed_ips\": \"all\"}]", "client 2: member \"allowed_ips\" holds \"all\""},
      {"[{\"id\": 3, \"reachable\": \"yes\"}]", "client 3: member \"reachable\" holds \"yes\""},
      {"[{\"id\": 5, \"name\": true}]", "client 5: member \"name\" holds a value of another type"},
      {"[{\"id\": 6}", ""},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    std::vector<Client> out;
    std::string fault = "unset";
    EXPECT_FALSE(parseRegistryJSON(c.Text, out, &fault)) << c.Text;
    EXPECT_EQ(fault, c.Want) << c.Text;
  }
}

TEST(UnitRegistry, EveryLoadReadsTheFileAsItIsNow) {
  ScopedProgramDir dir;
  initStorage();
  // Rewritten in place with the same size, then back, then broken: each load follows.
  std::string a = registryJSON({client(1, "10.8.0.2")});
  std::string b = registryJSON({client(2, "10.8.0.3")});
  ASSERT_EQ(a.size(), b.size());
  for (const std::string* text : {&a, &b, &a}) {
    spit(registryFile, *text);
    std::vector<Client> got = loadRegistry();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ID, text == &a ? 1 : 2);
  }
  spit(registryFile, a.substr(0, a.size() - 1));
  EXPECT_EQ(dieMessage([] { loadRegistry(); }), "Registry JSON is invalid");
}

// A file left alone for a while is then known by its stamp and not read again; a change in
// place, with the same size, is still seen.
TEST(UnitRegistry, ALoadKnownByItsStampSeesAChangeInPlace) {
  ScopedProgramDir dir;
  initStorage();
  std::string a = registryJSON({client(1, "10.8.0.2")});
  std::string b = registryJSON({client(2, "10.8.0.3")});
  spit(registryFile, a);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::shared_ptr<const std::vector<Client>> first = loadRegistryShared();
  EXPECT_EQ(loadRegistryShared(), first) << "the same file: the same decoded registry";
  ASSERT_EQ(a.size(), b.size());
  std::fstream(registryFile, std::ios::in | std::ios::out | std::ios::binary) << b;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::vector<Client> got = loadRegistry();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, 2) << "the same inode and size, but its stamp changed";
}

TEST(UnitRegistry, LoadDies) {
  struct Case {
    const char* Name;
    const char* Text;  // nullptr means no file
    const char* Prefix;
  } cases[] = {
      {"missing file", nullptr, "Failed to read registry: "},
      {"empty file", "", "Registry JSON is invalid"},
      {"object", "{}", "Registry JSON is invalid"},
      {"fractional id", "[{\"id\": 2.5}]", "Registry JSON is invalid"},
  };
  for (const Case& c : cases) {
    ScopedProgramDir dir;
    ASSERT_EQ(mkdir(dataDir.c_str(), 0755), 0);
    if (c.Text) spit(registryFile, c.Text);
    std::string msg = dieMessage([] { loadRegistry(); });
    EXPECT_TRUE(hasPrefix(msg, c.Prefix)) << c.Name << ": " << msg;
    EXPECT_EQ(dieMessage([] {
                RegistryRows reg;
                readRegistryRows(reg);
              }),
              msg)
        << c.Name;
  }
}

TEST(UnitRegistry, RowsOfEveryShape) {
  // The plain shape, and texts only the library reads: escapes, UTF-8 fixed up, null.
  std::vector<Client> list = {client(1, "10.8.0.2"), client(2, "10.8.0.3")};
  list[1].Name = "caf\xc3\xa9";
  list[1].IsEnabled = "DISABLED";
  for (const std::string& text : {registryJSON({list[0]}), registryJSON(list),
                                  std::string("[{\"id\": 7, \"name\": \"a\\\"b\", \"ip\": \"x\"}]"),
                                  std::string("[{\"id\": 8, \"name\": \"\xff\"}]"), std::string("null")}) {
    ScopedProgramDir dir;
    ASSERT_EQ(mkdir(dataDir.c_str(), 0755), 0);
    spit(registryFile, text);
    RegistryRows reg;
    readRegistryRows(reg);
    EXPECT_EQ(reg.Rows, clientRows(loadRegistry())) << text;
  }
}

// One line per row, as a listing shows them.
std::string rowsText(const std::vector<ClientRow>& rows) {
  std::string out;
  for (const ClientRow& r : rows)
    out += std::to_string(r.ID) + " " + std::string(r.Name) + " " + std::string(r.IP) + " " +
           std::string(r.IsEnabled) + "\n";
  return out;
}

TEST(UnitRegistry, ListingOfARegistryChangedWhileItIsRendered) {
  std::vector<Client> before, after = {client(7, "10.8.0.9")};
  for (int64_t id = 1; id <= 60; id++) before.push_back(client(id, "10.8.0." + std::to_string(id + 1)));
  const std::string beforeText = registryJSON(before), afterText = registryJSON(after);
  auto cut = [](off_t length) { ASSERT_EQ(truncate(registryFile.c_str(), length), 0); };
  const off_t size = static_cast<off_t>(beforeText.size());
  struct Case {
    const char* Name;
    std::function<void()> Change;        // made in place while the first rendering runs
    const std::vector<Client>* Listed;   // nullptr: refused
  } cases[] = {
      {"left alone", [] {}, &before},
      {"replaced whole by a rename",
       [&] {
         spit(registryFile + ".new", afterText);
         ASSERT_EQ(rename((registryFile + ".new").c_str(), registryFile.c_str()), 0);
       },
       &before},
      {"rewritten in place", [&] { spit(registryFile, afterText); }, &after},
      {"cut to half", [&] { cut(size / 2); }, nullptr},
      {"cut within its last page", [&] { cut(size - 3); }, nullptr},
      {"cut and grown back to its length", [&] {
         cut(size / 3);
         cut(size);
       }, nullptr},
  };
  for (const Case& c : cases) {
    ScopedProgramDir dir;
    ASSERT_EQ(mkdir(dataDir.c_str(), 0755), 0);
    spit(registryFile, beforeText);
    int renders = 0;
    std::string listed;
    std::string died = dieMessage([&] {
      listed = registryListing([&](const std::vector<ClientRow>& rows) {
        if (renders++ == 0) c.Change();
        return rowsText(rows);
      });
    });
    EXPECT_LE(renders, 2) << c.Name;
    EXPECT_EQ(listed.find('\0'), std::string::npos) << c.Name;
    if (c.Listed) {
      EXPECT_EQ(died, kNoDie) << c.Name;
      EXPECT_EQ(listed, rowsText(clientRows(*c.Listed))) << c.Name;
    } else {
      EXPECT_EQ(died, "Registry JSON is invalid") << c.Name;
    }
  }
}

TEST(UnitRegistry, LoadNullIsEmpty) {
  ScopedProgramDir dir;
  ASSERT_EQ(mkdir(dataDir.c_str(), 0755), 0);
  spit(registryFile, "null");
  EXPECT_TRUE(loadRegistry().empty());
}

TEST(UnitRegistry, InitStorageCreatesEmptyRegistry) {
  ScopedProgramDir dir;
  mode_t old = umask(022);
  initStorage();
  umask(old);
  EXPECT_TRUE(std::filesystem::is_directory(dataDir));
  EXPECT_TRUE(std::filesystem::is_directory(clientDir));
  EXPECT_EQ(slurp(registryFile), "[]");
  EXPECT_EQ(fileMode(registryFile), 0644u);
  EXPECT_EQ(fileMode(dataDir), 0755u);
  EXPECT_EQ(fileMode(clientDir), 0755u);

  saveRegistry({client(1, "10.8.0.2")});
  EXPECT_EQ(fileMode(registryFile), 0600u) << "after the first save";
  initStorage();
  EXPECT_EQ(loadRegistry().size(), 1u) << "an existing registry is kept";
}

TEST(UnitRegistry, ProcessesStartingAtOnceNeverSeeAHalfMadeRegistry) {
  // Each round, 16 processes find no registry and create it at the same moment; every one
  // must then read a complete "[]" (an exclusive create followed by a write let a reader in
  // between see an empty file).
  for (int round = 0; round < 20; round++) {
    ScopedProgramDir dir;
    std::vector<pid_t> kids;
    for (int i = 0; i < 16; i++) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        initStorage();
        _exit(loadRegistry().empty() ? 0 : 3);
      }
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_EQ(dirEntries(dataDir), std::vector<std::string>{"awg_clients.json"}) << "no temporary file left";
    EXPECT_EQ(slurp(registryFile), "[]");
  }
}

TEST(UnitRegistry, InitStorageDies) {
  struct Case {
    const char* Name;
    std::function<void(const ScopedProgramDir&)> Setup;
    const char* Prefix;
  } cases[] = {
      {"data dir blocked by a file", [](const ScopedProgramDir&) { spit(dataDir, "x"); },
       "Failed to create data dir: "},
      {"client dir blocked by a file", [](const ScopedProgramDir&) { spit(clientDir, "x"); },
       "Failed to create client dir: "},
      {"invalid registry",
       [](const ScopedProgramDir&) {
         mkdir(dataDir.c_str(), 0755);
         spit(registryFile, "{}");
       },
       "Registry JSON is invalid"},
      {"empty registry file",
       [](const ScopedProgramDir&) {
         mkdir(dataDir.c_str(), 0755);
         spit(registryFile, "");
       },
       "Registry JSON is invalid"},
  };
  for (const Case& c : cases) {
    ScopedProgramDir dir;
    c.Setup(dir);
    std::string msg = dieMessage([] { initStorage(); });
    EXPECT_TRUE(hasPrefix(msg, c.Prefix)) << c.Name << ": " << msg;
  }
}

TEST(UnitRegistry, SaveFailureKeepsNoTemporaryFile) {
  ScopedProgramDir dir;
  initStorage();
  saveRegistry({client(1, "10.8.0.2")});
  std::string before = slurp(registryFile);

  // A non-empty directory in place of the registry makes the rename fail.
  std::string saved = registryFile;
  registryFile = dataDir + "/blocked";
  ASSERT_EQ(mkdir(registryFile.c_str(), 0755), 0);
  spit(registryFile + "/keep", "x");
  std::string msg = dieMessage([] { saveRegistry({client(2, "10.8.0.3")}); });
  EXPECT_TRUE(hasPrefix(msg, "Failed to update registry: ")) << msg;
  EXPECT_EQ(dirEntries(dataDir), (std::vector<std::string>{"awg_clients.json", "blocked"}));
  registryFile = saved;
  EXPECT_EQ(slurp(registryFile), before);

  std::filesystem::remove_all(dataDir);
  msg = dieMessage([] { saveRegistry({}); });
  EXPECT_TRUE(hasPrefix(msg, "Failed to update registry: ")) << "missing data dir: " << msg;
}

TEST(UnitRegistry, NextID) {
  struct Case {
    std::vector<Client> List;
    int64_t Want;
  } cases[] = {
      {ids({}), 1},
      {ids({1, 2, 5}), 6},
      {ids({0}), 1},
      {ids({5, 3}), 6},
      {ids({-4}), 1},
      {ids({2, 9, 4}), 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(getNextID(c.List), c.Want) << registryJSON(c.List);
  }
  EXPECT_EQ(getNextID(ids({INT64_MAX - 1})), INT64_MAX);
  EXPECT_EQ(dieMessage([] { getNextID(ids({3, INT64_MAX})); }),
            "No free client ID: the registry holds ID 9223372036854775807");
}

TEST(UnitRegistry, LastIP) {
  struct Case {
    const char* Name;
    std::vector<Client> List;
    std::string Want;
  } cases[] = {
      {"empty", {}, ""},
      {"one", {client(1, "10.8.0.2")}, "10.8.0.2"},
      {"highest id, not highest address", {client(3, "10.8.0.4"), client(7, "10.8.0.3")},
       "10.8.0.3"},
      {"highest id first in list", {client(7, "10.8.0.3"), client(3, "10.8.0.4")}, "10.8.0.3"},
      {"disabled counts",
       {client(1, "10.8.0.2"), Client{2, "d", "10.8.0.9", "", "", "", "DISABLED", 0, ""}},
       "10.8.0.9"},
      {"a hand-edited highest id twice: the later one",
       {client(5, "10.8.0.6"), client(2, "10.8.0.3"), client(5, "10.8.0.8"), client(1, "10.8.0.2")},
       "10.8.0.8"},
  };
  for (const Case& c : cases) {
    std::vector<Client> copy = c.List;
    EXPECT_EQ(getLastIP(c.List), c.Want) << c.Name;
    EXPECT_EQ(c.List, copy) << c.Name << ": list order unchanged";
  }
}

TEST(UnitRegistry, FindClient) {
  std::vector<Client> list = {client(4, "10.8.0.5"), client(2, "10.8.0.3"),
                              client(4, "10.8.0.9")};
  Client* c = findClient(list, 4);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, &list[0]) << "the first with that id";
  c->Comment = "changed";
  EXPECT_EQ(list[0].Comment, "changed");
  EXPECT_EQ(findClient(list, 2), &list[1]);
  EXPECT_EQ(findClient(list, 3), nullptr);
  std::vector<Client> empty;
  EXPECT_EQ(findClient(empty, 1), nullptr);
}

TEST(UnitRegistry, NowUnixIsWholeSecondsNow) {
  // The precise clock: time() reads a coarse one that can lag it by a tick across a second.
  auto realtime = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
  };
  int64_t before = realtime();
  int64_t now = nowUnix();
  int64_t after = realtime();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
