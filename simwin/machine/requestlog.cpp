#include <cstring>

#include "codegen/kestrelProtocol.h"
#include "simwin/machine/model.h"

namespace simwin {
namespace detail {

std::atomic<bool> gRequestLogging{true};

void RequestRing::add(DWORD code, const void* input, DWORD inputSize, DWORD outputSize) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!entries_) entries_.reset(new Entry[kRequestLogCapacity]);
  Entry& e = entries_[next_];
  e.code = code;
  e.inputSize = inputSize;
  e.outputSize = outputSize;
  if (input != nullptr) std::memcpy(e.input, input, inputSize < kInputBytes ? inputSize : kInputBytes);
  next_ = (next_ + 1) % kRequestLogCapacity;
  if (size_ < kRequestLogCapacity) ++size_;
}

LoggedRequest loggedRequest(DWORD code, const uint8_t* input, DWORD inputSize, DWORD outputSize) {
  constexpr std::size_t kInputBytes = 64;
  LoggedRequest r;
  r.code = code;
  r.inputSize = inputSize;
  r.outputSize = outputSize;
  r.input.assign(input, input + (inputSize < kInputBytes ? inputSize : kInputBytes));
  std::size_t at = 0;
  switch (code) {
    case KESTREL_IOCTL_GET_ATTRIBUTE:
    case KESTREL_IOCTL_SET_ATTRIBUTE:
    case KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE: at = 20; break;
    case KESTREL_IOCTL_APPLY_FIRMWARE: at = 4; break;
    default: break;
  }
  if (at != 0 && r.input.size() >= at + 4) {
    int32_t status;
    std::memcpy(&status, r.input.data() + at, 4);
    r.callerStatus = status;
  }
  return r;
}

std::vector<LoggedRequest> RequestRing::snapshot() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<LoggedRequest> out;
  out.reserve(size_);
  const std::size_t first = (next_ + kRequestLogCapacity - size_) % kRequestLogCapacity;
  for (std::size_t i = 0; i < size_; ++i) {
    const Entry& e = entries_[(first + i) % kRequestLogCapacity];
    LoggedRequest r = loggedRequest(e.code, e.input, e.inputSize, e.outputSize);
    out.push_back(std::move(r));
  }
  return out;
}

void RequestRing::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  next_ = 0;
  size_ = 0;
}

}  // namespace detail
}  // namespace simwin
