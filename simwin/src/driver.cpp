// The simulated kestrel driver: first cut, every request completes with ERROR_INVALID_FUNCTION.
#include "simwin/src/driver.h"

namespace simwin {
namespace detail {

struct KestrelDriver::State {
  DriverIdentity identity;
};

KestrelDriver::KestrelDriver(const DriverIdentity& identity) : state_(new State{identity}) {}
KestrelDriver::~KestrelDriver() = default;

void KestrelDriver::dispatch(const IoRequest&, IoCompletion done) { done(ERROR_INVALID_FUNCTION, 0); }
std::size_t KestrelDriver::cancel(uint64_t) { return 0; }
void KestrelDriver::removeAll() {}
std::size_t KestrelDriver::pendingCount() const { return 0; }
void KestrelDriver::scriptReply(int32_t, uint32_t) {}
void KestrelDriver::scriptCallFailure(DWORD) {}
void KestrelDriver::clearScript() {}
bool KestrelDriver::attributeText(uint32_t, std::string&) const { return false; }
bool KestrelDriver::attributeU32(uint32_t, uint32_t&) const { return false; }
void KestrelDriver::setAttributeText(uint32_t, const std::string&) {}
void KestrelDriver::setAttributeU32(uint32_t, uint32_t) {}
std::size_t KestrelDriver::stagedFirmwareSize() const { return 0; }
uint64_t KestrelDriver::appliedFirmwareCount() const { return 0; }

}  // namespace detail
}  // namespace simwin
