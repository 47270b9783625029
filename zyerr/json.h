// Error details as a small JSON object kept in a fixed-capacity buffer:
//   text, terminating zero, zero fill, end marker 'J' in the last byte.
// The writer appends members in place at a cursor (the closing bracket of the top-level
// object) and asks its caller's grow hook for room; the reader checks the text and finds
// that cursor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyerr {

// The end marker in the last byte of every details buffer.
constexpr char kJsonEndMarker = 'J';

// Caller's grow hook: may move the buffer and returns the cursor at the same text position in
// the buffer it leaves behind, or null when it cannot grow. A null function never grows.
struct JsonGrower {
  char* (*function)(char* cursor, void* argument);
  void* argument;
};

// Makes the buffer hold exactly text (zero fill and end marker included); false when it does
// not fit (capacity must exceed the length + 1), and then the buffer is unchanged.
bool jsonSetText(char* buffer, uint32_t capacity, const char* text);

// Bytes that jsonWriteEscaped writes for text (0 for a null text).
uint32_t jsonEscapedLength(const char* text);

// Writes text escaped, without a terminator; returns the position after the last byte.
char* jsonWriteEscaped(char* destination, const char* text);

// Opens a gap of exactly n bytes for a new member at the cursor (plus a separating comma when
// the object is not empty) and returns where the member goes; null when the free room is short.
char* jsonMakeRoom(char* cursor, uint32_t n);

// Append "name":"value" / "name":-5 / "name":5 at the cursor. They return the new cursor, or
// null (writing nothing) when given a null cursor or when the member does not fit.
char* jsonAppendString(char* cursor, const char* name, const char* value, const JsonGrower* grower = nullptr);
char* jsonAppendInt(char* cursor, const char* name, int32_t value, const JsonGrower* grower = nullptr);
char* jsonAppendUnsigned(char* cursor, const char* name, uint32_t value);

// Position of the closing bracket of the top-level object or array, or null when the text is
// not well formed. Never changes the text.
const char* jsonFindEnd(const char* text);
inline char* jsonFindEnd(char* text) {
  return const_cast<char*>(jsonFindEnd(static_cast<const char*>(text)));
}
inline char* jsonFindEnd(std::nullptr_t) { return nullptr; }

}  // namespace zyerr
