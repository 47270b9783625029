// A device interface path as enumeration hands it to the proxy that opens it.
#pragma once

#include <cstdint>

namespace nKestrel_19_5 {
namespace nZYVELA000 {

struct tDevicePathBuffer {
  char text[256] = {};
  uint64_t length = 0;  // characters plus the terminating NUL; 0 until filled
};

static_assert(sizeof(tDevicePathBuffer) == 264, "256 bytes of text and a 64-bit length");

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
