#include "app/page_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movelta {
namespace {

std::string compress(const std::string& text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small page table like the one the build embeds.
class PageTable : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/index.html", "<!doctype html><title>Movelta</title>");
    add("/assets/index-Ab1.js", "console.log(1)");
    add("/assets/index-Cd2.css", "body{}");
    add("/docs.html", "docs page");
    add("/guide/index.html", "guide index");
    add("/with space.txt", "spaced");
    add("/broken.js", "", "not brotli at all");
  }
  void add(std::string key, std::string text, std::string raw = {}) {
    keys_.push_back(std::move(key));
    data_.push_back(raw.empty() ? compress(text) : raw);
  }
  std::vector<assets::EmbeddedAsset> table() const {
    std::vector<assets::EmbeddedAsset> t;
    for (size_t i = 0; i < keys_.size(); ++i) t.push_back({keys_[i], data_[i]});
    return t;
  }
  std::vector<std::string> keys_, data_;
};

TEST_F(PageTable, LooksPathsUpInOrder) {
  struct Case {
    const char* request;
    const char* key;
    const char* body;
    const char* mime;
  } cases[] = {
      {"", "index.html", "<!doctype html><title>Movelta</title>", "text/html"},
      {"/", "index.html", "<!doctype html><title>Movelta</title>", "text/html"},
      {"/index.html", "index.html", "<!doctype html><title>Movelta</title>", "text/html"},
      {"/assets/index-Ab1.js", "assets/index-Ab1.js", "console.log(1)", "text/javascript"},
      {"/assets/index-Cd2.css", "assets/index-Cd2.css", "body{}", "text/css"},
      {"/docs", "docs.html", "docs page", "text/html"},          // + ".html"
      {"/guide", "guide/index.html", "guide index", "text/html"},  // + "/index.html"
      {"/with%20space.txt", "with space.txt", "spaced", "application/octet-stream"},
      {"/assets/index%2DAb1.js", "assets/index-Ab1.js", "console.log(1)", "text/javascript"},
      // Anything not stored answers with the index document.
      {"/nothing/here", "index.html", "<!doctype html><title>Movelta</title>", "text/html"},
      {"/%zz", "index.html", "<!doctype html><title>Movelta</title>", "text/html"},
      // A stored entry that cannot be decompressed counts as missing.
      {"/broken.js", "index.html", "<!doctype html><title>Movelta</title>", "text/html"},
  };
  auto t = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = serve_page(c.request, t);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->body, c.body);
    EXPECT_EQ(served->mime_type, c.mime);
  }
}

TEST_F(PageTable, NothingWhenEvenTheIndexIsUnreadable) {
  const std::string script = compress("x");
  std::vector<assets::EmbeddedAsset> t = {{"/index.html", "garbage"}, {"/a.js", script}};
  EXPECT_FALSE(serve_page("/missing", t).has_value());
  ASSERT_TRUE(serve_page("/a.js", t).has_value());
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_EQ(percent_decode("%41%62%2f"), "Ab/");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%g1x"), "%g1x");
  EXPECT_EQ(percent_decode("%25%32%30"), "%20");  // decoded once only
}

TEST(Brotli, RejectsTruncatedAndTrailingData) {
  std::string good = compress("hello hello hello");
  ASSERT_EQ(brotli_decompress(good).value_or(""), "hello hello hello");
  EXPECT_FALSE(brotli_decompress(good.substr(0, good.size() - 2)).has_value());
  EXPECT_FALSE(brotli_decompress(good + "junk").has_value());
}

}  // namespace
}  // namespace movelta
