/*
 * Decides which error code a status keeps and who owns its details text. setCode and mergeStatus
 * first ask takesCode, then reset the text, and mergeStatus goes on to move or copy the source's
 * details. Buffers change size through the status's callback, so a growth can move the text and
 * any pointer into it must be recomputed; growForWriter does that for the JSON writer's cursor.
 */
#include "zyerr/Status.h"

#include <cstdlib>
#include <cstring>

#include "zyerr/json.h"

namespace zyerr {

namespace {

constexpr uint32_t kMinimumCapacity = 512;
constexpr uint32_t kLargestRequest = 0x7FFFFFFF;
constexpr uint32_t kLongestText = 0x7FFFFFFD;  // text, terminator and end marker stay below 2^31

bool callReallocate(Status& status, uint32_t capacity) {
  return status.reallocate != nullptr && status.reallocate(status, capacity);
}

// The details restart as "{}" whenever a new code is taken.
void resetDetails(Status& status) {
  if (status.json == nullptr) return;
  // The smallest buffer is 4 bytes: two brackets, the terminator and the end marker.
  if (status.capacity < 4 && !callReallocate(status, 4)) return;
  if (status.json != nullptr) jsonSetText(status.json, status.capacity, "{}");
}

}  // namespace

Status::Status() : code(0), capacity(0), reallocate(defaultReallocate), json(nullptr) {}

bool defaultReallocate(Status& status, uint32_t newCapacity) {
  if (newCapacity == 0) {
    std::free(status.json);
    status.json = nullptr;
    status.capacity = 0;
    return true;
  }
  if (newCapacity <= status.capacity) return true;
  if (newCapacity > kLargestRequest) return false;
  // A request of 513 gives 1024 bytes; the largest permitted request stops at 2^31, which still
  // fits 32 bits.
  uint32_t size = kMinimumCapacity;
  while (size < newCapacity) size *= 2;
  char* buffer = static_cast<char*>(std::malloc(size));
  if (buffer == nullptr) return false;
  // The old text is read here, so its buffer is freed only afterwards.
  jsonSetText(buffer, size, status.json != nullptr ? status.json : "{}");
  std::free(status.json);
  status.json = buffer;
  status.capacity = size;
  return true;
}

bool setCode(Status& status, int32_t code) {
  if (!takesCode(status.code, code)) return false;
  status.code = code;
  resetDetails(status);
  return true;
}

bool mergeStatus(Status& destination, Status& source) {
  if (!takesCode(destination.code, source.code)) return false;
  destination.code = source.code;
  resetDetails(destination);
  // The buffer may only change hands between statuses that free it the same way.
  if (destination.reallocate == source.reallocate && destination.reallocate != nullptr &&
      callReallocate(destination, 0)) {
    destination.capacity = source.capacity;
    destination.json = source.json;
    if (source.json != nullptr) {
      // The source must forget the buffer, or both statuses would free it.
      source.capacity = 0;
      source.json = nullptr;
    }
    return true;
  }
  // The source keeps its buffer on this path; the result reports the code being taken, not the
  // copy.
  copyJson(destination, source.json);
  return true;
}

bool copyJson(Status& status, const char* text) {
  if (text == nullptr) text = "{}";
  const size_t length = std::strlen(text);
  if (length > kLongestText) return false;
  const uint32_t needed = static_cast<uint32_t>(length) + 2;
  if (status.capacity < needed && !callReallocate(status, needed)) return false;
  if (status.json == nullptr) return false;
  return jsonSetText(status.json, status.capacity, text);
}

char* growForWriter(char* cursor, void* argument) {
  if (cursor == nullptr || argument == nullptr) return nullptr;
  Status& status = *static_cast<Status*>(argument);
  const uint32_t capacity = status.capacity;
  // Refuses 0 and 1 (the subtraction wraps) and every capacity whose double passes 2^31 - 1.
  if (uint32_t(2 * capacity - 4) > kLongestText) return nullptr;
  // Capacity 512 asks for 1022, which defaultReallocate rounds up to 1024.
  const uint32_t request = 2 * capacity - 2;
  if (status.json == nullptr || cursor < status.json || cursor >= status.json + capacity) return nullptr;
  // The offset is taken before the callback, which may free the buffer the cursor points into.
  const size_t offset = static_cast<size_t>(cursor - status.json);
  // Without real growth the writer would ask again for ever (capacity 2, or a callback that
  // reports success without growing).
  if (capacity >= request || !callReallocate(status, request)) return nullptr;
  if (status.json == nullptr || status.capacity <= capacity) return nullptr;
  if (jsonFindEnd(status.json) == nullptr) return nullptr;
  return status.json + offset;
}

}  // namespace zyerr
