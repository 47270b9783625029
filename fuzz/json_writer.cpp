// Chains of JSON appends on a fixed buffer (no grower) and on a zyerr::Status (growForWriter):
// after every step the text is exactly the expected one and well formed, the zero fill and the
// end marker are intact, and nothing is written past the capacity (exact heap allocations for
// ASan, and a canary after the fixed buffer).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>

#include "fuzz/fuzzSupport.h"
#include "zyerr/Status.h"
#include "zyerr/json.h"

using kestrelFuzz::appended;
using kestrelFuzz::neededRoom;

namespace {

// Each input picks a buffer and a growth policy, writes "{}" into the buffer, then appends members
// while a plain std::string model predicts the outcome. Success, final capacity and text are
// worked out before the library is called and compared afterwards. The cursor returned by one
// append feeds the next, so a failure carries forward until the reader supplies a fresh cursor.
// The growth callbacks and the prediction share gGrowthsLeft, which has to be set before the first
// buffer is made.
constexpr const char* kTarget = "json_writer";
constexpr size_t kCanary = 16;
constexpr unsigned char kCanaryByte = 0xA5;

void fail(const std::string& what) { kestrelFuzz::fail(kTarget, what); }

// Growth allowed for this input: each successful growth of the details buffer uses one.
int gGrowthsLeft = 0;

// Grows to exactly the requested size, so growForWriter meets capacities that are no power of two.
bool exactReallocate(zyerr::Status& status, uint32_t capacity) {
  if (capacity == 0) {
    std::free(status.json);
    status.json = nullptr;
    status.capacity = 0;
    return true;
  }
  // A request that already fits succeeds without using the budget, so only real growth is counted.
  if (capacity <= status.capacity) return true;
  if (gGrowthsLeft == 0) return false;
  char* buffer = static_cast<char*>(std::malloc(capacity));
  // The old text is copied before its buffer is freed. The new block is uninitialised, so
  // jsonSetText also has to lay down the zero fill and end marker that checkBuffer looks for.
  if (!zyerr::jsonSetText(buffer, capacity, status.json ? status.json : "{}")) fail("exact growth lost the text");
  --gGrowthsLeft;
  std::free(status.json);
  status.json = buffer;
  status.capacity = capacity;
  return true;
}

// Refuses before calling the library once the budget is gone, and charges one growth only if the
// capacity really rose.
bool budgetedDefaultReallocate(zyerr::Status& status, uint32_t capacity) {
  if (capacity > status.capacity && gGrowthsLeft == 0) return false;
  const uint32_t before = status.capacity;
  const bool ok = zyerr::defaultReallocate(status, capacity);
  if (ok && status.capacity > before) --gGrowthsLeft;
  return ok;
}

// Predicts the default grower's capacity: 4 gives 512, and 1022 gives 1024. The request must not
// exceed 0x80000000, or doubling would wrap to zero and the loop would not end; the limit in the
// prediction loop ensures this.
uint32_t defaultSize(uint32_t request) {
  uint32_t size = 512;
  while (size < request) size *= 2;
  return size;
}

void checkBuffer(const char* buffer, uint32_t capacity, const std::string& model, const char* step) {
  const std::string where = std::string(" after ") + step;
  if (std::strlen(buffer) != model.size() || std::memcmp(buffer, model.data(), model.size()) != 0) {
    fail("text differs" + where + ": got '" + std::string(buffer) + "' expected '" + model + "'");
  }
  // strlen has already proved the terminator, so the fill starts one byte later and stops before
  // the end marker. With "{}" in 10 bytes, indexes 3 to 8 must be zero and index 9 holds the
  // marker.
  for (uint32_t i = static_cast<uint32_t>(model.size()) + 1; i + 1 < capacity; ++i) {
    if (buffer[i] != 0) fail("zero fill broken at " + std::to_string(i) + where);
  }
  if (buffer[capacity - 1] != zyerr::kJsonEndMarker) fail("end marker lost" + where);
  if (zyerr::jsonFindEnd(buffer) != buffer + model.size() - 1) fail("text not well formed" + where);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool withGrower = input.ConsumeBool();
  const bool exactGrowth = input.ConsumeBool();
  const bool canary = input.ConsumeBool();
  gGrowthsLeft = input.ConsumeIntegralInRange<int>(0, 12);
  const uint32_t startCapacity = input.ConsumeIntegralInRange<uint32_t>(0, 600);

  zyerr::Status status;
  char* fixed = nullptr;
  uint32_t fixedCapacity = startCapacity;
  if (withGrower) {
    status.reallocate = exactGrowth ? exactReallocate : budgetedDefaultReallocate;
    ++gGrowthsLeft;  // the first buffer
    // Four bytes is the smallest usable capacity: two for "{}", one for the terminator and one for
    // the end marker.
    const uint32_t first = exactGrowth ? std::max<uint32_t>(startCapacity, 4) : 4;
    if (!status.reallocate(status, first)) fail("first buffer refused");
  } else {
    // A zero capacity still gets one byte, so the allocation is never of size zero. The canary
    // lies inside the allocation, where ASan can't see an overrun, so it is checked by hand after
    // each append.
    fixed = static_cast<char*>(std::malloc(fixedCapacity + (canary ? kCanary : 0) + (fixedCapacity == 0)));
    // The non-zero pattern shows whether a refused jsonSetText touched the buffer, and whether a
    // successful one really wrote its zeros.
    std::memset(fixed, 0x5A, fixedCapacity);
    if (canary) std::memset(fixed + fixedCapacity, kCanaryByte, kCanary);
    const bool set = zyerr::jsonSetText(fixed, fixedCapacity, "{}");
    if (set != (fixedCapacity >= 4)) fail("jsonSetText with capacity " + std::to_string(fixedCapacity));
    if (!set) {
      for (uint32_t i = 0; i < fixedCapacity; ++i) {
        if (static_cast<unsigned char>(fixed[i]) != 0x5A) fail("failed jsonSetText wrote the buffer");
      }
      std::free(fixed);
      return 0;
    }
  }
  // Both are read afresh on each use, because growth replaces status.json and status.capacity and
  // a saved pointer would dangle.
  auto buffer = [&]() -> char* { return withGrower ? status.json : fixed; };
  auto capacity = [&]() -> uint32_t { return withGrower ? status.capacity : fixedCapacity; };

  std::string model = "{}";
  char* cursor = zyerr::jsonFindEnd(buffer());
  if (cursor != buffer() + 1) fail("first cursor");
  const zyerr::JsonGrower grower{zyerr::growForWriter, &status};

  while (input.remaining_bytes() > 0) {
    int op = input.ConsumeIntegralInRange<int>(0, 4);
    // A null cursor stands for an earlier failure: the append writes nothing.
    const bool nullCursor = op == 3;
    if (nullCursor) op = 0;
    if (op == 4) {  // start a new chain from the reader's cursor
      cursor = zyerr::jsonFindEnd(buffer());
      if (cursor != buffer() + model.size() - 1) fail("restarted cursor");
      continue;
    }
    const std::string name = input.ConsumeRandomLengthString(200);
    std::string member;
    std::string value;
    int32_t number = 0;
    uint32_t unsignedNumber = 0;
    if (op == 0) {
      value = input.ConsumeRandomLengthString(300);
      member = kestrelFuzz::stringMember(name, value);
    } else if (op == 1) {
      number = input.ConsumeIntegral<int32_t>();
      member = kestrelFuzz::numberMember(name, std::to_string(number));
    } else {
      unsignedNumber = input.ConsumeIntegral<uint32_t>();
      member = kestrelFuzz::numberMember(name, std::to_string(unsignedNumber));
    }
    // The unsigned append is called without a grower, so it must fail when the member doesn't fit,
    // even on a Status.
    const bool grows = withGrower && op != 2 && input.ConsumeBool();
    char* const at = nullCursor ? nullptr : cursor;

    // Expected outcome: the member fits in the free room, or the grower doubles until it does.
    bool expectOk = at != nullptr;
    uint32_t expectCapacity = capacity();
    if (expectOk) {
      const uint64_t needed = neededRoom(model, member);
      int growthsLeft = gGrowthsLeft;
      // Capacity is at least the text plus 2, so the subtraction can't wrap. Example: "{}" in 4
      // bytes and the 7-byte member "a":"b" with exact growth go 4, 6, 10, 18, leaving room 0, 2,
      // 6, 14, so three growths are needed.
      while (expectCapacity - model.size() - 2 < needed) {
        const uint32_t k = expectCapacity;
        // The size limit stops doubling above a capacity of 0x40000000, which keeps 2 * k - 2
        // within 31 bits.
        if (!grows || uint32_t(2 * k - 4) > 0x7FFFFFFDu || growthsLeft == 0) {
          expectOk = false;
          break;
        }
        expectCapacity = exactGrowth ? 2 * k - 2 : defaultSize(2 * k - 2);
        --growthsLeft;
      }
    }

    const zyerr::JsonGrower* hook = grows ? &grower : nullptr;
    char* next = nullptr;
    if (op == 0) next = zyerr::jsonAppendString(at, name.c_str(), value.c_str(), hook);
    else if (op == 1) next = zyerr::jsonAppendInt(at, name.c_str(), number, hook);
    else next = zyerr::jsonAppendUnsigned(at, name.c_str(), unsignedNumber);

    const char* step = op == 0 ? "a string member" : op == 1 ? "an integer member" : "an unsigned member";
    if ((next != nullptr) != expectOk) {
      fail(std::string(expectOk ? "append failed" : "append succeeded") + " for " + step + " of " +
           std::to_string(member.size()) + " bytes, capacity " + std::to_string(capacity()) + ", text " +
           std::to_string(model.size()));
    }
    // This is checked after failures too: growths made before the budget ran out stay in place,
    // and expectCapacity includes them.
    if (withGrower && capacity() != expectCapacity) fail("capacity after growth: " + std::to_string(capacity()) + " expected " + std::to_string(expectCapacity) + (exactGrowth ? " (exact)" : " (default)") + " member " + std::to_string(member.size()) + " text " + std::to_string(model.size()));
    // A failed append leaves the model alone, so the next check proves that the old text survived.
    if (expectOk) model = appended(model, member);
    checkBuffer(buffer(), capacity(), model, step);
    if (next != nullptr && next != buffer() + model.size() - 1) fail("returned cursor is not the closing bracket");
    // A failed append leaves the cursor null, so later appends must fail as well until operation 4
    // restarts the chain. The deliberate null of operation 3 doesn't disturb the real cursor.
    if (!nullCursor) cursor = next;
    if (canary && !withGrower) {
      for (size_t i = 0; i < kCanary; ++i) {
        if (static_cast<unsigned char>(fixed[fixedCapacity + i]) != kCanaryByte) fail("written past the capacity");
      }
    }
  }

  // A request for zero releases the details buffer. With a grower, fixed is still null and freeing
  // it does nothing.
  if (withGrower) status.reallocate(status, 0);
  std::free(fixed);
  return 0;
}
