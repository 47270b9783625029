// Growth callbacks for tests: one that never allocates, one with a ceiling.
#pragma once

#include <cstdint>

#include "zyerr/Status.h"

namespace testing_support {

// Frees like the default callback but refuses every allocation.
inline bool failingReallocate(zyerr::Status& status, uint32_t capacity) {
  if (capacity == 0) return zyerr::defaultReallocate(status, 0);
  return false;
}

// The default callback, refusing requests above 512 bytes.
inline bool reallocateUpTo512(zyerr::Status& status, uint32_t capacity) {
  if (capacity > 512) return false;
  return zyerr::defaultReallocate(status, capacity);
}

// Frees the buffer of a plain Status (which has no destructor of its own).
struct StatusGuard {
  zyerr::Status& status;
  ~StatusGuard() {
    if (status.json != nullptr) status.reallocate(status, 0);
  }
};

}  // namespace testing_support
