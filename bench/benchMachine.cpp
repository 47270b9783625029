/*
 * Builds the simulated machine that the benchmarks run on, and wraps the two ways to reach a
 * device: through the library's exports and straight through DeviceIoControl. installDevices and
 * identifierOf share one bus layout, so a change to either needs the same change in the other. The
 * idle state has to be recorded before expectIdle can compare against it, and sessions and raw
 * handles must be destroyed before that comparison.
 */
#include "bench/benchMachine.h"

#include <cstring>

#include "simwin/machine.h"

namespace kestrelBench {

namespace {
constexpr std::size_t kDevicesPerBridge = 32;
simwin::OpenCounts gIdle;
}  // namespace

// Replaces the whole machine. A count of 0 leaves just the root bridge and returns no devices.
std::vector<std::string> installDevices(std::size_t count, uint32_t requestLatencyUs) {
  simwin::setRequestLogging(false);
  simwin::MachineSpec machine;
  auto root = machine.rootBridge("ACPI\\PNP0A08\\0", 0);
  std::vector<simwin::NodeRef> bridges;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t bridge = i / kDevicesPerBridge;
    // True at each multiple of 32: device 32 gives bridge 1 while one bridge exists, so a second
    // is added with secondary bus 2.
    if (bridge == bridges.size())
      bridges.push_back(machine.pciBridge(root, static_cast<uint32_t>(bridge), 0, static_cast<uint32_t>(bridge + 1)));
    machine.kestrel(bridges[bridge], static_cast<uint32_t>(i % kDevicesPerBridge), 0).requestLatencyUs(requestLatencyUs);
  }
  simwin::setMachine(machine);
  return simwin::kestrelDevices();
}

// Packs bus, device and function 0 as bus * 256 + device * 8. Index 33 is bus 2, device 1, so 520.
uint16_t identifierOf(std::size_t index) {
  const std::size_t bus = index / kDevicesPerBridge + 1;
  const std::size_t device = index % kDevicesPerBridge;
  return static_cast<uint16_t>(bus * 256 + device * 8);
}

void recordIdleState() {
  // The first session makes the library's manager and its lock; both stay for the process.
  { Session session; }
  gIdle = simwin::openCounts();
}

// Compares for inequality, so a count below the idle one fails the benchmark as well.
void expectIdle(benchmark::State& state) {
  const simwin::OpenCounts now = simwin::openCounts();
  if (now != gIdle) state.SkipWithError(("left open: " + now.toString()).c_str());
}

Session::Session() { status_ = CabledPcie_OpenSession(&handle_); }

// A failed open left no session to close.
Session::~Session() {
  if (status_ == KESTREL_OK) CabledPcie_CloseSession(handle_);
}

RawDevice::RawDevice(const std::string& instanceId) {
  const std::string path = simwin::interfacePath(instanceId);
  handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

RawDevice::~RawDevice() {
  if (ok()) CloseHandle(handle_);
}

// *size is the buffer's capacity on entry and the driver's reported size on return. It stays
// unchanged when DeviceIoControl itself fails.
int32_t RawDevice::get(uint32_t attribute, void* value, uint32_t* size) {
  kestrelAttributeRequest request;
  std::memset(&request, 0, sizeof request);
  request.attribute = attribute;
  request.buffer = reinterpret_cast<uintptr_t>(value);
  request.size = *size;
  kestrelGetAttributeReply reply = {0, 0};
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  DWORD count = 0;
  if (!DeviceIoControl(handle_, KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply, &count,
                       &overlapped))
    return static_cast<int32_t>(GetLastError());
  *size = reply.size;
  return reply.status;
}

int32_t RawDevice::getU32(uint32_t attribute, uint32_t* value) {
  uint32_t size = sizeof *value;
  return get(attribute, value, &size);
}

int32_t RawDevice::getText(uint32_t attribute, char* value, uint32_t* size) { return get(attribute, value, size); }

int32_t RawDevice::setU32(uint32_t attribute, uint32_t value) {
  kestrelAttributeRequest request;
  std::memset(&request, 0, sizeof request);
  request.attribute = attribute;
  // The request carries an address, not the value, so the parameter must live until the call
  // returns, which it does.
  request.buffer = reinterpret_cast<uintptr_t>(&value);
  request.size = sizeof value;
  kestrelStatusReply reply = {0};
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  DWORD count = 0;
  if (!DeviceIoControl(handle_, KESTREL_IOCTL_SET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply, &count,
                       &overlapped))
    return static_cast<int32_t>(GetLastError());
  return reply.status;
}

}  // namespace kestrelBench
