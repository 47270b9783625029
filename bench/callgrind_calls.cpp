// Instructions per call under valgrind --tool=callgrind: one case per run, collection switched on
// only around its measured loop. Run by scripts/bench --callgrind with --collect-atstart=no.
//   kestrel_bench_callgrind <case> <calls>
#include <valgrind/callgrind.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/benchMachine.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"

using namespace kestrelBench;

namespace {

// Calls made before collection starts, so that one-time work such as symbol binding stays out of
// the count.
constexpr unsigned kWarmUp = 100;
constexpr std::size_t kTextSize = 64;

// Only the warm-up checks the status; the measured loop leaves the comparison out to keep its
// instructions out of the result. What remains besides the call is the loop and the std::function
// dispatch, which the "empty" case measures alone and which can be subtracted.
int run(const std::function<int32_t()>& call, int32_t expected, unsigned calls) {
  for (unsigned i = 0; i < kWarmUp; ++i) {
    if (call() != expected) {
      std::fprintf(stderr, "kestrel_bench_callgrind: unexpected status\n");
      return 1;
    }
  }
  // The macro flips the collection state rather than setting it. Starting from off, the first
  // toggle turns it on and the second off, so an early return between them would leave it on.
  CALLGRIND_TOGGLE_COLLECT;
  for (unsigned i = 0; i < calls; ++i) call();
  CALLGRIND_TOGGLE_COLLECT;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <case> <calls>\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const unsigned calls = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));

  // open-session-<N>: one session opened and closed over N devices.
  const bool sessionCase = which.rfind("open-session-", 0) == 0;
  // 13 is the length of "open-session-", so "open-session-64" gives 64. N must be at least 1,
  // because instances[0] is read below.
  const std::size_t devices = sessionCase ? std::strtoul(which.c_str() + 13, nullptr, 10) : 1;
  const std::vector<std::string> instances = installDevices(devices);
  // 63 characters and a terminator fill the 64-byte text buffer exactly.
  simwin::driver(instances[0]).setAttributeText(simwin::attribute::kAlias, std::string(kTextSize - 1, 'a'));
  // Stays 2, the same exit code as for wrong usage, when the case name is not found.
  int result = 2;
  {
    Session session;
    // The "failing" case skips the open on purpose, so that its call is answered with
    // KESTREL_E_DEVICE_NOT_OPEN.
    const bool open = which != "failing";
    if (!session.ok() ||
        (open && CabledPcie_OpenDeviceByDeviceIdentifier(session.handle(), identifierOf(0)) != KESTREL_OK)) {
      std::fprintf(stderr, "kestrel_bench_callgrind: could not open the device\n");
      return 1;
    }
    RawDevice raw(instances[0]);
    const uint32_t s = session.handle();
    const uint16_t id = identifierOf(0);
    uint32_t value = 0;
    uint32_t beacon = 0;
    char text[kTextSize];
    int fds[2] = {-1, -1};
    if (pipe(fds) != 0) return 1;

    // The lambdas hold references to the locals above, so they must run within this block. The set
    // cases flip beacon between 1 and 0, so successive calls write different values.
    std::map<std::string, std::pair<std::function<int32_t()>, int32_t>> cases = {
        {"empty", {[] { return 0; }, 0}},
        {"get-u32", {[&] { return CabledPcie_GetAttributeU32(s, id, simwin::attribute::kTemperature, &value); }, 0}},
        {"get-u32-raw", {[&] { return raw.getU32(simwin::attribute::kTemperature, &value); }, 0}},
        {"set-u32",
         {[&] { return CabledPcie_SetAttributeU32(s, id, simwin::attribute::kBeacon, beacon ^= 1u); }, 0}},
        {"set-u32-raw", {[&] { return raw.setU32(simwin::attribute::kBeacon, beacon ^= 1u); }, 0}},
        {"get-utf8",
         {[&] {
            uint64_t size = sizeof text;
            return CabledPcie_GetAttributeUTF8(s, id, simwin::attribute::kAlias, text, &size);
          },
          0}},
        {"get-utf8-raw",
         {[&] {
            // Set anew for each call, because RawDevice::get overwrites it with the size the
            // driver reports.
            uint32_t size = sizeof text;
            return raw.getText(simwin::attribute::kAlias, text, &size);
          },
          0}},
        {"failing",
         {[&] { return CabledPcie_GetAttributeU32(s, id, simwin::attribute::kTemperature, &value); },
          KESTREL_E_DEVICE_NOT_OPEN}},
        {"ioctl",
         {[&] {
            // A plain system call on an empty pipe, as a yardstick for the cost of entering an
            // ioctl.
            int available = 0;
            return ioctl(fds[0], FIONREAD, &available);
          },
          0}},
    };
    if (sessionCase) {
      // Stored under the full name given, so the lookup below finds it. The outer session is
      // already open, which keeps the library's first-session setup out of the measurement.
      cases[which] = {[] {
                        uint32_t other = 0;
                        const int32_t status = CabledPcie_OpenSession(&other);
                        if (status == KESTREL_OK) CabledPcie_CloseSession(other);
                        return status;
                      },
                      0};
    }
    const auto found = cases.find(which);
    if (found == cases.end()) {
      std::fprintf(stderr, "kestrel_bench_callgrind: unknown case %s\n", which.c_str());
    } else {
      result = run(found->second.first, found->second.second, calls);
    }
    close(fds[0]);
    close(fds[1]);
    // Must come before the block ends, where the session that holds the device is closed.
    if (open) CabledPcie_CloseDevice(s, id);
  }
  return result;
}
