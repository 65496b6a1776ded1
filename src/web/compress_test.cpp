#include "web/compress.h"

#include <array>
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "web/webassets.h"

namespace {

std::string gunzip(const std::string& gz) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  s.avail_in = gz.size();
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = out.size();
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - s.avail_out);
  inflateEnd(&s);
  return out;
}

std::string unbrotli(const std::string& br) {
  std::string out(1 << 20, '\0');
  size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(br.size(), reinterpret_cast<const uint8_t*>(br.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

TEST(Compress, GzipRoundTripsAndShrinksAPage) {
  std::string page;
  for (int i = 0; i < 500; i++) page += "<li class=\"row\">client " + std::to_string(i) + "</li>\n";
  std::string gz = gzipText(page);
  ASSERT_FALSE(gz.empty());
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f) << "a gzip member";
  EXPECT_LT(gz.size(), page.size() / 5);
  EXPECT_EQ(gunzip(gz), page);
  EXPECT_EQ(gunzip(gzipText("")), "");
}

TEST(Compress, BrotliRoundTripsAndBeatsGzip) {
  std::string page;
  for (int i = 0; i < 500; i++) page += "<li class=\"row\">client " + std::to_string(i) + "</li>\n";
  std::string br = brotliText(page);
  ASSERT_FALSE(br.empty());
  EXPECT_LT(br.size(), gzipText(page).size());
  EXPECT_EQ(unbrotli(br), page);
  EXPECT_EQ(unbrotli(brotliText("")), "");
}

TEST(Compress, StrongETagFollowsTheBytes) {
  std::string a = strongETag("page one"), b = strongETag("page two");
  EXPECT_EQ(a.size(), 34u);
  EXPECT_EQ(a.front(), '"');
  EXPECT_EQ(a.back(), '"');
  EXPECT_NE(a, b);
  EXPECT_EQ(a, strongETag("page one"));
}

TEST(Compress, AcceptEncoding) {
  struct Case {
    const char* Header;
    bool Gzip, Brotli;
  } cases[] = {
      {"", false, false},
      {"gzip", true, false},
      {"gzip, deflate, br", true, true},
      {"br;q=1.0, GZIP;q=0.5", true, true},
      {"x-gzip", true, false},
      {"gzip;q=0", false, false},
      {"gzip; q=0.000", false, false},
      {"gzip;q=0.001", true, false},
      {"deflate, br", false, true},
      {"BR ; q=0", false, false},
      {"gzip, br;q=0", true, false},
      {"brotli, x-br", false, false},
      {"gzipped", false, false},
      {"identity, *;q=0", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acceptsGzip(c.Header), c.Gzip) << c.Header;
    EXPECT_EQ(acceptsCoding(c.Header, "gzip"), c.Gzip) << c.Header;
    EXPECT_EQ(acceptsCoding(c.Header, "br"), c.Brotli) << c.Header;
  }
}

TEST(Compress, IfNoneMatch) {
  const std::string tag = "\"abc\"";
  struct Case {
    const char* Header;
    bool Want;
  } cases[] = {
      {"", false},         {"\"abc\"", true},          {"W/\"abc\"", true},
      {"*", true},         {"\"x\", \"abc\"", true},   {"\"abcd\"", false},
      {"abc", false},      {"\"x\",W/\"abc\"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(etagMatches(c.Header, tag), c.Want) << c.Header;
}

TEST(Compress, ServeStaticPicksTheBodyAndAnswers304) {
  StaticFile f{"plain body", "GZ", "\"t1\"", "text/css; charset=utf-8", false, "BR"};
  struct Case {
    const char* Name;
    std::map<std::string, std::string> Headers;
    int Status;
    std::string Body, Encoding;
  } cases[] = {
      {"no headers", {}, 200, "plain body", ""},
      {"Brotli first", {{"accept-encoding", "gzip, br"}}, 200, "BR", "br"},
      {"gzip taken", {{"accept-encoding", "gzip, deflate"}}, 200, "GZ", "gzip"},
      {"Brotli refused", {{"accept-encoding", "gzip, br;q=0"}}, 200, "GZ", "gzip"},
      {"Brotli alone", {{"accept-encoding", "br"}}, 200, "BR", "br"},
      {"gzip refused", {{"accept-encoding", "gzip;q=0"}}, 200, "plain body", ""},
      {"held version", {{"if-none-match", "\"t1\""}, {"accept-encoding", "gzip"}}, 304, "", ""},
      {"older version", {{"if-none-match", "\"t0\""}}, 200, "plain body", ""},
  };
  // The same with texts that the reply is to share instead of copying: it views the one it
  // picked and keeps its owner alive, and a 304 holds neither.
  auto texts = std::make_shared<std::array<std::string, 3>>(std::array<std::string, 3>{"plain body", "GZ", "BR"});
  StaticFile shared{(*texts)[0], (*texts)[1], "\"t1\"", "text/css; charset=utf-8", false, (*texts)[2], texts};
  for (const Case& c : cases) {
    for (const StaticFile* file : {&f, &shared}) {
      SCOPED_TRACE(std::string(c.Name) + (file == &shared ? ", shared" : ""));
      Request req;
      req.Headers = c.Headers;
      Reply rep;
      rep.Body = "left over";
      serveStatic(req, rep, *file);
      EXPECT_EQ(rep.Status, c.Status);
      EXPECT_EQ(rep.body(), c.Body);
      bool viewed = file == &shared && c.Status == 200;
      EXPECT_EQ(rep.Body, viewed ? "" : c.Body);
      EXPECT_EQ(rep.SharedOwner, viewed ? texts : nullptr);
      if (viewed) {
        size_t picked = c.Encoding == "br" ? 2 : c.Encoding == "gzip" ? 1 : 0;
        EXPECT_EQ(rep.Shared.data(), (*texts)[picked].data());
      }
      EXPECT_EQ(rep.header("Content-Encoding"), c.Encoding);
      EXPECT_EQ(rep.header("ETag"), "\"t1\"");
      EXPECT_EQ(rep.header("Cache-Control"), "no-cache");
      EXPECT_EQ(rep.header("Vary"), "Accept-Encoding");
    }
  }
  StaticFile plainOnly{"x", "", "\"t2\"", "text/plain"};
  Request req;
  req.Headers = {{"accept-encoding", "gzip, br"}};
  Reply rep;
  serveStatic(req, rep, plainOnly);
  EXPECT_EQ(rep.Body, "x");
  EXPECT_EQ(rep.header("Content-Encoding"), "");
}

// The build compresses each page file both ways; a browser gets the same bytes whichever it takes.
TEST(Compress, EveryPageFileDecodesToItsBytesInBothForms) {
  ASSERT_GT(webAssetCount, 0u);
  for (size_t i = 0; i < webAssetCount; i++) {
    const WebAsset& a = webAssets[i];
    SCOPED_TRACE(a.Path);
    std::string plain(reinterpret_cast<const char*>(a.Data), a.Size);
    ASSERT_NE(a.Gzip, nullptr);
    ASSERT_NE(a.Brotli, nullptr);
    std::string gz(reinterpret_cast<const char*>(a.Gzip), a.GzipSize);
    std::string br(reinterpret_cast<const char*>(a.Brotli), a.BrotliSize);
    EXPECT_EQ(gunzip(gz), plain);
    EXPECT_EQ(unbrotli(br), plain);
    EXPECT_LT(br.size(), gz.size());
  }
}

}  // namespace
