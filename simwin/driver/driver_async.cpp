// The simulated kestrel driver's asynchronous call: the start request stays pending until the
// stop request with its call handle, a cancel of it, its file's cleanup or the device's removal
// finishes it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "simwin/driver/driver_state.h"

namespace simwin {
namespace detail {
namespace {

// Call handles are unique across the machine's devices, as a kernel's are across its drivers: a
// stop sent with a handle of a call that ended on another device must find nothing.
uint64_t nextCallHandle() {
  static std::atomic<uint64_t> next{0x5C000001};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// What a stop finds for a call handle.
enum class StopAnswer { notPending, refused, stopped };

// Takes the pending call with that handle out of the list (unless refuseIfAsked and its stops are
// refused); done is empty unless the answer is stopped.
StopAnswer takePending(DriverState& state, uint64_t handle, bool refuseIfAsked, IoCompletion& done) {
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = std::find_if(state.pending.begin(), state.pending.end(),
                         [handle](const PendingCall& call) { return call.handle == handle; });
  if (it == state.pending.end()) return StopAnswer::notPending;
  if (refuseIfAsked && it->stopRefused) return StopAnswer::refused;
  done = std::move(it->done);
  state.pending.erase(it);
  return StopAnswer::stopped;
}

bool matches(const PendingMatch& match, uint64_t file, const void* overlapped) {
  if (match.all) return true;
  return file == match.file && (match.overlapped == nullptr || overlapped == match.overlapped);
}

}  // namespace

void startAsyncCall(DriverState& state, const IoRequest& request, IoCompletion done) {
  if (request.input == nullptr || request.inputSize != sizeof(zyvelaAsyncStartRequest)) {
    done(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  zyvelaAsyncStartRequest start;
  std::memcpy(&start, request.input, sizeof start);
  if (start.value32 == asyncCall::kWarning) {
    // Part of an answer, with a warning status: the bytes still reach the caller.
    const DWORD bytes = std::min<DWORD>(request.outputSize, asyncCall::kWarningBytes);
    if (bytes > 0) std::memset(request.output, asyncCall::kWarningFill, bytes);
    done(ERROR_MORE_DATA, bytes);
    return;
  }
  if (request.outputSize != 0) {
    done(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  if (start.value32 == asyncCall::kRefuse) {
    done(ERROR_NOT_SUPPORTED, 0);
    return;
  }
  if (start.callHandleAddress == 0) {
    done(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  if (start.event == 0) {
    done(ERROR_INVALID_HANDLE, 0);
    return;
  }

  // Registered before the handle is published: a stop may come from another thread at once.
  PendingCall call;
  call.file = request.file;
  call.overlapped = request.overlapped;
  call.stopRefused = start.value32 == asyncCall::kStopRefused || start.value32 == asyncCall::kStubborn;
  call.ignoresCancel = start.value32 == asyncCall::kStubborn;
  call.done = std::move(done);
  bool registered = false;
  uint64_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    handle = call.handle = nextCallHandle();
    try {
      state.pending.push_back(std::move(call));
      registered = true;
    } catch (const std::bad_alloc&) {
      // push_back left call as it was (its move is noexcept), so its completion is still ours.
    }
  }
  if (!registered) {
    call.done(ERROR_NO_SYSTEM_RESOURCES, 0);
    return;
  }
  CallerMemory& memory = memoryOf(request);
  const bool published = memory.write(start.callHandleAddress, &handle, sizeof handle);
  if (!published || !memory.signal(start.event)) {
    // Not an event of the caller's (or the caller is gone): withdraw the call unless someone has
    // finished it already, and clear the handle so the caller does not take the call for started.
    IoCompletion mine;
    if (takePending(state, handle, false, mine) == StopAnswer::stopped) {
      const uint64_t none = 0;
      memory.write(start.callHandleAddress, &none, sizeof none);
      mine(ERROR_INVALID_HANDLE, 0);
    }
  }
}

void stopAsyncCall(DriverState& state, const IoRequest& request, IoCompletion done) {
  if (request.input == nullptr || request.inputSize != sizeof(uint64_t) || request.outputSize != 0) {
    done(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  uint64_t handle = 0;
  std::memcpy(&handle, request.input, sizeof handle);
  IoCompletion start;
  switch (takePending(state, handle, true, start)) {
    case StopAnswer::notPending:
      done(ERROR_NOT_FOUND, 0);
      return;
    case StopAnswer::refused:
      done(ERROR_ACCESS_DENIED, 0);
      return;
    case StopAnswer::stopped:
      break;
  }
  // The start finishes first, so its caller may already be waking when the stop returns.
  start(ERROR_SUCCESS, 0);
  done(ERROR_SUCCESS, 0);
}

std::size_t finishPending(DriverState& state, const PendingMatch& match, DWORD error) {
  std::size_t found = 0;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const PendingCall& call : state.pending) found += matches(match, call.file, call.overlapped) ? 1 : 0;
    found += countWaitingTransfers(state, match);
  }
  // One at a time, each completion outside the lock; nothing to allocate on this path.
  for (;;) {
    IoCompletion done;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      auto it = std::find_if(state.pending.begin(), state.pending.end(), [&](const PendingCall& call) {
        return matches(match, call.file, call.overlapped) && !(match.cancel && call.ignoresCancel);
      });
      if (it != state.pending.end()) {
        done = std::move(it->done);
        state.pending.erase(it);
      } else if (!takeWaitingTransfer(state, match, done)) {
        return found;
      }
    }
    done(error, 0);
  }
}

bool matchesRequest(const PendingMatch& match, const IoRequest& request) {
  return matches(match, request.file, request.overlapped);
}

}  // namespace detail
}  // namespace simwin
