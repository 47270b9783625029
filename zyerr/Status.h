// The status object that travels inside every exception of the library: a code and an owned
// JSON details text (see json.h for the buffer format).
#pragma once

#include <cstdint>

namespace zyerr {

struct Status;

// Growth callback: resizes the details buffer to at least newCapacity, or frees it for 0.
using ReallocateFunction = bool (*)(Status& status, uint32_t newCapacity);

// malloc/free based callback: 512 bytes at least, then powers of two, never above 0x7FFFFFFF
// requested bytes.
bool defaultReallocate(Status& status, uint32_t newCapacity);

struct Status {
  int32_t code;                  // 0 success, negative error, positive warning
  uint32_t capacity;             // bytes at json; 0 exactly when json is null
  ReallocateFunction reallocate; // the only way the buffer is allocated, resized or freed
  char* json;                    // owned details buffer, or null
  Status();
};

// Precedence rule: a held code takes an offered one only over 0 (offered not 0) or over a
// warning (offered an error). An error is never replaced.
constexpr bool takesCode(int32_t held, int32_t offered) {
  return (held == 0 && offered != 0) || (held > 0 && offered < 0);
}

// Records code by the precedence rule and resets the details to "{}"; true when taken.
bool setCode(Status& status, int32_t code);

// Takes source's code and details by the precedence rule; the buffer itself moves over when both
// use the same callback, otherwise the text is copied. True when taken.
bool mergeStatus(Status& destination, Status& source);

// Copies text ("{}" for null) into the details buffer, growing it as needed.
bool copyJson(Status& status, const char* text);

// Grow hook for the JSON writer (JsonGrower::function, argument: the Status): roughly doubles
// the buffer and returns the cursor moved into it, or null.
char* growForWriter(char* cursor, void* status);

}  // namespace zyerr
