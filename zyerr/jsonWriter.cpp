/*
 * Edits a JSON text in place inside its fixed buffer. An append measures the escaped member, has
 * jsonMakeRoom shift the closing bracket right, and fills the gap; if room is short it calls the
 * grow hook and tries again with the cursor that comes back. Free room is recognised by the zero
 * bytes after the terminator, so the layout made by jsonSetText must be kept. A successful append
 * returns the bracket's new position, which is the cursor for the next one.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zyerr/json.h"

namespace zyerr {

namespace {

// Escaped form of one byte; returns its length and writes it when out is not null.
uint32_t escapeByte(unsigned char byte, char* out) {
  char second = 0;
  switch (byte) {
    case 0x08: second = 'b'; break;
    case 0x09: second = 't'; break;
    case 0x0A: second = 'n'; break;
    case 0x0C: second = 'f'; break;
    case 0x0D: second = 'r'; break;
    case '"': second = '"'; break;
    case '\\': second = '\\'; break;
    default: break;
  }
  if (second != 0) {
    if (out) { out[0] = '\\'; out[1] = second; }
    return 2;
  }
  if (byte < 0x20 || byte == 0x7F) {
    if (out) {
      static const char kHex[] = "0123456789abcdef";
      out[0] = '\\'; out[1] = 'u'; out[2] = '0'; out[3] = '0';
      out[4] = kHex[byte >> 4]; out[5] = kHex[byte & 0x0F];
    }
    return 6;
  }
  if (out) out[0] = static_cast<char>(byte);
  return 1;
}

bool isWhitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Appends `"name":` + body (already escaped or raw digits) + closing, in one room check.
char* appendMember(char* cursor, const char* name, const char* value, bool quoted, const JsonGrower* grower) {
  if (cursor == nullptr) return nullptr;
  // The 3 covers the name's quotes and colon: "line" with 42 takes 4 + 3 + 2 = 9 bytes. Summing in
  // 64 bits keeps the limit check below from wrapping.
  const uint64_t total = uint64_t(jsonEscapedLength(name)) + 3 +
                         (quoted ? uint64_t(jsonEscapedLength(value)) + 2 : std::strlen(value));
  if (total > UINT32_MAX) return nullptr;
  const uint32_t n = static_cast<uint32_t>(total);
  char* p = jsonMakeRoom(cursor, n);
  // One growth may not be enough for a long member, so this repeats until it fits or the hook
  // gives null.
  while (p == nullptr) {
    if (grower == nullptr || grower->function == nullptr) return nullptr;
    cursor = grower->function(cursor, grower->argument);
    if (cursor == nullptr) return nullptr;
    p = jsonMakeRoom(cursor, n);
  }
  char* q = p;
  *q++ = '"';
  q = jsonWriteEscaped(q, name);
  *q++ = '"';
  *q++ = ':';
  if (quoted) {
    *q++ = '"';
    q = jsonWriteEscaped(q, value);
    *q++ = '"';
  } else {
    // Spliced into the text: no terminator of its own.
    std::copy_n(value, std::strlen(value), q);
  }
  return p + n;
}

}  // namespace

bool jsonSetText(char* buffer, uint32_t capacity, const char* text) {
  if (buffer == nullptr || text == nullptr) return false;
  const size_t length = std::strlen(text);
  // Terminator and marker both need a byte: "{}" fits in 4 bytes but not in 3.
  if (uint64_t(capacity) <= uint64_t(length) + 1) return false;
  // memmove also allows a text that already lies in this buffer.
  std::memmove(buffer, text, length + 1);
  std::memset(buffer + length + 1, 0, capacity - length - 2);
  buffer[capacity - 1] = kJsonEndMarker;
  return true;
}

uint32_t jsonEscapedLength(const char* text) {
  if (text == nullptr) return 0;
  uint64_t length = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    length += escapeByte(*p, nullptr);
  }
  // Clamped rather than truncated, so appendMember's total passes the 32-bit limit and the member
  // is refused.
  return length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
}

char* jsonWriteEscaped(char* destination, const char* text) {
  if (destination == nullptr || text == nullptr) return destination;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    destination += escapeByte(*p, destination);
  }
  return destination;
}

char* jsonMakeRoom(char* cursor, uint32_t n) {
  if (cursor == nullptr) return nullptr;
  const char opener = *cursor == '}' ? '{' : *cursor == ']' ? '[' : '\0';
  if (opener == 0) return nullptr;  // not a cursor
  // The text starts with its opening bracket, so this scan stops inside the buffer.
  const char* back = cursor - 1;
  while (isWhitespace(*back)) --back;
  const bool empty = *back == opener;
  const uint64_t needed = uint64_t(n) + (empty ? 0 : 1);

  const size_t tail = std::strlen(cursor);  // closing bracket and whatever follows it
  char* terminator = cursor + tail;
  // The end marker is not zero and stops the count before the buffer ends. With "{}" in 512 bytes,
  // offsets 3 to 510 are free, so 508 bytes fit.
  uint64_t room = 0;
  while (room < needed && terminator[1 + room] == 0) ++room;
  if (room < needed) return nullptr;
  // The terminator moves too, hence tail + 1.
  std::memmove(cursor + needed, cursor, tail + 1);
  if (empty) return cursor;
  *cursor = ',';
  return cursor + 1;
}

char* jsonAppendString(char* cursor, const char* name, const char* value, const JsonGrower* grower) {
  return appendMember(cursor, name, value ? value : "", true, grower);
}

char* jsonAppendInt(char* cursor, const char* name, int32_t value, const JsonGrower* grower) {
  char digits[64];
  (void)std::snprintf(digits, sizeof digits, "%i", static_cast<int>(value));
  return appendMember(cursor, name, digits, false, grower);
}

char* jsonAppendUnsigned(char* cursor, const char* name, uint32_t value) {
  char digits[64];
  (void)std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(value));
  return appendMember(cursor, name, digits, false, nullptr);
}

}  // namespace zyerr
