/*
 * Checks how request paths become pages from a table of Brotli-compressed files, and how the first
 * document is built from the same kind of table. The tests compress short texts themselves, so
 * what a lookup returns can be compared with the plain text that went in. Entries that are not
 * valid Brotli are put in on purpose, to reach the fallback to the index document and the case
 * where even that fails. Percent decoding and decompression, which the lookups depend on, are also
 * tested alone at the end.
 */
#include "app/page_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace movelta {
namespace {

std::string compress(const std::string& text) {
  // The encoder reads size as the room available and overwrites it with the length it produced.
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(size, '\0');
  // EXPECT is needed because the ASSERT macros return without a value, which does not compile in a
  // function returning a string.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  // Cuts off the unused room. Left in place, its zero bytes would follow the stream, and
  // brotli_decompress is expected to reject trailing data.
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
  // A non-empty raw is stored untouched in place of the compressed text, which is how the
  // undecodable entry gets in.
  void add(std::string key, std::string text, std::string raw = {}) {
    keys_.push_back(std::move(key));
    data_.push_back(raw.empty() ? compress(text) : raw);
  }
  // The two vectors are paired by index, so entries must go in through add, which appends to both.
  std::vector<assets::EmbeddedAsset> table() const {
    std::vector<assets::EmbeddedAsset> t;
    for (size_t i = 0; i < keys_.size(); ++i) t.push_back({keys_[i], data_[i]});
    return t;
  }
  std::vector<std::string> keys_, data_;
};

// The exact path is tried first, then with ".html", then with "/index.html", and last the index
// document. "/guide" has neither of the first two, so it ends at "/guide/index.html".
TEST_F(PageTable, LooksPathsUpInOrder) {
  struct Case {
    const char* request;
    // The key as served has no leading slash, though the table stores it with one.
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
    // Stops here when nothing came back, since the next lines dereference the result.
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->body, c.body);
    EXPECT_EQ(served->mime_type, c.mime);
  }
}

// The fallback can fail too: "/missing" leads to an index that does not decompress, so there is no
// answer. The damaged index does not affect "/a.js", which is found directly.
TEST_F(PageTable, NothingWhenEvenTheIndexIsUnreadable) {
  const std::string script = compress("x");
  std::vector<assets::EmbeddedAsset> t = {{"/index.html", "garbage"}, {"/a.js", script}};
  EXPECT_FALSE(serve_page("/missing", t).has_value());
  ASSERT_TRUE(serve_page("/a.js", t).has_value());
}

// The window's first document: the page's own stylesheet and module script
// written into index.html where their tags were; anything it cannot write in
// whole leaves the window to load the page from the scheme.
TEST(StartDocument, WritesThePagesOwnFilesIntoIndex) {
  const std::string vite_index =
      "<!doctype html><html><head><title>Movelta</title>"
      "<script type=\"module\" crossorigin src=\"/assets/index-Ab1.js\"></script>"
      "<link rel=\"stylesheet\" crossorigin href=\"/assets/index-Cd2.css\">"
      "</head><body><div id=\"app\"></div></body></html>";
  // The script keeps its type but loses src and crossorigin, and the link becomes a style element.
  // The file's text goes in as it is: the "<" characters in the script are not escaped.
  const std::string inlined =
      "<!doctype html><html><head><title>Movelta</title>"
      "<script type=\"module\">const a = \"<b>\" < 2;</script>"
      "<style>body{color:red}</style>"
      "</head><body><div id=\"app\"></div></body></html>";
  struct Case {
    const char* name;
    std::string index;
    std::string js;
    std::string css;
    // Empty means no document at all, never one with only some of the files written in. A script
    // missing from the table gives this result, where serve_page would fall back to the index.
    std::optional<std::string> document;
  } cases[] = {
      {"as the build writes it", vite_index, "const a = \"<b>\" < 2;", "body{color:red}", inlined},
      {"an inline script and an icon stay as they are",
       "<head><script>performance.mark(\"x\")</script><link rel=\"icon\" href=\"/i.svg\">"
       "<script type=\"module\" src=\"/assets/index-Ab1.js\"></script></head>",
       "go()", "", "<head><script>performance.mark(\"x\")</script><link rel=\"icon\" href=\"/i.svg\">"
       "<script type=\"module\">go()</script></head>"},
      {"a script that would end its element", vite_index, "s = '</SCRIPT>'", "body{}", std::nullopt},
      {"a stylesheet that would end its element", vite_index, "go()", "/* </style */", std::nullopt},
      {"a script of another origin",
       "<script type=\"module\" src=\"//cdn.example/x.js\"></script>", "", "", std::nullopt},
      {"a classic script", "<script src=\"/assets/index-Ab1.js\"></script>", "go()", "", std::nullopt},
      {"a file that is not there", "<script type=\"module\" src=\"/assets/gone.js\"></script>", "go()", "",
       std::nullopt},
      {"a tag left open", "<script type=\"module\" src=\"/assets/index-Ab1.js\"", "go()", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three files are stored in each case, even when the index names only one. An empty text
    // still compresses to a valid stream.
    const std::string index = compress(c.index), js = compress(c.js), css = compress(c.css);
    std::vector<assets::EmbeddedAsset> t = {
        {"/index.html", index}, {"/assets/index-Ab1.js", js}, {"/assets/index-Cd2.css", css}};
    EXPECT_EQ(start_document(t), c.document);
  }
  // With no entries there is no index to start from.
  EXPECT_EQ(start_document({}), std::nullopt);
}

TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  // Hex digits count in either case, as "%2f" shows.
  EXPECT_EQ(percent_decode("%41%62%2f"), "Ab/");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // An escape needs two hex digits after the percent sign; with fewer, the text stays as written.
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%g1x"), "%g1x");
  // "%25", "%32" and "%30" give "%", "2" and "0". A second pass would turn that result into a
  // space.
  EXPECT_EQ(percent_decode("%25%32%30"), "%20");  // decoded once only
}

TEST(Brotli, RejectsTruncatedAndTrailingData) {
  std::string good = compress("hello hello hello");
  // Shows first that the intact stream decodes, so the two refusals below can only come from the
  // damage done to it.
  ASSERT_EQ(brotli_decompress(good).value_or(""), "hello hello hello");
  // Without its last two bytes the stream never reaches its end, and no partial text is returned.
  EXPECT_FALSE(brotli_decompress(good.substr(0, good.size() - 2)).has_value());
  EXPECT_FALSE(brotli_decompress(good + "junk").has_value());
}

}  // namespace
}  // namespace movelta
