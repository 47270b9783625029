#include "source/user/translateCurrentException.h"

#include <exception>
#include <stdexcept>

#include "zyerr/Exception.h"

namespace nKestrel_19_5 {

int32_t translateCurrentException() noexcept {
  try {
    throw;
  } catch (const zyerr::Exception& exception) {
    // Only the code leaves the library; the details stay behind.
    return static_cast<const zyerr::ExceptionBase&>(exception).status().code;
  } catch (const std::out_of_range&) {
    return -388831;
  } catch (const std::exception&) {
    return -388832;
  } catch (...) {
    return -388832;
  }
}

}  // namespace nKestrel_19_5
