// How long each request of a thread took: a histogram in time-stamp-counter ticks with buckets
// about 1.5% wide (32 per power of two), so the longest call and the 99.9th percentile of a run
// of millions of calls cost two counter reads and one increment per call. The counter is the
// processor's (invariant on the machines we measure on), converted with a rate measured against
// QueryPerformanceCounter over the run; QueryPerformanceCounter itself takes about 66 ns under
// Wine, too much to read twice per 2 us request.
#pragma once

#include <cstdint>
#include <vector>

namespace wineBench {

class CallTimes {
 public:
  static constexpr unsigned kSubBuckets = 32;
  static constexpr unsigned kBuckets = 64 * kSubBuckets;

  CallTimes() : counts_(kBuckets, 0) {}
  void add(uint64_t ticks) {
    ++counts_[bucketOf(ticks)];
    if (ticks > longest_) longest_ = ticks;
  }
  void merge(const CallTimes& other);

  uint64_t calls() const;
  uint64_t longest() const { return longest_; }
  // The smallest tick count below or at which `fraction` of the calls lie (the upper bound of its
  // bucket, never above the longest call).
  uint64_t percentile(double fraction) const;

 private:
  static unsigned bucketOf(uint64_t ticks);
  static uint64_t upperBound(unsigned bucket);

  std::vector<uint64_t> counts_;
  uint64_t longest_ = 0;
};

// The processor's time-stamp counter.
uint64_t stamp();

}  // namespace wineBench
