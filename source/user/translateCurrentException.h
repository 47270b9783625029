// The status code that the exported boundary returns for the exception being handled.
#pragma once

#include <cstdint>

namespace nKestrel_19_5 {

// Only from inside a catch (...) handler. Never throws.
int32_t translateCurrentException() noexcept;

}  // namespace nKestrel_19_5
