// The simulated kestrel driver: request checks, scripted answers and the test hooks. The
// attribute, firmware and asynchronous-call work lives in driver_attributes.cpp,
// driver_firmware.cpp and driver_async.cpp.
#include "simwin/driver/driver.h"

#include <cstring>

#include "simwin/driver/driver_state.h"

namespace simwin {
namespace detail {

struct KestrelDriver::State : DriverState {};

namespace {

struct RequestShape {
  DWORD inputSize;
  DWORD replySize;
};

bool shapeOf(DWORD code, RequestShape& shape) {
  switch (code) {
    case KESTREL_IOCTL_GET_ATTRIBUTE:
      shape = {sizeof(kestrelAttributeRequest), sizeof(kestrelGetAttributeReply)};
      return true;
    case KESTREL_IOCTL_SET_ATTRIBUTE:
      shape = {sizeof(kestrelAttributeRequest), sizeof(kestrelStatusReply)};
      return true;
    case KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE:
      shape = {sizeof(kestrelLoadFirmwareRequest), sizeof(kestrelStatusReply)};
      return true;
    case KESTREL_IOCTL_APPLY_FIRMWARE:
      shape = {sizeof(kestrelApplyFirmwareRequest), sizeof(kestrelStatusReply)};
      return true;
    default:
      return false;
  }
}

// Runs one of the four requests with a reply. Returns the Win32 error of the call (0: the
// whole reply was written).
DWORD answer(DriverState& state, const IoRequest& request) {
  // The request is copied first: METHOD_BUFFERED input and output may share one buffer.
  union {
    kestrelAttributeRequest attribute;
    kestrelLoadFirmwareRequest load;
    kestrelApplyFirmwareRequest apply;
  } in;
  std::memcpy(&in, request.input, request.inputSize);

  bool scripted = false;
  ScriptEntry entry;
  if (!state.script.empty()) {
    entry = state.script.front();
    state.script.pop_front();
    scripted = true;
  }

  // A scripted error stands for a request that did nothing; a scripted success or warning lets
  // the request take effect and then replaces its answer.
  int32_t status = driverStatus::kOk;
  uint32_t reportedSize = 0;
  DWORD callError = ERROR_SUCCESS;
  if (!scripted || entry.status >= 0) {
    switch (request.code) {
      case KESTREL_IOCTL_GET_ATTRIBUTE:
        status = getAttribute(state, in.attribute, reportedSize, memoryOf(request), callError);
        break;
      case KESTREL_IOCTL_SET_ATTRIBUTE:
        status = setAttribute(state, in.attribute, memoryOf(request), callError);
        break;
      case KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE:
        status = loadFirmware(state, in.load, memoryOf(request), callError);
        break;
      default:
        status = applyFirmware(state, in.apply);
        break;
    }
  }
  if (callError != ERROR_SUCCESS) return callError;
  if (scripted) {
    status = entry.status;
    reportedSize = entry.size;
  }

  if (request.code == KESTREL_IOCTL_GET_ATTRIBUTE) {
    const kestrelGetAttributeReply reply{reportedSize, status};
    std::memcpy(request.output, &reply, sizeof reply);
  } else {
    const kestrelStatusReply reply{status};
    std::memcpy(request.output, &reply, sizeof reply);
  }
  return ERROR_SUCCESS;
}

}  // namespace

KestrelDriver::KestrelDriver(const DriverIdentity& identity) : state_(new State) {
  initialiseAttributes(*state_, identity);
  state_->pending.reserve(4);
  state_->readWrite = identity.readWrite;
}

KestrelDriver::~KestrelDriver() { removeAll(); }

void KestrelDriver::dispatch(const IoRequest& request, IoCompletion done) {
  State& state = *state_;
  const std::unique_lock<std::mutex> turn = takeTurn(state, request);
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!state.script.empty() && state.script.front().callFailure) {
    const DWORD error = state.script.front().error;
    state.script.pop_front();
    lock.unlock();
    done(error, 0);
    return;
  }
  if (request.major != IoMajor::deviceControl) {
    const bool takesThem = state.readWrite;
    lock.unlock();
    if (!takesThem) {
      done(ERROR_INVALID_FUNCTION, 0);  // no read or write handler
    } else if (request.major == IoMajor::read) {
      readBytes(state, request, std::move(done));
    } else {
      writeBytes(state, request, std::move(done));
    }
    return;
  }

  RequestShape shape{};
  if (shapeOf(request.code, shape)) {
    if (request.input == nullptr || request.inputSize != shape.inputSize || request.output == nullptr ||
        request.outputSize != shape.replySize) {
      lock.unlock();
      done(ERROR_INVALID_PARAMETER, 0);
      return;
    }
    if (state.holding) {
      ++state.held;
      state.holdChanged.wait(lock, [&state] { return !state.holding; });
      --state.held;
    }
    const DWORD error = answer(state, request);
    lock.unlock();
    done(error, error == ERROR_SUCCESS ? shape.replySize : 0);
    return;
  }

  lock.unlock();
  switch (request.code) {
    case ZYVELA_IOCTL_ASYNC_START:
      startAsyncCall(state, request, std::move(done));
      return;
    case ZYVELA_IOCTL_ASYNC_STOP:
      stopAsyncCall(state, request, std::move(done));
      return;
    default:
      done(ERROR_INVALID_FUNCTION, 0);
      return;
  }
}

DriverState& KestrelDriver::state() const { return *state_; }

std::size_t KestrelDriver::cancel(uint64_t file, const void* overlapped) {
  PendingMatch match;
  match.file = file;
  match.overlapped = overlapped;
  match.cancel = true;
  return finishPending(*state_, match, ERROR_OPERATION_ABORTED);
}

void KestrelDriver::cleanup(uint64_t file) {
  PendingMatch match;
  match.file = file;
  finishPending(*state_, match, ERROR_OPERATION_ABORTED);
}

void KestrelDriver::removeAll() {
  PendingMatch match;
  match.all = true;
  finishPending(*state_, match, ERROR_DEVICE_REMOVED);
}

std::size_t KestrelDriver::pendingCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->pending.size() + state_->byteQueue.waiting.size();
}

void KestrelDriver::scriptReply(int32_t status, uint32_t reportedSize) {
  ScriptEntry entry;
  entry.status = status;
  entry.size = reportedSize;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->script.push_back(entry);
}

void KestrelDriver::scriptCallFailure(DWORD error) {
  ScriptEntry entry;
  entry.callFailure = true;
  entry.error = error;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->script.push_back(entry);
}

void KestrelDriver::holdRequests(bool hold) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->holding = hold;
  }
  state_->holdChanged.notify_all();
}

std::size_t KestrelDriver::heldRequests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->held;
}

void KestrelDriver::clearScript() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->script.clear();
}

bool KestrelDriver::attributeText(uint32_t attribute, std::string& value) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const AttributeSlot* slot = findAttribute(*state_, attribute);
  if (slot == nullptr || slot->type != AttributeType::text) return false;
  value = slot->text;
  return true;
}

bool KestrelDriver::attributeU32(uint32_t attribute, uint32_t& value) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const AttributeSlot* slot = findAttribute(*state_, attribute);
  if (slot == nullptr || slot->type != AttributeType::u32) return false;
  value = slot->number;
  return true;
}

void KestrelDriver::setAttributeText(uint32_t attribute, const std::string& value) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  AttributeSlot* slot = findAttribute(*state_, attribute);
  if (slot != nullptr && slot->type == AttributeType::text) storeText(*slot, value.data(), value.size());
}

void KestrelDriver::setAttributeU32(uint32_t attribute, uint32_t value) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  AttributeSlot* slot = findAttribute(*state_, attribute);
  if (slot != nullptr && slot->type == AttributeType::u32) slot->number = value;
}

std::size_t KestrelDriver::stagedFirmwareSize() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->staged ? state_->stagedImage.size() : 0;
}

uint64_t KestrelDriver::appliedFirmwareCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->appliedCount;
}

}  // namespace detail
}  // namespace simwin
