#include <exception>

#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

tStatusScope::tStatusScope() : uncaughtAtStart_(std::uncaught_exceptions()) {}

tStatusScope::~tStatusScope() noexcept(false) {
  // More exceptions in flight than at the start: this block is being unwound, and the exception
  // under way is the one the caller gets.
  if (code < 0 && std::uncaught_exceptions() <= uncaughtAtStart_) throwIfFailed(*this);
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
