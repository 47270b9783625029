#include "simwin/server/remoteMemory.h"

#include <chrono>
#include <cstring>

#include "simwin/protocol/messages.h"
#include "simwin/server/server.h"

namespace simwin {
namespace server {
namespace {

// A client that does not answer within this time (stopped in a debugger, say) fails the
// request's memory access, so it holds up its device for no longer.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);

}  // namespace

bool RemoteMemory::ask(uint64_t token, const std::string& body, Slot& slot) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (released_) return false;
  // Registered before the message goes out, as the answer can arrive while post() is still
  // running. The lock is dropped for the send so that answer() can take it.
  waiting_[token] = &slot;
  lock.unlock();
  session_.post(body);
  lock.lock();
  answered_.wait_for(lock, kAnswerTimeout, [&] { return slot.done || released_; });
  // The slot lives on the caller's stack, so its pointer leaves the map before ask() returns; a
  // late answer then finds no token.
  waiting_.erase(token);
  return slot.done && slot.ok;
}

bool RemoteMemory::read(uint64_t address, void* to, std::size_t size) {
  if (size == 0) return true;
  if (size > wire::kMaxBufferSize) return false;
  wire::ReadMemory message;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    message.token = next_++;
  }
  message.address = address;
  message.size = static_cast<uint32_t>(size);
  Slot slot;
  // A reply of another length fails the read, which keeps the copy below within both buffers.
  if (!ask(message.token, wire::encode(message), slot) || slot.data.size() != size) return false;
  std::memcpy(to, slot.data.data(), size);
  return true;
}

bool RemoteMemory::write(uint64_t address, const void* from, std::size_t size) {
  if (size == 0) return true;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (released_) return false;
  }
  wire::WriteMemory message;
  message.address = address;
  const auto* bytes = static_cast<const uint8_t*>(from);
  message.data.assign(bytes, bytes + size);
  session_.post(wire::encode(message));  // the client writes it before it sees what follows
  return true;
}

bool RemoteMemory::signal(uint64_t event) {
  wire::SignalEvent message;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    message.token = next_++;
  }
  message.handle = event;
  Slot slot;
  return ask(message.token, wire::encode(message), slot);
}

bool RemoteMemory::answer(const std::string& body) {
  const auto type = static_cast<wire::Type>(wire::typeOf(body));
  uint64_t token = 0;
  bool ok = false;
  std::vector<uint8_t> data;
  if (type == wire::Type::memoryData) {
    wire::MemoryData m;
    if (!wire::decode(body, m)) return false;
    token = m.token;
    ok = true;
    data = std::move(m.data);
  } else if (type == wire::Type::eventResult) {
    wire::EventResult m;
    if (!wire::decode(body, m)) return false;
    token = m.token;
    ok = m.ok != 0;
  } else {
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = waiting_.find(token);
    // An answer nobody waits for any more is dropped, yet still counts as handled, so the reader
    // does not queue it as a request.
    if (it != waiting_.end()) {
      it->second->done = true;
      it->second->ok = ok;
      it->second->data = std::move(data);
    }
  }
  answered_.notify_all();
  return true;
}

void RemoteMemory::release() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
  }
  answered_.notify_all();
}

}  // namespace server
}  // namespace simwin
