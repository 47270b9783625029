// The custom mutators' source of choices: libFuzzer's seed, and helpers that lean towards the
// small numbers and edges that find faults.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace kestrelFuzz {

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}

  uint64_t next() { return engine_(); }
  // 0 .. bound - 1 (0 when bound is 0).
  uint64_t below(uint64_t bound) { return bound == 0 ? 0 : next() % bound; }
  uint64_t between(uint64_t low, uint64_t high) { return low + below(high - low + 1); }
  bool chance(unsigned percent) { return below(100) < percent; }
  bool coin() { return (next() & 1) != 0; }
  template <typename T>
  T pick(std::initializer_list<T> values) {
    return *(values.begin() + below(values.size()));
  }
  template <typename T>
  const T& pick(const std::vector<T>& values) {
    return values[below(values.size())];
  }
  // Mostly small, sometimes anything.
  uint32_t smallish(uint32_t small) {
    return chance(85) ? static_cast<uint32_t>(below(small + 1)) : static_cast<uint32_t>(next());
  }
  // A 32-bit number near the interesting edges.
  uint32_t edgy32() {
    switch (below(6)) {
      case 0: return 0;
      case 1: return static_cast<uint32_t>(below(8));
      case 2: return 0xFFFFFFFFu - static_cast<uint32_t>(below(4));
      case 3: return 0x100u | static_cast<uint32_t>(below(256));
      case 4: return 1u << below(32);
      default: return static_cast<uint32_t>(next());
    }
  }
  std::string text(std::size_t maxLength) {
    static const char kChars[] = "abcXYZ019 -_.:#\\/\t\x7f\xc3\xa9";
    std::string t(below(maxLength + 1), 'a');
    for (char& c : t) c = kChars[below(sizeof kChars - 1)];
    return t;
  }
  std::vector<uint8_t> bytes(std::size_t maxLength) {
    std::vector<uint8_t> b(below(maxLength + 1));
    for (uint8_t& x : b) x = chance(70) ? static_cast<uint8_t>(below(4)) : static_cast<uint8_t>(next());
    return b;
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace kestrelFuzz
