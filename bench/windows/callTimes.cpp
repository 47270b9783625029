#include "bench/windows/callTimes.h"

#include <intrin.h>

#include <algorithm>

namespace wineBench {

uint64_t stamp() { return __rdtsc(); }

unsigned CallTimes::bucketOf(uint64_t ticks) {
  if (ticks < kSubBuckets) return static_cast<unsigned>(ticks);
  // The top bit's position and the kSubBuckets values below it.
  const unsigned top = 63u - static_cast<unsigned>(__builtin_clzll(ticks));
  const unsigned shift = top - 5u;  // kSubBuckets == 1 << 5
  const unsigned sub = static_cast<unsigned>(ticks >> shift) & (kSubBuckets - 1);
  return std::min(kBuckets - 1, (shift + 1) * kSubBuckets + sub);
}

uint64_t CallTimes::upperBound(unsigned bucket) {
  if (bucket < kSubBuckets) return bucket;
  const unsigned shift = bucket / kSubBuckets - 1;
  const uint64_t sub = bucket % kSubBuckets;
  return ((kSubBuckets + sub + 1) << shift) - 1;
}

void CallTimes::merge(const CallTimes& other) {
  for (unsigned i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
  longest_ = std::max(longest_, other.longest_);
}

uint64_t CallTimes::calls() const {
  uint64_t n = 0;
  for (uint64_t c : counts_) n += c;
  return n;
}

uint64_t CallTimes::percentile(double fraction) const {
  const uint64_t total = calls();
  if (total == 0) return 0;
  const uint64_t wanted = static_cast<uint64_t>(fraction * static_cast<double>(total) + 0.5);
  uint64_t seen = 0;
  for (unsigned i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    if (seen >= wanted && counts_[i] != 0) return std::min(upperBound(i), longest_);
  }
  return longest_;
}

}  // namespace wineBench
