#include "base/mappedfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "test_support.h"

namespace {

TEST(MappedFile, ShowsTheFileWhole) {
  TempDir d;
  std::string big(70000, 'x');
  for (size_t i = 0; i < big.size(); i += 991) big[i] = static_cast<char>('a' + i % 26);
  for (const std::string& text : {std::string("1"), std::string(4096, 'p'), big}) {
    spit(d.path("f"), text);
    MappedFile m;
    ASSERT_TRUE(mapFile(d.path("f"), m)) << text.size();
    EXPECT_EQ(m.view(), text) << text.size();
    EXPECT_FALSE(m.cutShort());
  }
}

TEST(MappedFile, WhatCannotBeMappedIsLeftToAnOrdinaryRead) {
  TempDir d;
  spit(d.path("empty"), "");
  ASSERT_EQ(mkdir(d.path("dir").c_str(), 0755), 0);
  for (const std::string& path : {d.path("none"), d.path("empty"), d.path("dir"),
                                  std::string("/proc/self/status")}) {
    MappedFile m;
    EXPECT_FALSE(mapFile(path, m)) << path;
    EXPECT_EQ(m.view(), "") << path;
  }
}

TEST(MappedFile, AFileCutShortReadsAsZerosInsteadOfEndingTheProcess) {
  TempDir d;
  std::string text(3 * 4096 + 100, 'r');
  spit(d.path("f"), text);
  MappedFile m;
  ASSERT_TRUE(mapFile(d.path("f"), m));
  ASSERT_EQ(truncate(d.path("f").c_str(), 10), 0);
  std::string_view v = m.view();
  ASSERT_EQ(v.size(), text.size());
  EXPECT_EQ(v.substr(0, 10), text.substr(0, 10));
  EXPECT_EQ(v.back(), '\0');  // past the new end: without the guard, SIGBUS
  EXPECT_TRUE(m.cutShort());
}

TEST(MappedFile, ChangedInPlaceSinceItWasMapped) {
  TempDir d;
  const std::string text(2 * 4096 + 7, 'c');
  const std::string f = d.path("f");
  // A time far from now, so that a change within the same clock tick still differs.
  auto backdate = [&] {
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
  };
  struct Case {
    const char* Name;
    std::function<void()> Change;
    bool Changed;
  } cases[] = {
      {"left alone", [] {}, false},
      {"read", [&] { EXPECT_EQ(slurp(f), text); }, false},
      {"cut short", [&] { ASSERT_EQ(truncate(f.c_str(), 100), 0); }, true},
      {"grown", [&] { ASSERT_EQ(truncate(f.c_str(), 3 * 4096), 0); }, true},
      {"its times set back", backdate, true},
      {"replaced by a rename",
       [&] {
         spit(d.path("g"), "new");
         ASSERT_EQ(rename(d.path("g").c_str(), f.c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    spit(f, text);
    MappedFile m;
    ASSERT_TRUE(mapFile(f, m)) << c.Name;
    c.Change();
    EXPECT_EQ(m.changed(), c.Changed) << c.Name;
    m.reset();
    EXPECT_EQ(m.view(), "") << c.Name;
    EXPECT_FALSE(m.changed()) << c.Name;
  }
}

}  // namespace
