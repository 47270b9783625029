/*
 * Runs jsonFindEnd over short texts and checks the offset of the bracket that closes the top
 * level, or a null result for text outside the accepted grammar. One table drives most of the
 * checks; separate tests cover null input, the mutable overload and very deep nesting.
 */
#include <gtest/gtest.h>

#include <string>

#include "zyerr/json.h"

namespace {

using zyerr::jsonFindEnd;

// No real offset can be negative, so -1 cannot be confused with a result.
constexpr long kRejected = -1;

struct Case {
  const char* text;
  long end;  // offset of the top-level closing bracket, or kRejected
};

// Offsets count characters after C++ unescaping: in {"a":1} the closing brace is at 6. An exponent
// needs a sign or a digit, so 1e+ passes and 1e does not.
const Case kCases[] = {
    {"{}", 1},
    {"{ }", 2},
    {"[1,2]", 4},
    {"[]", 1},
    {"{}x", 1},                   // nothing after the top level is examined
    {"{\"a\":1}garbage{", 6},
    {" {}", kRejected},           // no leading whitespace
    {"", kRejected},
    {"x", kRejected},
    {"{\"a\":1,}", kRejected},
    {"[1,]", kRejected},
    {"{,}", kRejected},
    {"[,1]", kRejected},
    {"{\"a\"}", kRejected},
    {"{\"a\":}", kRejected},
    {"{1:2}", kRejected},         // names are strings
    {"{]", kRejected},
    {"[}", kRejected},
    {"{\"a\":1", kRejected},      // end of text inside the object
    {"[", kRejected},
    {"{\t\"a\"\r\n:\n1 , \"b\" : [ ] }", 23},
    // lenient numbers
    {"{\"a\":-}", 6},
    {"{\"a\":1.}", 7},
    {"{\"a\":1e+}", 8},
    {"{\"a\":007}", 8},
    {"{\"a\":-1.5E-3}", 12},
    {"{\"a\":1e}", kRejected},
    {"{\"a\":1ex}", kRejected},
    {"{\"a\":.5}", kRejected},
    // literals
    {"[true,false,null]", 16},
    {"{\"a\":truex}", kRejected},
    {"{\"a\":nul}", kRejected},
    {"[True]", kRejected},
    // strings
    {"{\"a\":\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"}", 23},
    {"{\"a\":\"\\u00e9\\uABCD\"}", 19},
    {"{\"\xe9\":\"\xff\x80\"}", 9},
    {"{\"a\":\"\\x\"}", kRejected},
    {"{\"a\":\"\\u12g4\"}", kRejected},
    {"{\"a\":\"\\u123\"}", kRejected},
    {"{\"a\":\"\x01\"}", kRejected},
    {"{\"a\":\"tab\there\"}", kRejected},
    {"{\"a\":\"open", kRejected},
    // nesting
    {"{\"a\":[1,{\"b\":{\"c\":[]}},\"d\"],\"e\":{}}", 34},
    {"[[[]]]", 5},
    {"[[[]]", kRejected},
    {"{\"a\":{\"b\":1}", kRejected},
};

TEST(JsonFindEnd, GrammarTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const char* end = jsonFindEnd(c.text);
    if (c.end == kRejected) {
      EXPECT_EQ(end, nullptr);
    } else {
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(end - c.text, c.end);
    }
  }
}

TEST(JsonFindEnd, NullAndMutableOverloads) {
  // A bare nullptr converts equally well to char* and const char*, so this line also checks that
  // the call is not ambiguous.
  EXPECT_EQ(jsonFindEnd(nullptr), nullptr);
  EXPECT_EQ(jsonFindEnd(static_cast<const char*>(nullptr)), nullptr);
  char text[] = "{\"a\":1}";
  char* end = jsonFindEnd(text);
  EXPECT_EQ(end, text + 6);
}

TEST(JsonFindEnd, DeepNestingNeitherCrashesNorLimits) {
  // Recursion with one stack frame per level would be likely to exhaust the stack here. The closed
  // text has 400000 characters, so its end is at 399999.
  const size_t depth = 200000;
  const std::string closed = std::string(depth, '[') + std::string(depth, ']');
  const char* end = jsonFindEnd(closed.c_str());
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(static_cast<size_t>(end - closed.c_str()), closed.size() - 1);

  // Rejected at the second brace already, since a name must follow the first.
  const std::string open = std::string(depth, '{') ;
  EXPECT_EQ(jsonFindEnd(open.c_str()), nullptr);
  // One bracket short, so the failure shows only at the end of the text, after all the levels were
  // opened.
  const std::string unclosed = std::string(depth, '[') + std::string(depth - 1, ']');
  EXPECT_EQ(jsonFindEnd(unclosed.c_str()), nullptr);
}

}  // namespace
