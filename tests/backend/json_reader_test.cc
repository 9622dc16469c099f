// Reading JSON that outside programs print.
#include "backend/core/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace movelta {
namespace {

// `levels` arrays or objects, one inside the other, around a number.
std::string nested(int levels, bool objects) {
  // Each level opens with one token and closes with one, and the number is not a level itself:
  // `nested(2, false)` is `[[1]]` and `nested(2, true)` is `{"a":{"a":1}}`. So `levels` is exactly
  // the depth that is compared with the limit.
  std::string text;
  for (int i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (int i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(ParseJson, RefusesNestingDeeperThanTheLimit) {
  // Copying and printing a value recurse, one frame per level: 200,000
  // levels from a server took the stack.
  struct Case {
    const char* what;
    std::string text;
    // Whether the text parses. The mixed case is one level too deep by its sum alone: the outer
    // object, then half the limit in arrays and half in objects, 1 + 32 + 32 = 65.
    bool taken;
  } cases[] = {
      {"arrays at the limit", nested(kMostJsonDepth, false), true},
      {"objects at the limit", nested(kMostJsonDepth, true), true},
      {"arrays one past it", nested(kMostJsonDepth + 1, false), false},
      {"objects one past it", nested(kMostJsonDepth + 1, true), false},
      {"arrays and objects mixed past it",
       "{\"devices\":" + nested(kMostJsonDepth / 2, true).insert(0, std::string(kMostJsonDepth / 2, '[')) +
           std::string(kMostJsonDepth / 2, ']') + "}",
       false},
      {"200,000 levels", nested(200000, false), false},
      {"deep but unclosed", std::string(200000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto value = parse_json(c.text, &error);
    EXPECT_EQ(value.has_value(), c.taken) << error;
    // Both entry points are held to the same limit and the same words, one giving its error
    // through a pointer and the other inside its result.
    JsonParse doc = parse_json_doc(c.text);
    EXPECT_EQ(doc.doc.has_value(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(error, "nested deeper than 64 levels");
      EXPECT_EQ(doc.error, "nested deeper than 64 levels");
    }
  }
}

TEST(ParseJson, SaysWhyATextIsNoJson) {
  std::string error;
  // Where and what, without the library's codes and grammar.
  struct Case {
    const char* text;
    const char* said;
  } cases[] = {
      {"{\"a\": ", "at line 1, column 7: unexpected end of input"},
      {"{\"a\": 1,\n \"b\" 2}", "at line 2, column 6: unexpected number literal"},
      {"1 2", "at line 1, column 3: unexpected number literal"},  // one value, whole
      {"", "at line 1, column 1: unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Emptied so that the words of the case before cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(parse_json(c.text, &error));
    EXPECT_EQ(error, c.said);
  }
  auto value = parse_json("  {\"a\": [1, {\"b\": null}]}\n");
  ASSERT_TRUE(value);
  // The object holds `b` although its value is null, so its size is 1, not 0.
  EXPECT_EQ((*value)["a"][1].size(), 1u);
}

// The later value wins, and the repeated member is remembered by its JSON Pointer path, array
// indexes included.
TEST(ParseJsonDoc, RemembersMembersGivenTwice) {
  JsonParse parsed = parse_json_doc(R"({"data": {"status": "a", "status": "b"}, "x": [{"k": 1, "k": 2}]})");
  ASSERT_TRUE(parsed.doc) << parsed.error;
  EXPECT_EQ(parsed.doc->value["data"]["status"], "b");
  EXPECT_TRUE(parsed.doc->is_duplicate("/data/status"));
  EXPECT_TRUE(parsed.doc->is_duplicate("/x/0/k"));
  // `/data` holds a repeated member but is itself given once, so it is no duplicate.
  EXPECT_FALSE(parsed.doc->is_duplicate("/data"));
}

}  // namespace
}  // namespace movelta
