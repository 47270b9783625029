/*
 * Builds JSON details in fixed buffers and checks the text as well as the bytes around it. A
 * buffer keeps its text, a terminator, zero fill and a marker in the last byte, so two bytes are
 * not available for text. The append functions take a cursor standing on the closing bracket and
 * return the next one, which lets calls be chained. A null cursor means failure and passes through
 * the rest of a chain; an optional grower may supply a larger buffer first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zyerr/json.h"

namespace {

using namespace zyerr;

// A details buffer of a given capacity holding text.
struct Buffer {
  std::vector<char> bytes;
  // The fill byte is neither zero nor the marker, so bytes that jsonSetText fails to format show
  // up in wellFormatted.
  Buffer(uint32_t capacity, const char* text) : bytes(capacity, '\x55') {
    EXPECT_TRUE(jsonSetText(bytes.data(), capacity, text));
  }
  char* data() { return bytes.data(); }
  std::string text() const { return bytes.data(); }
  // Searched anew on each call, because every append moves the closing bracket.
  char* end() { return jsonFindEnd(bytes.data()); }
  // Zero fill after the text up to the marker in the last byte.
  bool wellFormatted() const {
    const size_t length = std::strlen(bytes.data());
    // Stops before the last byte, which holds the marker instead of zero.
    for (size_t i = length; i + 1 < bytes.size(); ++i) {
      if (bytes[i] != 0) return false;
    }
    return bytes.back() == kJsonEndMarker;
  }
};

TEST(JsonSetText, NeedsRoomForTerminatorAndMarker) {
  // "{}" needs 2 + 1 + 1 = 4 bytes. With 3 the call must refuse and leave the old bytes alone.
  std::vector<char> small(3, 'x');
  EXPECT_FALSE(jsonSetText(small.data(), 3, "{}"));
  EXPECT_EQ(std::string(small.begin(), small.end()), "xxx");

  std::vector<char> exact(4, 'x');
  ASSERT_TRUE(jsonSetText(exact.data(), 4, "{}"));
  // The length is given explicitly because the expected bytes contain a zero in the middle.
  EXPECT_EQ(std::string(exact.data(), 4), std::string("{}\0J", 4));

  Buffer wide(16, "{\"a\":1}");
  EXPECT_EQ(wide.text(), "{\"a\":1}");
  EXPECT_TRUE(wide.wellFormatted());

  EXPECT_FALSE(jsonSetText(nullptr, 16, "{}"));
  EXPECT_FALSE(jsonSetText(wide.data(), 16, nullptr));
}

TEST(JsonEscaping, EveryByteClass) {
  struct Case {
    std::string input;
    std::string written;
  };
  const Case cases[] = {
      {"\b", "\\b"},   {"\t", "\\t"},       {"\n", "\\n"},       {"\f", "\\f"},
      {"\r", "\\r"},   {"\"", "\\\""},      {"\\", "\\\\"},      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"}, {"\x0b", "\\u000b"}, {"\x7f", "\\u007f"}, {"/", "/"},
      {"\xe9", "\xe9"}, {"\xff\x80", "\xff\x80"}, {"az09", "az09"}, {"", ""},
      {"say \"hi\"\\\t", "say \\\"hi\\\"\\\\\\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(jsonEscapedLength(c.input.c_str()), c.written.size());
    // The '#' fill makes a write past the returned end visible.
    char out[64];
    std::memset(out, '#', sizeof out);
    char* end = jsonWriteEscaped(out, c.input.c_str());
    EXPECT_EQ(std::string(out, end), c.written);
    EXPECT_EQ(*end, '#');  // no terminator written
  }
  EXPECT_EQ(jsonEscapedLength(nullptr), 0u);
}

TEST(JsonAppend, MembersInOrderWithoutSpaces) {
  Buffer buffer(128, "{}");
  // The search for the end is needed only once; from here on each returned cursor feeds the next
  // call.
  char* cursor = jsonAppendString(buffer.end(), "k", "v");
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(buffer.text(), "{\"k\":\"v\"}");
  EXPECT_EQ(*cursor, '}');
  cursor = jsonAppendInt(cursor, "n", -5);
  EXPECT_EQ(buffer.text(), "{\"k\":\"v\",\"n\":-5}");
  // INT32_MIN has no positive counterpart in 32 bits, so a writer that negates the value as
  // int32_t would overflow.
  cursor = jsonAppendInt(cursor, "min", INT32_MIN);
  cursor = jsonAppendUnsigned(cursor, "max", UINT32_MAX);
  cursor = jsonAppendString(cursor, "q\"", "a\\b\t");
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(buffer.text(),
            "{\"k\":\"v\",\"n\":-5,\"min\":-2147483648,\"max\":4294967295,\"q\\\"\":\"a\\\\b\\t\"}");
  EXPECT_EQ(cursor, buffer.end());
  EXPECT_TRUE(buffer.wellFormatted());
}

TEST(JsonAppend, IntoArrayAndAfterWhitespace) {
  Buffer array(32, "[ ]");
  // No comma is written, since only whitespace lies between the opening bracket and the cursor.
  EXPECT_NE(jsonAppendUnsigned(array.end(), "a", 1), nullptr);
  EXPECT_EQ(array.text(), "[ \"a\":1]");  // the writer does not judge the container

  Buffer spaced(32, "{ \"a\":1 \n}");
  // The whitespace before the bracket is kept and the comma goes after it. The writer has to look
  // back past blanks to see that a member precedes.
  EXPECT_NE(jsonAppendUnsigned(spaced.end(), "b", 2), nullptr);
  EXPECT_EQ(spaced.text(), "{ \"a\":1 \n,\"b\":2}");
}

// Capacity 16 holding "{}" leaves 12 bytes of free room.
TEST(JsonMakeRoom, ExactFitAndOneByteShort) {
  Buffer fits(16, "{}");
  char* cursor = jsonAppendString(fits.end(), "k", "abcdef");  // 1 + 3 + 6 + 2 = 12 bytes
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(fits.text(), "{\"k\":\"abcdef\"}");
  EXPECT_TRUE(fits.wellFormatted());

  Buffer tooSmall(16, "{}");
  // Compares all 16 bytes, not just the text, so a partial write behind the terminator would be
  // noticed too.
  const std::vector<char> before = tooSmall.bytes;
  EXPECT_EQ(jsonAppendString(tooSmall.end(), "k", "abcdefg"), nullptr);  // 13 bytes
  EXPECT_EQ(tooSmall.bytes, before);
}

TEST(JsonMakeRoom, SeparatingCommaNeedsOneMoreByte) {
  // "{"a":1}" in 20 bytes: 20 - 7 - 2 = 11 bytes of free room.
  Buffer full(20, "{\"a\":1}");
  const std::vector<char> before = full.bytes;
  // Eleven bytes alone would fit, but the comma raises the need to twelve.
  EXPECT_EQ(jsonMakeRoom(full.end(), 11), nullptr);
  EXPECT_EQ(full.bytes, before);

  // Ten bytes and the comma use up the free room exactly.
  char* gap = jsonMakeRoom(full.end(), 10);
  ASSERT_NE(gap, nullptr);
  EXPECT_EQ(gap[-1], ',');
  // The comma takes the bracket's old place at offset 6, the gap covers 7 to 16 and the bracket
  // moves to 17. Terminator and marker then fill bytes 18 and 19.
  EXPECT_EQ(gap - full.data(), 7);
  EXPECT_EQ(std::string(gap + 10), "}");
  // Filling the gap is the caller's part; the bracket and terminator behind it are already in
  // place.
  std::memset(gap, 'x', 10);
  EXPECT_EQ(full.text(), "{\"a\":1,xxxxxxxxxx}");
  EXPECT_TRUE(full.wellFormatted());

  Buffer empty(20, "{ }");
  char* first = jsonMakeRoom(empty.end(), 5);
  EXPECT_EQ(first, empty.data() + 2);  // no comma in an empty object
}

TEST(JsonAppend, NullCursorAndFailedChainWriteNothing) {
  EXPECT_EQ(jsonAppendString(nullptr, "a", "b"), nullptr);
  EXPECT_EQ(jsonAppendInt(nullptr, "a", 1), nullptr);
  EXPECT_EQ(jsonAppendUnsigned(nullptr, "a", 1), nullptr);
  EXPECT_EQ(jsonMakeRoom(nullptr, 1), nullptr);

  // After the first member 24 - 9 - 2 = 13 bytes are free. The second needs 27 with its comma and
  // fails. The third needs only 6 and would fit, but the null cursor keeps it out.
  Buffer buffer(24, "{}");
  char* cursor = jsonAppendString(buffer.end(), "a", "1");
  cursor = jsonAppendString(cursor, "long", "does not fit here");
  cursor = jsonAppendInt(cursor, "b", 2);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(buffer.text(), "{\"a\":\"1\"}");
  EXPECT_NE(jsonFindEnd(buffer.data()), nullptr);
  EXPECT_TRUE(buffer.wellFormatted());

  // A position that is not a closing bracket is not a cursor.
  EXPECT_EQ(jsonMakeRoom(buffer.data() + 1, 1), nullptr);
  EXPECT_EQ(buffer.text(), "{\"a\":\"1\"}");
}

// Moves the text into a second, larger buffer as a status would.
struct TestGrower {
  // Must point to the start of the buffer that the cursor belongs to, as grow uses it both as text
  // and as base for the offset.
  const char* original = nullptr;
  std::vector<char> bigger;
  int calls = 0;
  static char* grow(char* cursor, void* argument) {
    TestGrower& self = *static_cast<TestGrower*>(argument);
    ++self.calls;
    if (self.bigger.empty()) return nullptr;
    jsonSetText(self.bigger.data(), static_cast<uint32_t>(self.bigger.size()), self.original);
    // The cursor keeps its offset in the new buffer. The subtraction requires a cursor that still
    // points into original, so this helper serves one move only.
    return self.bigger.data() + (cursor - self.original);
  }
};

TEST(JsonAppend, AsksTheGrowerUntilItFitsOrFails) {
  // Four bytes are free here and the member needs 13. The 64-byte buffer offers 60, so a single
  // call to the grower is enough.
  Buffer buffer(8, "{}");
  TestGrower grower;
  grower.original = buffer.data();
  grower.bigger.resize(64);
  const JsonGrower hook{TestGrower::grow, &grower};
  char* cursor = jsonAppendString(buffer.end(), "key", "value", &hook);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(grower.calls, 1);
  EXPECT_EQ(std::string(grower.bigger.data()), "{\"key\":\"value\"}");
  EXPECT_EQ(*cursor, '}');

  // With bigger left empty, grow returns null. The writer must give up after that one call instead
  // of asking again.
  TestGrower refusing;
  refusing.original = buffer.data();
  const JsonGrower refuses{TestGrower::grow, &refusing};
  EXPECT_EQ(jsonAppendInt(buffer.end(), "key", 12345, &refuses), nullptr);
  EXPECT_EQ(refusing.calls, 1);
  EXPECT_EQ(buffer.text(), "{}");

  // A grower without a function counts as having no grower at all.
  const JsonGrower none{nullptr, nullptr};
  EXPECT_EQ(jsonAppendString(buffer.end(), "key", "value", &none), nullptr);
  EXPECT_EQ(buffer.text(), "{}");
}

}  // namespace
