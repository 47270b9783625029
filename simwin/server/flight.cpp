#include "simwin/server/flight.h"

#include <algorithm>
#include <cstring>

#include "simwin/server/session.h"

namespace simwin {
namespace server {

bool Flight::read(uint64_t address, void* to, std::size_t size) {
  if (size == 0) return true;
  for (const wire::MemoryRange& range : memory) {
    if (address >= range.address && address - range.address <= range.data.size() &&
        size <= range.data.size() - (address - range.address)) {
      std::memcpy(to, range.data.data() + (address - range.address), size);
      return true;
    }
  }
  return false;  // not memory the request carries: unreachable, as a bad address is
}

void Flight::sendNow(std::string frame) {
  if (auto s = session_.lock()) s->send(std::move(frame));
}

bool Flight::write(uint64_t address, const void* from, std::size_t size) {
  if (size == 0) return true;
  const auto* bytes = static_cast<const uint8_t*>(from);
  std::lock_guard<std::mutex> guard(mutex_);
  if (stage_ == Stage::pending) {
    wire::WriteMemory message;
    message.address = address;
    message.data.assign(bytes, bytes + size);
    sendNow(wire::encodeFrame(message));
    return true;
  }
  wire::Effect effect;
  effect.kind = static_cast<uint8_t>(wire::EffectKind::write);
  effect.address = address;
  effect.data.assign(bytes, bytes + size);
  effects_.push_back(std::move(effect));
  return true;
}

bool Flight::signal(uint64_t event) {
  // Only an event the client said is one of its events.
  if (std::find(events.begin(), events.end(), event) == events.end()) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (stage_ == Stage::pending) {
    wire::SignalEvent message;
    message.handle = event;
    sendNow(wire::encodeFrame(message));
    return true;
  }
  wire::Effect effect;
  effect.kind = static_cast<uint8_t>(wire::EffectKind::signal);
  effect.address = event;
  effects_.push_back(std::move(effect));
  return true;
}

bool Flight::finishedInDispatch(uint32_t error, uint32_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  error_ = error;
  bytes_ = bytes;
  if (stage_ == Stage::dispatching) {
    // Only the driver's dispatch itself, on its own thread, finishes a request at once (and the
    // server, for a request it refuses before any dispatch).
    const bool atOnce = dispatcher_ == std::thread::id() || dispatcher_ == std::this_thread::get_id();
    stage_ = atOnce ? Stage::finishedInDispatch : Stage::finishedElsewhere;
    return true;
  }
  stage_ = Stage::finished;
  return false;
}

bool Flight::afterDispatch() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stage_ == Stage::finishedInDispatch) return true;
  const bool finished = stage_ == Stage::finishedElsewhere;
  stage_ = finished ? Stage::finished : Stage::pending;
  wire::IoPending pending;
  pending.call = call_;
  pending.effects.swap(effects_);
  // Sent under the lock: what the driver does from now on goes out after it.
  sendNow(wire::encodeFrame(pending));
  return finished;
}

std::string Flight::doneFrame(const std::string& notice) {
  wire::IoDone done;
  done.call = call_;
  done.error = error_;
  done.bytes = bytes_;
  output.resize(std::min<std::size_t>(bytes_, output.size()));
  done.output = std::move(output);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    done.effects.swap(effects_);
  }
  done.notice = notice;
  return wire::encodeFrame(done);
}

}  // namespace server
}  // namespace simwin
