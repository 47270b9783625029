// The failures armed on the shared machine: the server holds them for every process, counts
// the calls that reach them and tells the processes which calls are armed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace simwin {
namespace server {

class FaultTable {
 public:
  // Arms function (a Win32 call simwin answers); count 0 disarms it. Throws
  // std::invalid_argument for an unknown call or one that cannot fail.
  void arm(const std::string& function, uint32_t error, uint32_t count, uint32_t skip);
  void clear();
  // A call of function is made: the error to fail it with, or 0 to run it.
  uint32_t consume(const std::string& function);
  std::vector<std::string> armed() const;       // the names, in order
  // The names, with changes() as it was when they were read.
  std::vector<std::string> armed(uint64_t& changes) const;
  std::vector<std::string> describe() const;    // "Name: N after M, error E"
  uint64_t changes() const;                     // grows with every arm, clear and last consume

 private:
  struct Armed {
    uint32_t error = 0, count = 0, skip = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Armed> armed_;
  uint64_t changes_ = 0;
};

}  // namespace server
}  // namespace simwin
