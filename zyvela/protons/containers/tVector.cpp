/*
 * Extends a byte array with zeroed bytes, moving it to larger storage when the capacity runs out,
 * so pointers from getData may dangle after grow.
 */
#include "zyvela/protons/containers/tVector.h"

#include <cstring>

#include "zyvela/protons/containers/containerStorage.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

const char* const kVectorSourceFile = __FILE__;

tVector::~tVector() { freeContainerStorage(data_); }

void tVector::grow(uint64_t count) {
  if (count == 0) return;
  if (count > UINT64_MAX - size_) {
    allocationFailed = true;
    return;
  }
  const uint64_t needed = size_ + count;
  if (needed > capacity_) {
    const uint64_t doubled = capacity_ <= UINT64_MAX / 2 ? capacity_ * 2 : UINT64_MAX;
    // From capacity 100 and size 90, adding 20 gives 200, while adding 200 gives exactly 290.
    const uint64_t newCapacity = doubled > needed ? doubled : needed;
    uint8_t* storage = static_cast<uint8_t*>(allocateContainerStorage(newCapacity));
    if (storage == nullptr) {
      allocationFailed = true;
      return;
    }
    // An empty array may have a null data_, which memcpy must not be given.
    if (size_ != 0) std::memcpy(storage, data_, size_);
    freeContainerStorage(data_);
    data_ = storage;
    capacity_ = newCapacity;
  }
  std::memset(data_ + size_, 0, count);
  size_ = needed;
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
