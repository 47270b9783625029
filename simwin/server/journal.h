// The requests the server's driver saw, per device: the last kRequestLogCapacity of each, with
// the process that sent them and how they ended (what simwin log prints).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "simwin/protocol/messages.h"

namespace simwin {
namespace server {

class Journal {
 public:
  // A request arrives; returns its sequence number.
  uint64_t add(const std::string& instanceId, uint32_t pid, uint32_t code, uint32_t inputSize, uint32_t outputSize,
               const uint8_t* input);
  // It ends: error (0 for success), bytes returned and the output bytes (for the driver status).
  void finish(const std::string& instanceId, uint64_t sequence, uint32_t code, uint32_t error, uint32_t bytes,
              const uint8_t* output);
  // One device's (instanceId) or every device's (empty) requests, in order of arrival.
  std::vector<wire::LogEntry> entries(const std::string& instanceId) const;

 private:
  mutable std::mutex mutex_;
  uint64_t next_ = 1;
  std::map<std::string, std::deque<wire::LogEntry>> devices_;
};

}  // namespace server
}  // namespace simwin
