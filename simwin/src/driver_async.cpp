// The simulated kestrel driver's asynchronous call: the start request stays pending until the
// stop request with its call handle, a cancel of its file or the device's removal finishes it.
#include <algorithm>
#include <cstring>
#include <new>

#include "simwin/src/driver_state.h"

namespace simwin {
namespace detail {
namespace {

// Takes the pending call with that handle out of the list; an empty completion when none.
IoCompletion takePending(DriverState& state, uint64_t handle) {
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = std::find_if(state.pending.begin(), state.pending.end(),
                         [handle](const PendingCall& call) { return call.handle == handle; });
  if (it == state.pending.end()) return IoCompletion();
  IoCompletion done = std::move(it->done);
  state.pending.erase(it);
  return done;
}

}  // namespace

void startAsyncCall(DriverState& state, const IoRequest& request, IoCompletion done) {
  if (request.input == nullptr || request.inputSize != sizeof(zyvelaAsyncStartRequest) ||
      request.outputSize != 0) {
    done(ERROR_INVALID_PARAMETER, 0);
    return;
  }
  zyvelaAsyncStartRequest start;
  std::memcpy(&start, request.input, sizeof start);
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
  call.done = std::move(done);
  bool registered = false;
  uint64_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    handle = call.handle = state.nextCallHandle++;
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
  void* word = reinterpret_cast<void*>(static_cast<uintptr_t>(start.callHandleAddress));
  std::memcpy(word, &handle, sizeof handle);
  if (SetEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(start.event))) == FALSE) {
    // Not an event of the caller's: withdraw the call unless someone has finished it already,
    // and clear the handle so the caller does not take the call for started.
    IoCompletion mine = takePending(state, handle);
    if (mine) {
      const uint64_t none = 0;
      std::memcpy(word, &none, sizeof none);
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
  IoCompletion start = takePending(state, handle);
  if (!start) {
    done(ERROR_NOT_FOUND, 0);
    return;
  }
  // The start finishes first, so its caller may already be waking when the stop returns.
  start(ERROR_SUCCESS, 0);
  done(ERROR_SUCCESS, 0);
}

std::size_t finishPending(DriverState& state, bool all, uint64_t file, DWORD error) {
  // One at a time, each completion outside the lock; nothing to allocate on this path.
  std::size_t count = 0;
  for (;;) {
    IoCompletion done;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      auto it = std::find_if(state.pending.begin(), state.pending.end(),
                             [&](const PendingCall& call) { return all || call.file == file; });
      if (it == state.pending.end()) return count;
      done = std::move(it->done);
      state.pending.erase(it);
    }
    done(error, 0);
    ++count;
  }
}

}  // namespace detail
}  // namespace simwin
