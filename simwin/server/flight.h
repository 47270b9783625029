// One request of a client in the server, from its arrival to its answer. It is also the caller's
// memory as the driver sees it while it runs the request: reads are served from the memory the
// request carries, so the driver never waits for the client; writes and the events it sets are
// kept and go out with the request's answer (or, once the request is pending, each at once), in
// the order the driver made them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simwin/driver/callerMemory.h"
#include "simwin/protocol/messages.h"

namespace simwin {
namespace server {

class Session;

class Flight : public detail::CallerMemory {
 public:
  Flight(std::weak_ptr<Session> session, uint64_t call) : session_(std::move(session)), call_(call) {}

  // What the request carries; set before the driver sees it.
  std::vector<uint8_t> input, output;
  std::vector<wire::MemoryRange> memory;
  std::vector<uint64_t> events;
  uint32_t code = 0;
  uint64_t sequence = 0;  // in the journal

  bool read(uint64_t address, void* to, std::size_t size) override;
  bool write(uint64_t address, const void* from, std::size_t size) override;
  bool signal(uint64_t event) override;

  // The driver's dispatch of the request starts on this thread.
  void beginDispatch() { dispatcher_ = std::this_thread::get_id(); }
  // The driver finished the request. True when the dispatch is still under way (it answers).
  bool finishedInDispatch(uint32_t error, uint32_t bytes);
  // The driver's dispatch returned: returns true when the request finished meanwhile (answer it
  // with done()), after announcing it pending when another thread finished it; else announces
  // it pending (ioPending with what the driver did so far).
  bool afterDispatch();
  // The answer of a finished request: its output and what the driver did, then notice.
  std::string doneFrame(const std::string& notice);
  uint32_t error() const { return error_; }
  uint32_t bytes() const { return bytes_; }
  uint64_t call() const { return call_; }
  std::shared_ptr<Session> session() const { return session_.lock(); }

 private:
  // finishedElsewhere: finished from another thread (an unplug) while the dispatch was still
  // under way, so the driver had kept it: it went pending, however soon it finished.
  enum class Stage { dispatching, finishedInDispatch, finishedElsewhere, pending, finished };
  void sendNow(std::string frame);  // caller holds mutex_

  const std::weak_ptr<Session> session_;
  const uint64_t call_;
  std::mutex mutex_;  // guards what follows, and orders what goes out for this request
  Stage stage_ = Stage::dispatching;
  std::thread::id dispatcher_;
  std::vector<wire::Effect> effects_;
  uint32_t error_ = 0, bytes_ = 0;
};

}  // namespace server
}  // namespace simwin
