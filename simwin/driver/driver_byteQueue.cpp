// ReadFile and WriteFile on a simulated kestrel device whose driver takes them: one byte queue of
// byteQueue::kCapacity bytes. A write takes as many bytes as there is room for; a read gets as
// many as are queued, up to its size. A read of an empty queue, or a write into a full one, waits
// (pending) until a transfer the other way makes it possible, a cancel, its file's cleanup or the
// device's removal. Waiting transfers are served oldest first.
#include <algorithm>
#include <cstring>
#include <new>

#include "simwin/driver/driver_state.h"

namespace simwin {
namespace detail {
namespace {

DWORD put(ByteQueue& queue, const IoRequest& request) {
  const auto* from = static_cast<const unsigned char*>(request.input);
  const std::size_t n = std::min<std::size_t>(request.inputSize, queue.bytes.size() - queue.count);
  for (std::size_t i = 0; i < n; ++i) queue.bytes[(queue.head + queue.count + i) % queue.bytes.size()] = from[i];
  queue.count += n;
  return static_cast<DWORD>(n);
}

DWORD take(ByteQueue& queue, const IoRequest& request) {
  auto* to = static_cast<unsigned char*>(request.output);
  const std::size_t n = std::min<std::size_t>(request.outputSize, queue.count);
  for (std::size_t i = 0; i < n; ++i) to[i] = queue.bytes[(queue.head + i) % queue.bytes.size()];
  queue.head = (queue.head + n) % queue.bytes.size();
  queue.count -= n;
  return static_cast<DWORD>(n);
}

// Under the lock: the transfer at the front of the waiting list, when it can go now, moves its
// bytes and hands back its completion.
bool serveOneWaiting(ByteQueue& queue, IoCompletion& done, DWORD& bytes) {
  if (queue.waiting.empty()) return false;
  PendingTransfer& front = queue.waiting.front();
  const bool isRead = front.request.major == IoMajor::read;
  if (isRead ? queue.count == 0 : queue.count == queue.bytes.size()) return false;
  bytes = isRead ? take(queue, front.request) : put(queue, front.request);
  done = std::move(front.done);
  queue.waiting.pop_front();
  return true;
}

// Finishes the waiting transfers that the last one made possible, one at a time outside the lock.
void serveWaiting(DriverState& state) {
  for (;;) {
    IoCompletion done;
    DWORD bytes = 0;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (!serveOneWaiting(state.byteQueue, done, bytes)) return;
    }
    done(ERROR_SUCCESS, bytes);
  }
}

void transfer(DriverState& state, const IoRequest& request, IoCompletion done, bool isRead) {
  const DWORD size = isRead ? request.outputSize : request.inputSize;
  if (size == 0) {
    done(ERROR_SUCCESS, 0);
    return;
  }
  if ((isRead ? request.output : request.input) == nullptr) {
    done(ERROR_INVALID_USER_BUFFER, 0);
    return;
  }
  DWORD bytes = 0;
  enum { went, waits, noMemory } outcome = went;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    ByteQueue& queue = state.byteQueue;
    // Behind older transfers of the same way, or while the queue cannot take it: wait. Transfers
    // of the other way waiting mean the queue is empty (reads) or full (writes), so this one goes.
    const bool sameWayWaiting = !queue.waiting.empty() && queue.waiting.front().request.major == request.major;
    const bool blocked = isRead ? queue.count == 0 : queue.count == queue.bytes.size();
    if (sameWayWaiting || blocked) {
      try {
        queue.waiting.push_back(PendingTransfer{request, done});
        outcome = waits;
      } catch (const std::bad_alloc&) {
        outcome = noMemory;
      }
    } else {
      bytes = isRead ? take(queue, request) : put(queue, request);
    }
  }
  switch (outcome) {
    case waits:
      return;
    case noMemory:
      done(ERROR_NO_SYSTEM_RESOURCES, 0);
      return;
    case went:
      done(ERROR_SUCCESS, bytes);
      serveWaiting(state);  // bytes in: a read may go; room made: a write may
      return;
  }
}

}  // namespace

void readBytes(DriverState& state, const IoRequest& request, IoCompletion done) {
  transfer(state, request, std::move(done), true);
}

void writeBytes(DriverState& state, const IoRequest& request, IoCompletion done) {
  transfer(state, request, std::move(done), false);
}

bool takeWaitingTransfer(DriverState& state, const PendingMatch& match, IoCompletion& done) {
  std::deque<PendingTransfer>& waiting = state.byteQueue.waiting;
  auto it = std::find_if(waiting.begin(), waiting.end(),
                         [&](const PendingTransfer& t) { return matchesRequest(match, t.request); });
  if (it == waiting.end()) return false;
  done = std::move(it->done);
  waiting.erase(it);
  return true;
}

std::size_t countWaitingTransfers(const DriverState& state, const PendingMatch& match) {
  return static_cast<std::size_t>(std::count_if(state.byteQueue.waiting.begin(), state.byteQueue.waiting.end(),
                                                [&](const PendingTransfer& t) { return matchesRequest(match, t.request); }));
}

}  // namespace detail
}  // namespace simwin
