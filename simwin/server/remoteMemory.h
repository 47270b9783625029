// The simulated driver in the server reaching a client's memory and events: each access is a
// message to the client's receiver, which carries it out in its own process and answers reads
// and event signals. Accesses happen while the driver runs a request on the device's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "simwin/driver/callerMemory.h"

namespace simwin {
namespace server {

class Session;

class RemoteMemory : public detail::CallerMemory {
 public:
  explicit RemoteMemory(Session& session) : session_(session) {}
  bool read(uint64_t address, void* to, std::size_t size) override;
  bool write(uint64_t address, const void* from, std::size_t size) override;
  bool signal(uint64_t event) override;
  // From the session's reader: an answer to a read or a signal (true when body was one).
  bool answer(const std::string& body);
  // The client is gone: waiting accesses fail, later ones fail at once.
  void release();

 private:
  struct Slot {
    bool done = false;
    bool ok = false;
    std::vector<uint8_t> data;
  };
  // Sends body (naming token) and waits for its answer; false when none comes.
  bool ask(uint64_t token, const std::string& body, Slot& slot);

  Session& session_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::map<uint64_t, Slot*> waiting_;
  uint64_t next_ = 1;
  bool released_ = false;
};

}  // namespace server
}  // namespace simwin
