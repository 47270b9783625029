// Growable byte array of the platform layer. Never throws: a failed growth sets
// allocationFailed and leaves the array as it was.
#pragma once

#include <cstdint>

namespace nKestrel_19_5 {
namespace nZYVELA000 {

// Source file recorded with -52000 when an array cannot grow.
extern const char* const kVectorSourceFile;

class tVector {
 public:
  tVector() = default;
  ~tVector();
  tVector(const tVector&) = delete;
  tVector& operator=(const tVector&) = delete;

  // Adds `count` zero bytes; beyond the capacity it allocates the larger of twice the
  // capacity and the size needed.
  void grow(uint64_t count);

  uint8_t* getData() { return data_; }
  const uint8_t* getData() const { return data_; }
  uint64_t getSize() const { return size_; }
  uint64_t getCapacity() const { return capacity_; }

  bool allocationFailed = false;

 private:
  uint64_t capacity_ = 0;
  uint64_t size_ = 0;
  uint8_t* data_ = nullptr;
};

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
