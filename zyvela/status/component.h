// The component text that every record and trace line of the platform layer carries.
#pragma once

#include "zyerr/component.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

constexpr const char* kComponent = zyerr::kComponent;

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
