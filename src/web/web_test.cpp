#include "web/web.h"

#include <gtest/gtest.h>
#include <map>

#include "web/compress.h"
#include "web/webassets.h"

TEST(UnitWeb, InjectUIMode) {
  struct Case {
    const char* Page;
    const char* Mode;
    const char* Want;
  } cases[] = {
      {"<!doctype html>\n<html lang=\"en\">\n<body></body>", "dark",
       "<!doctype html>\n<html lang=\"en\" data-theme=\"dark\">\n<body></body>"},
      {"<html lang=\"en\" data-theme-variant=\"glass\">", "auto",
       "<html lang=\"en\" data-theme=\"auto\" data-theme-variant=\"glass\">"},
      {"<html lang=\"en\"><p><html lang=\"en\"></p>", "light",
       "<html lang=\"en\" data-theme=\"light\"><p><html lang=\"en\"></p>"},
      {"<html lang=\"de\">", "dark", "<html lang=\"de\">"},
      {"<HTML LANG=\"en\">", "dark", "<HTML LANG=\"en\">"},
      {"", "dark", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(injectUIMode(c.Page, c.Mode), c.Want) << c.Page;
}

TEST(UnitWeb, RootHandlerServesTheThemeFolder) {
  const WebAsset* js = findAsset("webui_glass/app.js");
  const WebAsset* css = findAsset("webui_glass/style.css");
  ASSERT_NE(js, nullptr);
  ASSERT_NE(css, nullptr);
  Handler root = rootHandler("webui_glass", "PAGE");
  struct Case {
    const char* Method;
    const char* Path;
    int Status;
    const char* Type;
    std::string Body;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "PAGE"},
      {"POST", "/", 200, "text/html; charset=utf-8", "PAGE"},
      {"DELETE", "/index.html", 200, "text/html; charset=utf-8", "PAGE"},
      {"GET", "//index.html", 200, "text/html; charset=utf-8", "PAGE"},
      {"GET", "/app.js", 200, "text/javascript; charset=utf-8",
       std::string(reinterpret_cast<const char*>(js->Data), js->Size)},
      {"GET", "/style.css", 200, "text/css; charset=utf-8",
       std::string(reinterpret_cast<const char*>(css->Data), css->Size)},
      {"GET", "/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/api/server/start", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/../webui/app.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/webui_glass/app.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const Case& c : cases) {
    Request req;
    req.Method = c.Method;
    req.Path = c.Path;
    Reply rep;
    root(req, rep);
    EXPECT_EQ(rep.Status, c.Status) << c.Method << " " << c.Path;
    EXPECT_EQ(rep.header("Content-Type"), c.Type) << c.Method << " " << c.Path;
    EXPECT_EQ(rep.Body, c.Body) << c.Method << " " << c.Path;
  }
}

TEST(UnitWeb, BothThemesAreEmbedded) {
  for (const char* folder : {"webui", "webui_glass"}) {
    for (const char* file : {"index.html", "app.js", "style.css"}) {
      std::string path = std::string(folder) + "/" + file;
      const WebAsset* a = findAsset(path);
      ASSERT_NE(a, nullptr) << path;
      EXPECT_GT(a->Size, 0u) << path;
    }
    const WebAsset* index = findAsset(std::string(folder) + "/index.html");
    std::string page(reinterpret_cast<const char*>(index->Data), index->Size);
    EXPECT_NE(page.find("<html lang=\"en\""), std::string::npos) << folder;
  }
}

// The page names every file it loads with the file's current version; only a request for that
// version may be kept for good, so a page from before an upgrade that asks for its old version
// gets the new file with no-cache and cannot pin it under the old name.
TEST(UnitWeb, ThePageNamesEachFileByItsVersion) {
  for (const char* folder : {"webui", "webui_glass"}) {
    const WebAsset* index = findAsset(std::string(folder) + "/index.html");
    ASSERT_NE(index, nullptr) << folder;
    std::string page(reinterpret_cast<const char*>(index->Data), index->Size);
    Handler root = rootHandler(folder, page);
    for (const char* file : {"app.js", "style.css"}) {
      SCOPED_TRACE(std::string(folder) + "/" + file);
      const WebAsset* a = findAsset(std::string(folder) + "/" + file);
      ASSERT_NE(a, nullptr);
      const std::string version = fileVersion(a->ETag);
      ASSERT_EQ(version.size(), 12u);
      EXPECT_NE(page.find("\"" + std::string(file) + "?v=" + version + "\""), std::string::npos);
      struct Case {
        const char* Name;
        std::map<std::string, std::string> Query;
        const char* CacheControl;
      } cases[] = {
          {"named version", {{"v", version}}, "private, max-age=31536000, immutable"},
          {"no version", {}, "no-cache"},
          {"an older version", {{"v", "000000000000"}}, "no-cache"},
          {"a longer version", {{"v", version + "0"}}, "no-cache"},
      };
      for (const Case& c : cases) {
        Request req;
        req.Method = "GET";
        req.Path = std::string("/") + file;
        req.Query = c.Query;
        Reply rep;
        root(req, rep);
        EXPECT_EQ(rep.Status, 200) << c.Name;
        EXPECT_EQ(rep.header("Cache-Control"), c.CacheControl) << c.Name;
        EXPECT_EQ(rep.Body, std::string(reinterpret_cast<const char*>(a->Data), a->Size)) << c.Name;
      }
    }
  }
}
