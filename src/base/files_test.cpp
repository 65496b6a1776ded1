#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/runner.h"
#include "base/text.h"
#include "test_support.h"

namespace {

TEST(Files, AtomicWriteKeepsModeAndLeavesNoTemporary) {
  TempDir d;
  std::string path = d.Path + "/f.json";
  ASSERT_EQ(writeFileAtomic(path, "one", 0600, "f-"), "");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(writeFileAtomic(path, "two", 0600, "f-", true), "");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::string data;
  EXPECT_EQ(readFile(path, data), "");
  EXPECT_EQ(data, "two");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(d.Path)) entries++, (void)e;
  EXPECT_EQ(entries, 1);
  // A target in a missing directory fails with the reason, and nothing is left behind.
  std::string err = writeFileAtomic(d.Path + "/missing/f", "x", 0600, "f-");
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
}

TEST(Files, SymbolicLinksAreNeitherFollowedNorReplaced) {
  TempDir d;
  std::string target = d.path("secret"), link = d.path("victim.conf");
  spit(target, "root only");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string refused = "write " + link + ": is a symbolic link, not followed";
  struct Case {
    const char* Name;
    std::function<std::string()> Write;
  } cases[] = {
      {"atomic", [&] { return writeFileAtomic(link, "x", 0600, "v-", true); }},
      {"atomic with", [&] {
         return writeFileAtomicWith(link, 0600, "v-", true, [](const std::string& tmp) {
           spit(tmp, "x");
           return std::string();
         });
       }},
      {"create", [&] { return createFileAtomic(link, "x", 0600, "v-"); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Write(), refused) << c.Name;
    EXPECT_EQ(slurp(target), "root only") << c.Name;
    char buf[256] = {};
    EXPECT_GT(::readlink(link.c_str(), buf, sizeof buf - 1), 0) << c.Name << ": link kept";
    EXPECT_EQ(dirEntries(d.Path), (std::vector<std::string>{"secret", "victim.conf"})) << c.Name;
  }
  std::string data = "stale";
  EXPECT_EQ(readFileNoFollow(link, data), "open " + link + ": is a symbolic link, not followed");
  EXPECT_EQ(readFileNoFollow(target, data), "");
  EXPECT_EQ(data, "root only");
  EXPECT_EQ(readFile(link, data), "") << "plain reads still follow";
}

TEST(Files, AtomicWriteWithAnotherProgram) {
  TempDir d;
  std::string path = d.path("qr.png");
  spit(path, "old image");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  std::string seenTmp;
  EXPECT_EQ(writeFileAtomicWith(path, 0600, "q-", true, [&](const std::string& tmp) {
              seenTmp = tmp;
              EXPECT_EQ(fileMode(tmp), 0600u) << "private while being filled";
              return run("sh", {"-c", "printf new > \"$1\"", "sh", tmp}) ? "failed" : "";
            }),
            "");
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(fileMode(path), 0640u);
  EXPECT_TRUE(hasPrefix(baseName(seenTmp), "q-")) << seenTmp;
  // A failing program leaves the old file and no temporary file.
  EXPECT_EQ(writeFileAtomicWith(path, 0600, "q-", true,
                                [](const std::string& tmp) {
                                  spit(tmp, "half");
                                  return std::string("qrencode failed: exit status 1");
                                }),
            "qrencode failed: exit status 1");
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(dirEntries(d.Path), std::vector<std::string>{"qr.png"});
}

TEST(Files, ReadFileReportsErrno) {
  TempDir d;
  std::string data;
  int e = -1;
  EXPECT_NE(readFile(d.path("none"), data, &e), "");
  EXPECT_EQ(e, ENOENT);
  EXPECT_NE(readFile(d.Path, data, &e), "");
  EXPECT_EQ(e, EISDIR);
  spit(d.path("f"), "x");
  EXPECT_EQ(readFile(d.path("f"), data, &e), "");
  EXPECT_EQ(e, 0);
}

TEST(Files, ReadFileWholeWhateverTheSizeSays) {
  TempDir d;
  // Empty, one byte, a large file, and kernel files whose size reads as 0.
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  for (const std::string& text : {std::string(), std::string("1"), big}) {
    std::string path = d.Path + "/f";
    ASSERT_EQ(writeFileAtomic(path, text, 0600, "f-"), "");
    std::string got = "stale";
    EXPECT_EQ(readFile(path, got), "");
    EXPECT_EQ(got, text) << text.size();
  }
  std::string status;
  EXPECT_EQ(readFile("/proc/self/status", status), "");
  EXPECT_EQ(status.rfind("Name:", 0), 0u) << status.substr(0, 40);
  EXPECT_NE(status.find("\nVmRSS:"), std::string::npos);
  std::string missing = "stale";
  EXPECT_NE(readFile(d.Path + "/none", missing), "");
}

TEST(Files, MkdirAll) {
  TempDir d;
  EXPECT_EQ(mkdirAll(d.Path + "/a/b/c", 0755), "");
  EXPECT_EQ(mkdirAll(d.Path + "/a/b/c", 0755), "");
  EXPECT_TRUE(fileExists(d.Path + "/a/b/c"));
  spit(d.Path + "/a/file", "x");
  EXPECT_NE(mkdirAll(d.Path + "/a/file/sub", 0755), "");
}

TEST(FilesLock, SecondLockWaitsForTheFirst) {
  TempDir d;
  std::string path = d.Path + "/.lock";
  FileLock held = lockFile(path);
  // Another process cannot take the lock while we hold it.
  RunError e = run("flock", {"-n", path, "true"});
  EXPECT_EQ(e.Text, "exit status 1");
  held = FileLock();
  EXPECT_FALSE(run("flock", {"-n", path, "true"}));
}

}  // namespace
