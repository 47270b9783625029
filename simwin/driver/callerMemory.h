// How the simulated driver reaches the process a request came from: the memory behind the
// 64-bit addresses in a request, and the events it names. In the process itself that is a copy
// and SetEvent; in the machine server it is a message to the process, which does the copy or
// sets its own event, in order with the request's completion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simwin {
namespace detail {

class CallerMemory {
 public:
  virtual ~CallerMemory() = default;
  // False when the memory cannot be reached (the process is gone); nothing is copied then.
  virtual bool read(uint64_t address, void* to, std::size_t size) = 0;
  virtual bool write(uint64_t address, const void* from, std::size_t size) = 0;
  // SetEvent on an event handle of the caller's; false when it is not an event of the caller's.
  virtual bool signal(uint64_t event) = 0;
};

// The calling process's own memory and events.
CallerMemory& localMemory();

}  // namespace detail
}  // namespace simwin
