// The component text that every raise site and status record of this library carries.
#pragma once

namespace zyerr {

constexpr const char* kComponent = "kestrel";

}  // namespace zyerr
