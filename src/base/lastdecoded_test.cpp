#include "base/lastdecoded.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// Writes text into path in place and dates it a minute back, so that its stamp is settled.
void writeSettled(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  struct timeval past[2];
  gettimeofday(&past[0], nullptr);
  past[0].tv_sec -= 60;
  past[1] = past[0];
  ASSERT_EQ(::utimes(path.c_str(), past), 0);
}

struct Counted {
  int Decodes = 0;
  std::shared_ptr<const std::string> operator()(const std::string& text) {
    Decodes++;
    if (text == "refused") return nullptr;
    return std::make_shared<const std::string>("decoded " + text);
  }
};

}  // namespace

TEST(LastDecoded, DecodesOnlyWhatChanged) {
  TempDir dir;
  const std::string path = dir.path("f");
  LastDecoded<std::string> cache;
  Counted decode;
  struct Step {
    const char* Name;
    const char* Text;     // written before the load; nullptr: the file is left as it is
    int Decodes;          // decodes so far
    const char* Value;    // what the load gives; nullptr: nothing
    bool Kept;            // the very value the previous load gave
  };
  const Step steps[] = {
      {"first load", "a", 1, "decoded a", false},
      {"unchanged", nullptr, 1, "decoded a", true},
      {"the same text written again", "a", 1, "decoded a", true},
      {"another text", "b", 2, "decoded b", false},
      {"a refused text", "refused", 3, nullptr, false},
      {"refused again: nothing was kept of it", nullptr, 4, nullptr, false},
      {"back to the text kept: found without decoding", "b", 4, "decoded b", true},
  };
  std::shared_ptr<const std::string> last;
  for (const Step& s : steps) {
    if (s.Text) writeSettled(path, s.Text);
    auto loaded = cache.load(path, [&](const std::string& t) { return decode(t); });
    EXPECT_EQ(decode.Decodes, s.Decodes) << s.Name;
    EXPECT_EQ(loaded.Err, "") << s.Name;
    if (!s.Value) {
      EXPECT_EQ(loaded.Value, nullptr) << s.Name;
      continue;  // the value kept is still the last one given
    }
    ASSERT_NE(loaded.Value, nullptr) << s.Name;
    EXPECT_EQ(*loaded.Value, s.Value) << s.Name;
    if (s.Kept) {
      EXPECT_EQ(loaded.Value, last) << s.Name;
    }
    last = loaded.Value;
  }
}

TEST(LastDecoded, AFileThatCannotBeReadSaysWhy) {
  TempDir dir;
  LastDecoded<std::string> cache;
  Counted decode;
  auto loaded = cache.load(dir.path("missing"), [&](const std::string& t) { return decode(t); });
  EXPECT_EQ(loaded.Value, nullptr);
  EXPECT_EQ(loaded.Errnum, ENOENT);
  EXPECT_NE(loaded.Err.find("missing"), std::string::npos) << loaded.Err;
  EXPECT_EQ(decode.Decodes, 0);
}

// A file changed within the last second may change again inside the same tick of the file
// system's clock without a new stamp: it is read every time, and what it then holds counts.
TEST(LastDecoded, AFreshlyChangedFileIsReadEveryTime) {
  TempDir dir;
  const std::string path = dir.path("f");
  LastDecoded<std::string> cache;
  Counted decode;
  std::ofstream(path) << "a";
  auto decodeIt = [&](const std::string& t) { return decode(t); };
  EXPECT_EQ(*cache.load(path, decodeIt).Value, "decoded a");
  std::ofstream(path, std::ios::trunc) << "c";
  EXPECT_EQ(*cache.load(path, decodeIt).Value, "decoded c");
  EXPECT_EQ(decode.Decodes, 2);
}

// Loads that all find a file changed at once (every connection of the web server after a
// change) read and decode it once between them: the others wait for that decoding and share
// it, instead of each holding a text and a decoding of its own.
TEST(LastDecoded, LoadsAtOnceDecodeOnce) {
  TempDir dir;
  const std::string path = dir.path("f");
  for (bool settled : {true, false}) {
    SCOPED_TRACE(settled ? "settled" : "just written");
    if (settled)
      writeSettled(path, "text");
    else
      std::ofstream(path, std::ios::trunc) << "text";
    LastDecoded<std::string> cache;
    std::atomic<int> decodes{0};
    std::vector<std::thread> loads;
    std::vector<std::shared_ptr<const std::string>> got(8);
    for (size_t i = 0; i < got.size(); i++)
      loads.emplace_back([&, i] {
        got[i] = cache.load(path, [&](const std::string& text) {
          decodes++;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // long enough to overlap
          return std::make_shared<const std::string>(text);
        }).Value;
      });
    for (std::thread& t : loads) t.join();
    EXPECT_EQ(decodes.load(), 1);
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
  }
}
