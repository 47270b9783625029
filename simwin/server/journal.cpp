/*
 * Records requests in one bounded deque per device, in two steps. Adding a request stores what
 * arrived and hands out a sequence number; finishing it finds the entry by that number and fills
 * in the outcome. One counter numbers the requests of all devices, so the deques can be merged by
 * sorting on it.
 */
#include "simwin/server/journal.h"

#include <algorithm>
#include <cstring>

#include "codegen/kestrelProtocol.h"
#include "simwin/machine.h"

namespace simwin {
namespace server {
namespace {

constexpr std::size_t kInputBytes = 64;

// Where the driver's status code sits in a reply, for the requests that have one.
bool statusOffset(uint32_t code, std::size_t& at, std::size_t& replySize) {
  switch (code) {
    case KESTREL_IOCTL_GET_ATTRIBUTE:
      at = offsetof(kestrelGetAttributeReply, status);
      replySize = sizeof(kestrelGetAttributeReply);
      return true;
    case KESTREL_IOCTL_SET_ATTRIBUTE:
    case KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE:
    case KESTREL_IOCTL_APPLY_FIRMWARE:
      at = offsetof(kestrelStatusReply, status);
      replySize = sizeof(kestrelStatusReply);
      return true;
    default:
      return false;
  }
}

}  // namespace

uint64_t Journal::add(const std::string& instanceId, uint32_t pid, uint32_t code, uint32_t inputSize,
                      uint32_t outputSize, const uint8_t* input) {
  wire::LogEntry e;
  e.instanceId = instanceId;
  e.pid = pid;
  e.code = code;
  e.inputSize = inputSize;
  e.outputSize = outputSize;
  if (input != nullptr) e.input.assign(input, input + std::min<std::size_t>(inputSize, kInputBytes));
  std::lock_guard<std::mutex> guard(mutex_);
  // Numbered under the same lock as the push, so each deque stays in ascending order.
  e.sequence = next_++;
  auto& ring = devices_[instanceId];
  // The oldest entry goes even if it is still pending; finish then finds no match and changes
  // nothing.
  if (ring.size() == kRequestLogCapacity) ring.pop_front();
  ring.push_back(std::move(e));
  return ring.back().sequence;
}

void Journal::finish(const std::string& instanceId, uint64_t sequence, uint32_t code, uint32_t error, uint32_t bytes,
                     const uint8_t* output) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto device = devices_.find(instanceId);
  if (device == devices_.end()) return;
  auto& ring = device->second;
  // Most requests end soon after they arrive: look from the newest.
  for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
    if (it->sequence != sequence) continue;
    it->finished = 1;
    it->error = error;
    it->bytes = bytes;
    std::size_t at = 0, replySize = 0;
    // The status is copied only from a successful and complete reply; otherwise hasStatus stays 0
    // and status means nothing.
    if (error == 0 && output != nullptr && statusOffset(code, at, replySize) && bytes >= replySize) {
      std::memcpy(&it->status, output + at, sizeof it->status);
      it->hasStatus = 1;
    }
    return;
  }
}

std::vector<wire::LogEntry> Journal::entries(const std::string& instanceId) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<wire::LogEntry> out;
  for (const auto& device : devices_) {
    if (!instanceId.empty() && device.first != instanceId) continue;
    out.insert(out.end(), device.second.begin(), device.second.end());
  }
  // Each deque is sorted already, but not against the others: 1, 4 of one device and 2, 3 of
  // another come out as 1, 2, 3, 4.
  std::sort(out.begin(), out.end(), [](const wire::LogEntry& a, const wire::LogEntry& b) { return a.sequence < b.sequence; });
  return out;
}

}  // namespace server
}  // namespace simwin
