// kestrel.dll under Wine: one request through the exported call against the same request made
// raw, with three drivers behind DeviceIoControl: a stub in this process that answers at once,
// the same stub after a busy wait as long as a kernel round trip (2 us by default), and the
// project's Wine test driver (tests/wine). For the stubs the benchmark points kestrel.dll's
// DeviceIoControl import at them; the library itself is the shipped one.
//   kestrelWineBench [--repetitions N] [--budget SECONDS] [--busy-wait-us US] [--threads 1,2,...]
//                    [--drivers stub-at-once,stub-busy-wait,wine-test-driver] [--paths exported,raw]
//                    [--time-calls 0|1] [--single-calls 0|1]
//                    [--wineserver-pid PID --wine-pids PID,... --clock-ticks HZ]
// --drivers and --paths pick cases (to profile one, say); the single-thread call loops run with
// the stub that answers at once (--single-calls 0 leaves them out). --time-calls 1 times every
// request of the threads runs, for the longest call and the 99.9th percentile.
// Needs the kestrel devices of the test driver (scripts/bench --windows installs them), since
// sessions and devices are opened for real. Writes JSON to standard output.
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/windows/cpuTimes.h"
#include "bench/windows/driverStub.h"
#include "bench/windows/importSlot.h"
#include "bench/windows/threadRun.h"
#include "codegen/kestrelProtocol.h"
#include "include/kestrel.h"

using namespace wineBench;

namespace {

constexpr uint32_t kTemperature = 0x0009;  // u32, read
constexpr uint32_t kBeacon = 0x000B;       // u32, read-write

struct Options {
  unsigned repetitions = 5;
  double budget = 0.5;
  double busyWaitUs = 2;
  std::vector<unsigned> threads = {1, 2, 4, 8, 16};
  unsigned wineserverPid = 0;
  std::vector<unsigned> winePids;
  unsigned clockTicks = 0;
  std::string drivers = "stub-at-once,stub-busy-wait,wine-test-driver";
  std::string paths = "exported,raw";
  bool timeCalls = false;
  bool singleCalls = true;
};

// Whether a comma-separated list holds `name`.
bool listed(const std::string& list, const char* name) {
  // The commas added around both strings make only whole entries match: "raw" is found in
  // ",exported,raw,", but "stub" is not found in ",stub-at-once,".
  return ("," + list + ",").find(std::string(",") + name + ",") != std::string::npos;
}

// What every request function reaches: the session and its devices, and the same devices opened
// raw, as the library opens them.
struct Devices {
  uint32_t session = 0;
  // Once openDevices succeeds, identifiers and raw have the same nonzero length, but nothing pairs
  // entry i of one with entry i of the other.
  std::vector<uint16_t> identifiers;
  std::vector<HANDLE> raw;
};

// The raw call goes through a pointer, as kestrel.dll's call goes through its import slot.
IoControlFunction gRawIoControl = nullptr;

// Threads are spread over the devices by remainder: with 4 devices, thread 5 uses entry 1. The
// threads share Devices without a lock because request functions only read it.
bool exportedGetU32(void* context, unsigned thread) {
  const Devices& d = *static_cast<const Devices*>(context);
  uint32_t value = 0;
  return CabledPcie_GetAttributeU32(d.session, d.identifiers[thread % d.identifiers.size()], kTemperature,
                                    &value) == KESTREL_OK;
}

// Builds by hand the request that the protocol header lays out, so the difference from
// exportedGetU32 is the cost of the library's own path.
bool rawGetU32(void* context, unsigned thread) {
  const Devices& d = *static_cast<const Devices*>(context);
  uint32_t value = 0;
  kestrelAttributeRequest request;
  // Clears padding and callerStatus too, so no stack bytes go out in the request and the caller's
  // status reads as 0.
  std::memset(&request, 0, sizeof request);
  request.attribute = kTemperature;
  // The request carries the address of value, not its contents, so value has to live until the
  // call returns.
  request.buffer = reinterpret_cast<uintptr_t>(&value);
  request.size = sizeof value;
  kestrelGetAttributeReply reply = {0, 0};
  OVERLAPPED overlapped;
  // The raw handles are opened with FILE_FLAG_OVERLAPPED, so the call has to be given an
  // OVERLAPPED structure.
  std::memset(&overlapped, 0, sizeof overlapped);
  DWORD count = 0;
  return gRawIoControl(d.raw[thread % d.raw.size()], KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply,
                       sizeof reply, &count, &overlapped) &&
         reply.status == 0;
}

bool exportedSetU32(void* context, unsigned thread) {
  const Devices& d = *static_cast<const Devices*>(context);
  return CabledPcie_SetAttributeU32(d.session, d.identifiers[thread % d.identifiers.size()], kBeacon, 0) ==
         KESTREL_OK;
}

// Uses the same 24-byte request as the get, with value now the source of the data. The reply is
// the 4-byte status alone, with no reported size.
bool rawSetU32(void* context, unsigned thread) {
  const Devices& d = *static_cast<const Devices*>(context);
  uint32_t value = 0;
  kestrelAttributeRequest request;
  std::memset(&request, 0, sizeof request);
  request.attribute = kBeacon;
  request.buffer = reinterpret_cast<uintptr_t>(&value);
  request.size = sizeof value;
  kestrelStatusReply reply = {0};
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  DWORD count = 0;
  return gRawIoControl(d.raw[thread % d.raw.size()], KESTREL_IOCTL_SET_ATTRIBUTE, &request, sizeof request, &reply,
                       sizeof reply, &count, &overlapped) &&
         reply.status == 0;
}

// The interface paths of the present kestrel devices, in enumeration order.
std::vector<std::string> interfacePaths() {
  std::vector<std::string> paths;
  const GUID kestrelClass = KESTREL_INTERFACE_GUID_INIT;
  HDEVINFO set = SetupDiGetClassDevsA(&kestrelClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  SP_DEVICE_INTERFACE_DATA item;
  std::memset(&item, 0, sizeof item);
  // The setup API checks cbSize, so it has to be filled in before the first enumeration call.
  item.cbSize = sizeof item;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kestrelClass, i, &item); ++i) {
    // The detail structure declares room for only one character of the path; the union gives it
    // 512 bytes of correctly aligned storage.
    union {
      SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
      char bytes[512];
    } buffer;
    // cbSize is the size of the fixed structure, not of the whole buffer; the buffer's size is
    // passed separately in the call.
    buffer.detail.cbSize = sizeof buffer.detail;
    // A path that does not fit is left out of the list, and openDevices then sees fewer interfaces
    // than session devices and refuses to go on.
    if (SetupDiGetDeviceInterfaceDetailA(set, &item, &buffer.detail, sizeof buffer, nullptr, nullptr))
      paths.push_back(buffer.detail.DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

// On failure, whatever was opened so far stays recorded in d, and the caller must hand it to
// closeDevices. Main calls this before the import slot is changed, so the library opens its
// devices through the original DeviceIoControl.
bool openDevices(Devices& d) {
  for (const std::string& path : interfacePaths()) {
    // The control codes demand both read and write access. Sharing both lets the library open the
    // same devices while these handles are held.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "kestrelWineBench: CreateFileA(%s) failed (%lu)\n", path.c_str(), GetLastError());
      return false;
    }
    d.raw.push_back(h);
  }
  int32_t status = CabledPcie_OpenSession(&d.session);
  if (status != KESTREL_OK) {
    std::fprintf(stderr, "kestrelWineBench: CabledPcie_OpenSession: %d\n", status);
    return false;
  }
  uint16_t identifiers[256];
  // Passed in as the capacity of the array and read back as the number of devices.
  uint32_t count = 256;
  status = CabledPcie_GetDevices(d.session, identifiers, &count);
  // An empty list would make the remainder in the request functions divide by zero. Unequal counts
  // would spread the threads differently on the exported and raw paths.
  if (status != KESTREL_OK || count == 0 || count != d.raw.size()) {
    std::fprintf(stderr, "kestrelWineBench: %u devices in the session (status %d), %zu interfaces\n", count, status,
                 d.raw.size());
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    status = CabledPcie_OpenDeviceByDeviceIdentifier(d.session, identifiers[i]);
    if (status != KESTREL_OK) {
      std::fprintf(stderr, "kestrelWineBench: opening device 0x%04x: %d\n", identifiers[i], status);
      return false;
    }
    // Added only after a successful open, so closeDevices closes exactly the devices that were
    // opened.
    d.identifiers.push_back(identifiers[i]);
  }
  return true;
}

// Also works on a half-filled Devices: empty lists are passed over, and a session of 0 means none
// was opened.
void closeDevices(Devices& d) {
  for (uint16_t id : d.identifiers) CabledPcie_CloseDevice(d.session, id);
  if (d.session != 0) CabledPcie_CloseSession(d.session);
  for (HANDLE h : d.raw) CloseHandle(h);
}

enum class Driver { atOnce, busyWait, wine };
// These names serve both as the values accepted by --drivers and as the driver names in the JSON,
// so changing one changes both.
const char* nameOf(Driver driver) {
  switch (driver) {
    case Driver::atOnce: return "stub-at-once";
    case Driver::busyWait: return "stub-busy-wait";
    case Driver::wine: return "wine-test-driver";
  }
  return "?";
}

// One row of the output: a driver, a path and a thread count. Its index in the case list also
// selects its entry in results.
struct Case {
  Driver driver;
  bool exported;
  unsigned threads;   // 0: the single-thread call loop
  const char* call;   // for the call loop
};

// "1,2,4": numbers separated by commas; "" or "-" is the empty list.
bool parseList(const char* text, std::vector<unsigned>& list) {
  // Drops the defaults first, so the given list replaces them instead of adding to them.
  list.clear();
  if (std::strcmp(text, "-") == 0) return true;
  for (const char* p = text; *p != 0;) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(p, &end, 10);
    // Refuses an entry without digits or with text after the number: "1,,2" and "1x" fail, while
    // "1," passes as the single entry 1.
    if (end == p || (*end != ',' && *end != 0)) return false;
    list.push_back(static_cast<unsigned>(n));
    p = *end == ',' ? end + 1 : end;
  }
  return true;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v == nullptr) return false;
    ++i;
    if (a == "--repetitions") o.repetitions = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--budget") o.budget = std::strtod(v, nullptr);
    else if (a == "--busy-wait-us") o.busyWaitUs = std::strtod(v, nullptr);
    else if (a == "--wineserver-pid") o.wineserverPid = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--clock-ticks") o.clockTicks = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    else if (a == "--time-calls") o.timeCalls = std::strcmp(v, "0") != 0;
    else if (a == "--single-calls") o.singleCalls = std::strcmp(v, "0") != 0;
    else if (a == "--threads") {
      if (!parseList(v, o.threads) || o.threads.empty()) return false;
      for (unsigned n : o.threads)
        if (n == 0 || n > 64) return false;
    } else if (a == "--drivers") {
      o.drivers = v;
    } else if (a == "--paths") {
      o.paths = v;
    } else if (a == "--wine-pids") {
      if (!parseList(v, o.winePids)) return false;
    } else return false;
  }
  return o.repetitions > 0 && o.budget > 0 && !o.threads.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: kestrelWineBench [--repetitions N] [--budget SECONDS] [--busy-wait-us US] "
                 "[--threads 1,2,...] [--drivers NAME,...] [--paths exported,raw] [--time-calls 0|1] "
                 "[--single-calls 0|1] "
                 "[--wineserver-pid PID --wine-pids PID,... --clock-ticks HZ]\n");
    return 2;
  }
  HMODULE kestrel = GetModuleHandleA("kestrel.dll");
  ImportPatch patch(kestrel, "kernel32.dll", "DeviceIoControl");
  if (!patch.ok()) {
    std::fprintf(stderr, "kestrelWineBench: kestrel.dll's DeviceIoControl import not found\n");
    return 1;
  }
  const IoControlFunction real = reinterpret_cast<IoControlFunction>(patch.original());
  setBusyWait(options.busyWaitUs);

  Devices devices;
  if (!openDevices(devices)) {
    closeDevices(devices);
    return 1;
  }
  HostCpu host(options.wineserverPid, options.winePids, options.clockTicks);

  std::vector<Case> cases;
  for (bool exported : {true, false}) {
    if (!listed(options.paths, exported ? "exported" : "raw")) continue;
    if (options.singleCalls && listed(options.drivers, nameOf(Driver::atOnce))) {
      cases.push_back({Driver::atOnce, exported, 0, "GetAttributeU32"});
      cases.push_back({Driver::atOnce, exported, 0, "SetAttributeU32"});
    }
    for (Driver driver : {Driver::atOnce, Driver::busyWait, Driver::wine}) {
      if (!listed(options.drivers, nameOf(driver))) continue;
      for (unsigned t : options.threads) cases.push_back({driver, exported, t, "GetAttributeU32"});
    }
  }
  // Every repetition runs every case once, in an order of its own, so that a busy spell of the
  // machine does not fall on one side of a comparison only.
  std::vector<std::pair<std::size_t, unsigned>> order;
  for (unsigned r = 0; r < options.repetitions; ++r) {
    std::vector<std::size_t> round(cases.size());
    for (std::size_t i = 0; i < round.size(); ++i) round[i] = i;
    std::shuffle(round.begin(), round.end(), std::mt19937(GetTickCount() + r));
    for (std::size_t i : round) order.emplace_back(i, r);
  }

  // Calls per single-thread loop: about one budget's worth on the instant stub.
  patch.set(reinterpret_cast<void*>(&stubAtOnce));
  gRawIoControl = &stubAtOnce;
  const double probe = timeCalls(20000, &exportedGetU32, &devices);
  if (probe <= 0) {
    std::fprintf(stderr, "kestrelWineBench: a request through the stub failed\n");
    patch.set(patch.original());
    closeDevices(devices);
    return 1;
  }
  const uint64_t loopCalls = std::max<uint64_t>(1000, static_cast<uint64_t>(options.budget * 1e9 / probe));

  std::vector<std::string> results(cases.size());
  bool failed = false;
  for (const auto& [index, repetition] : order) {
    const Case& c = cases[index];
    const IoControlFunction driver =
        c.driver == Driver::atOnce ? &stubAtOnce : c.driver == Driver::busyWait ? &stubBusyWait : real;
    patch.set(reinterpret_cast<void*>(driver));
    gRawIoControl = driver;
    char line[512];
    if (c.threads == 0) {
      const bool get = std::strcmp(c.call, "GetAttributeU32") == 0;
      RequestFunction f = c.exported ? (get ? &exportedGetU32 : &exportedSetU32) : (get ? &rawGetU32 : &rawSetU32);
      const double ns = timeCalls(loopCalls, f, &devices);
      failed = failed || ns < 0;
      std::snprintf(line, sizeof line, "{\"ns\": %.3f, \"calls\": %llu}", ns, static_cast<unsigned long long>(loopCalls));
    } else {
      const ThreadRun run = runThreads(c.threads, options.budget, c.exported ? &exportedGetU32 : &rawGetU32,
                                       &devices, host, options.timeCalls);
      failed = failed || run.failed;
      char timed[128] = "";
      if (options.timeCalls && run.stampsPerSecond > 0) {
        const double us = 1e6 / run.stampsPerSecond;
        std::snprintf(timed, sizeof timed, ", \"longest_us\": %.3f, \"p999_us\": %.3f",
                      static_cast<double>(run.callTimes.longest()) * us,
                      static_cast<double>(run.callTimes.percentile(0.999)) * us);
      }
      std::snprintf(line, sizeof line,
                    "{\"requests\": %llu, \"seconds\": %.6f, \"process_cpu\": %.6f, \"thread_cpu\": %.6f, "
                    "\"server_cpu\": %.4f, \"wine_cpu\": %.6f, \"fewest\": %llu, \"most\": %llu%s}",
                    static_cast<unsigned long long>(run.requests), run.seconds, run.processCpu, run.threadCpu,
                    run.serverCpu, run.wineCpu, static_cast<unsigned long long>(run.fewest),
                    static_cast<unsigned long long>(run.most), timed);
    }
    std::fprintf(stderr, "kestrelWineBench: %s %s %s threads %u, repetition %u: %s\n", nameOf(c.driver),
                 c.exported ? "exported" : "raw", c.call, c.threads, repetition + 1, line);
    if (!results[index].empty()) results[index] += ", ";
    results[index] += line;
    if (failed) break;
  }
  patch.set(patch.original());
  closeDevices(devices);
  if (failed) {
    std::fprintf(stderr, "kestrelWineBench: a request failed\n");
    return 1;
  }

  std::printf("{\"repetitions\": %u, \"budget\": %.3f, \"busy_wait_us\": %.3f, \"devices\": %zu, "
              "\"wineserver_measured\": %s, \"wine_processes_measured\": %s, \"cases\": [\n",
              options.repetitions, options.budget, options.busyWaitUs, devices.identifiers.size(),
              host.hasServer() ? "true" : "false", host.hasWineProcesses() ? "true" : "false");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::printf("  {\"driver\": \"%s\", \"path\": \"%s\", \"call\": \"%s\", \"threads\": %u, \"runs\": [%s]}%s\n",
                nameOf(c.driver), c.exported ? "exported" : "raw", c.call, c.threads, results[i].c_str(),
                i + 1 < cases.size() ? "," : "");
  }
  std::printf("]}\n");
  return 0;
}
