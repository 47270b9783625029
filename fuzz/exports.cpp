// The twelve exports, structure-aware: one input is a machine (the SIMWIN_MACHINE format), a
// fault schedule of the library's Win32 calls and a sequence of calls (fuzz/exports/program.h).
// The custom mutator changes one part at a time and keeps each valid; a model of the exports
// (fuzz/exports/model.h) predicts every answer and every Win32 call, and a mismatch is a finding
// with a replay that runs without libFuzzer (scripts/fuzz-replay).
//
// The process-wide session manager cannot be reset, so it is created once at start-up (after
// checking the calls that come before it); every input opens its own sessions and closes them.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/exports/mutate.h"
#include "fuzz/exports/program.h"
#include "fuzz/exports/runner.h"

using namespace kestrelFuzz;
using namespace kestrelFuzz::exports;

namespace {

std::size_t store(const Program& program, uint8_t* data, std::size_t maxSize) {
  Program p = program;
  std::string text = formatProgram(p);
  // Too long for libFuzzer's limit: calls go first, then faults, then the machine.
  while (text.size() > maxSize && !p.calls.empty()) {
    p.calls.pop_back();
    text = formatProgram(p);
  }
  while (text.size() > maxSize && !p.faults.empty()) {
    p.faults.pop_back();
    text = formatProgram(p);
  }
  if (text.size() > maxSize) return 0;
  std::memcpy(data, text.data(), text.size());
  return text.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return run(std::string(reinterpret_cast<const char*>(data), size));
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  Random random(seed);
  std::optional<Program> program = parseProgram(std::string(reinterpret_cast<const char*>(data), size));
  if (!program || random.chance(1)) {
    program = randomProgram(random);
  } else {
    for (std::size_t n = random.chance(70) ? 1 : random.between(2, 4); n > 0; --n) mutateProgram(*program, random);
  }
  const std::size_t written = store(*program, data, maxSize);
  return written != 0 ? written : size;
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                                            uint8_t* out, size_t maxOutSize, unsigned int seed) {
  Random random(seed);
  const std::optional<Program> a = parseProgram(std::string(reinterpret_cast<const char*>(data1), size1));
  const std::optional<Program> b = parseProgram(std::string(reinterpret_cast<const char*>(data2), size2));
  if (!a || !b) return 0;
  return store(crossOver(*a, *b, random), out, maxOutSize);
}
