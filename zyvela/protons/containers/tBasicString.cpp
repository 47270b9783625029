#include "zyvela/protons/containers/tBasicString.h"

#include <cstring>

#include "zyvela/protons/containers/containerStorage.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

const char* const kBasicStringSourceFile = __FILE__;

tBasicString::~tBasicString() { freeContainerStorage(text_); }

// New storage of newCapacity + 1 bytes holding the first `keep` characters, then `extra`.
// The old storage is freed only after `extra` (which may point into it) has been copied.
bool tBasicString::replaceStorage(uint64_t newCapacity, uint64_t keep, const char* extra, uint64_t extraCount) {
  char* storage = static_cast<char*>(allocateContainerStorage(newCapacity + 1));
  if (storage == nullptr) {
    allocationFailed = true;
    return false;
  }
  if (keep != 0) std::memcpy(storage, text_, keep);
  if (extraCount != 0) std::memcpy(storage + keep, extra, extraCount);
  storage[keep + extraCount] = '\0';
  freeContainerStorage(text_);
  text_ = storage;
  capacity_ = newCapacity;
  length_ = keep + extraCount;
  return true;
}

void tBasicString::append(const char* text) { append(text, text != nullptr ? std::strlen(text) : 0); }

void tBasicString::append(const char* text, uint64_t count) {
  if (count == 0) return;
  // The new length and its NUL must be countable.
  if (count >= UINT64_MAX - length_) {
    allocationFailed = true;
    return;
  }
  const uint64_t newLength = length_ + count;
  if (newLength > capacity_) {
    replaceStorage(newLength, length_, text, count);
    return;
  }
  std::memmove(text_ + length_, text, count);
  text_[newLength] = '\0';
  length_ = newLength;
}

void tBasicString::assign(const char* text) { assign(text, text != nullptr ? std::strlen(text) : 0); }

void tBasicString::assign(const char* text, uint64_t count) {
  if (count == 0) {
    length_ = 0;
    if (text_ != nullptr) text_[0] = '\0';
    return;
  }
  if (count == UINT64_MAX) {
    allocationFailed = true;
    return;
  }
  if (count > capacity_) {
    replaceStorage(count, 0, text, count);
    return;
  }
  std::memmove(text_, text, count);
  text_[count] = '\0';
  length_ = count;
}

void tBasicString::clear() {
  length_ = 0;
  if (text_ != nullptr) text_[0] = '\0';
  allocationFailed = false;
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
