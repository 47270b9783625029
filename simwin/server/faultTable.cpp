#include "simwin/server/faultTable.h"

#include <stdexcept>

#include "simwin/machine.h"

namespace simwin {
namespace server {

void FaultTable::arm(const std::string& function, uint32_t error, uint32_t count, uint32_t skip) {
  if (!canInjectFailure(function)) throw std::invalid_argument("simwin: " + function + " cannot fail");
  // Zero is what consume returns to let a call run, so it cannot be armed as an error.
  if (error == 0 && count > 0) throw std::invalid_argument("simwin: an injected failure needs a non-zero error");
  std::lock_guard<std::mutex> guard(mutex_);
  if (count == 0) {
    armed_.erase(function);
  } else {
    // Replaces an earlier entry whole; counts do not add up.
    armed_[function] = Armed{error, count, skip};
  }
  ++changes_;
}

void FaultTable::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  armed_.clear();
  ++changes_;
}

uint32_t FaultTable::consume(const std::string& function) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = armed_.find(function);
  if (it == armed_.end()) return 0;
  Armed& a = it->second;
  // With skip 2 and count 1, two calls run, the third fails and removes the entry.
  if (a.skip > 0) {
    --a.skip;
    return 0;
  }
  const uint32_t error = a.error;
  if (--a.count == 0) {
    armed_.erase(it);
    ++changes_;
  }
  return error;
}

std::vector<std::string> FaultTable::armed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> names;
  for (const auto& a : armed_) names.push_back(a.first);
  return names;
}

std::vector<std::string> FaultTable::armed(uint64_t& changes) const {
  std::lock_guard<std::mutex> guard(mutex_);
  changes = changes_;
  std::vector<std::string> names;
  for (const auto& a : armed_) names.push_back(a.first);
  return names;
}

std::vector<std::string> FaultTable::describe() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> lines;
  for (const auto& a : armed_) {
    lines.push_back(a.first + ": " + std::to_string(a.second.count) + (a.second.count == 1 ? " call" : " calls") +
                    (a.second.skip > 0 ? " after " + std::to_string(a.second.skip) : "") + ", error " +
                    std::to_string(a.second.error));
  }
  return lines;
}

uint64_t FaultTable::changes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return changes_;
}

}  // namespace server
}  // namespace simwin
