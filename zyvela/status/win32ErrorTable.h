// The one mapping of Win32 error codes to platform codes (the -52000 family).
#pragma once

#include <cstdint>

namespace nKestrel_19_5 {
namespace nZYVELA000 {

// 0 for ERROR_SUCCESS, +52011 for ERROR_IO_PENDING, -52003 for every error not in the table.
int32_t platformCodeForWin32Error(uint32_t error);

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
