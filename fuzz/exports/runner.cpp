#include "fuzz/exports/runner.h"

#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "fuzz/fuzzSupport.h"
#include "fuzz/support/win32Errors.h"
#include "fuzz/support/win32Tap.h"
#include "include/kestrel.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"

namespace kestrelFuzz {
namespace exports {

namespace {

constexpr const char* kTarget = "exports";
constexpr int32_t kNoSession = -388830, kInvalid = -388831;

simwin::OpenCounts gBaseline;

// The run under way, for a finding (also one the sanitizers report).
struct Current {
  const Program* program = nullptr;
  std::vector<Made>* made = nullptr;
  std::string text;
  const Ending* ending = nullptr;  // once every call is made
};
Current gCurrent;

std::string findingsFolder(const std::string& input) {
  const char* base = std::getenv("KESTREL_FUZZ_FINDINGS");
  std::string folder = base != nullptr && *base != 0 ? base : ".";
  // Named by the input's content, so a finding found again lands in the same place.
  uint64_t hash = 1469598103934665603ull;
  for (char c : input) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  char name[40];
  std::snprintf(name, sizeof name, "/exports-%016llx", static_cast<unsigned long long>(hash));
  return folder + name;
}

[[noreturn]] void finding(const std::string& what) {
  if (gCurrent.program != nullptr) {
    const std::string folder = findingsFolder(gCurrent.text);
    writeReplay(folder, *gCurrent.program, *gCurrent.made, what, gCurrent.ending);
    std::fprintf(stderr, "replay: written to %s (scripts/fuzz-replay %s)\n", folder.c_str(), folder.c_str());
  }
  kestrelFuzz::fail(kTarget, what);
}

void onDeath() {
  if (gCurrent.program == nullptr) return;
  const Program* program = gCurrent.program;
  gCurrent.program = nullptr;
  const std::string folder = findingsFolder(gCurrent.text);
  writeReplay(folder, *program, *gCurrent.made, "the process died in the last call (see the sanitizer's report)");
  std::fprintf(stderr, "replay: written to %s\n", folder.c_str());
}

void expectCode(int32_t got, int32_t expected, const std::string& what) {
  if (got != expected) finding(what + " returned " + std::to_string(got) + ", expected " + std::to_string(expected));
}

std::string hexBytes(const void* data, std::size_t size) {
  std::string out;
  char two[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", static_cast<const uint8_t*>(data)[i]);
    out += two;
  }
  return out;
}

// Makes one call with real buffers and checks what it wrote against the model's answer.
void perform(const Call& call, const Resolved& a, const Expected& e, const std::function<void()>& made) {
  const bool null1 = (call.flags & kNullFirst) != 0, null2 = (call.flags & kNullSecond) != 0;
  const std::string& what = e.what;  // filled in by made()
  switch (call.op) {
    case Op::OpenSession: {
      uint32_t handle = 0xA5A5A5A5u;
      const int32_t got = CabledPcie_OpenSession(null1 ? nullptr : &handle);
      made();
      expectCode(got, e.code, what);
      const uint32_t want = e.handle ? *e.handle : 0xA5A5A5A5u;
      if (handle != want) finding(what + " wrote handle " + std::to_string(handle) + ", expected " + std::to_string(want));
      break;
    }
    case Op::CloseSession:
      CabledPcie_CloseSession(a.session);
      made();
      break;
    case Op::GetDevices: {
      uint16_t ids[64];
      std::fill(std::begin(ids), std::end(ids), 0xEEEE);
      uint32_t count = static_cast<uint32_t>(a.size);
      const int32_t got = CabledPcie_GetDevices(a.session, null1 ? nullptr : ids, null2 ? nullptr : &count);
      made();
      expectCode(got, e.code, what);
      if (e.count && count != *e.count) finding(what + " set count " + std::to_string(count) + ", expected " + std::to_string(*e.count));
      for (std::size_t i = 0; i < 64; ++i) {
        const uint16_t want = i < e.identifiers.size() ? e.identifiers[i] : 0xEEEE;
        if (ids[i] != want) finding(what + " wrote identifier " + std::to_string(ids[i]) + " at " + std::to_string(i) + ", expected " + std::to_string(want));
      }
      break;
    }
    case Op::OpenByLocation: {
      uint16_t out = 0x5A5A;
      const int32_t got = CabledPcie_OpenDeviceByPciLocation(a.session, call.bus, call.deviceNumber, call.function, null1 ? nullptr : &out);
      made();
      expectCode(got, e.code, what);
      const uint16_t want = e.identifier ? *e.identifier : 0x5A5A;
      if (out != want) finding(what + " wrote identifier " + std::to_string(out) + ", expected " + std::to_string(want));
      break;
    }
    case Op::OpenById: {
      const int32_t got = CabledPcie_OpenDeviceByDeviceIdentifier(a.session, a.identifier);
      made();
      expectCode(got, e.code, what);
      break;
    }
    case Op::CloseDevice:
      CabledPcie_CloseDevice(a.session, a.identifier);
      made();
      break;
    case Op::LoadFirmware: {
      // Exactly the image's bytes, so a read past them is caught.
      std::unique_ptr<uint8_t[]> image(new uint8_t[std::max<std::size_t>(call.bytes.size(), 1)]);
      std::copy(call.bytes.begin(), call.bytes.end(), image.get());
      const std::vector<uint8_t> prefix(call.bytes.begin(), call.bytes.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(a.size, call.bytes.size())));
      const uint32_t value2 = (call.flags & kChecksumOfImage) ? simwin::firmware::checksum(prefix.data(), prefix.size()) : call.value2;
      const int32_t got = CabledPcie_LoadFirmwareImage(a.session, a.identifier, call.value, value2, null1 ? nullptr : image.get(), a.size);
      made();
      expectCode(got, e.code, what);
      break;
    }
    case Op::ApplyFirmware: {
      const int32_t got = CabledPcie_ApplyFirmware(a.session, call.value, a.identifier);
      made();
      expectCode(got, e.code, what);
      break;
    }
    case Op::GetText: {
      char value[256];
      std::memset(value, 0x7E, sizeof value);
      uint64_t size = a.size;
      const int32_t got = CabledPcie_GetAttributeUTF8(a.session, a.identifier, call.attribute, null1 ? nullptr : value, null2 ? nullptr : &size);
      made();
      expectCode(got, e.code, what);
      if (e.size && size != *e.size) finding(what + " left size " + std::to_string(size) + ", expected " + std::to_string(*e.size));
      const std::string want = e.value ? *e.value : std::string();
      for (std::size_t i = 0; i < sizeof value; ++i) {
        const char expected = i < want.size() ? want[i] : 0x7E;
        if (value[i] != expected) finding(what + " wrote " + hexBytes(value, std::min<std::size_t>(sizeof value, 80)) + ", expected " + hexBytes(want.data(), want.size()));
      }
      break;
    }
    case Op::GetNumber: {
      uint32_t value = 0xDEADBEEFu;
      const int32_t got = CabledPcie_GetAttributeU32(a.session, a.identifier, call.attribute, null1 ? nullptr : &value);
      made();
      expectCode(got, e.code, what);
      if (e.value && std::memcmp(&value, e.value->data(), 4) != 0) finding(what + " wrote " + hexBytes(&value, 4) + ", expected " + hexBytes(e.value->data(), 4));
      break;
    }
    case Op::SetText: {
      char text[kMaxTextBytes + 1];
      std::memset(text, 0, sizeof text);
      std::copy(call.bytes.begin(), call.bytes.end(), text);
      const int32_t got = CabledPcie_SetAttributeUTF8(a.session, a.identifier, call.attribute, null1 ? nullptr : text, a.size);
      made();
      expectCode(got, e.code, what);
      break;
    }
    case Op::SetNumber: {
      const int32_t got = CabledPcie_SetAttributeU32(a.session, a.identifier, call.attribute, call.value);
      made();
      expectCode(got, e.code, what);
      break;
    }
    default: made(); break;
  }
}

// The machine's own actions: surprise removal and arrival, and the driver's scripted replies.
void act(const Call& call, const Model& model, const Resolved& a) {
  if (model.deviceCount() == 0) return;
  const tap::OwnCalls own;
  const std::string& id = model.device(a.deviceIndex).instanceId;
  switch (call.op) {
    case Op::Unplug: simwin::unplug(id); break;
    case Op::Plug: simwin::plug(id); break;
    case Op::ScriptReply: simwin::driver(id).scriptReply(static_cast<int32_t>(call.value), static_cast<uint32_t>(call.size)); break;
    case Op::ScriptFailure: simwin::driver(id).scriptCallFailure(call.value); break;
    default: break;
  }
}

bool isMachineAction(Op op) { return op == Op::Unplug || op == Op::Plug || op == Op::ScriptReply || op == Op::ScriptFailure; }

// A call as the target makes it: a scripted call failure never says its request is pending (no
// driver can leave a request pending without it), and 0 is no failure.
Call normalised(Call call) {
  if (call.op == Op::ScriptFailure && (call.value == 0 || call.value == win32Error::kIoPending)) call.value = win32Error::kGenFailure;
  return call;
}

void closeEverything(const std::vector<uint32_t>& sessions) {
  tap::clearSchedule();
  tap::stopRecording();
  for (uint32_t s : sessions) CabledPcie_CloseSession(s);
  for (uint32_t s = 1; s <= 16; ++s) CabledPcie_CloseSession(s);
  tap::releaseLeftovers();
}

void checkNoManagerYet() {
  uint32_t count = 0, u32 = 0;
  uint16_t id = 0x1234;
  uint64_t size = 4;
  char text[4] = "abc";
  const uint8_t image[1] = {1};
  auto expect = [](int32_t got, int32_t want, const char* what) {
    if (got != want) kestrelFuzz::fail(kTarget, std::string(what) + " returned " + std::to_string(got) + ", expected " + std::to_string(want));
  };
  expect(CabledPcie_GetDevices(1, nullptr, nullptr), kInvalid, "GetDevices(null count) before a manager");
  expect(CabledPcie_GetDevices(1, nullptr, &count), kNoSession, "GetDevices before a manager");
  expect(CabledPcie_OpenDeviceByPciLocation(1, 1, 2, 3, nullptr), kInvalid, "OpenDeviceByPciLocation(null)");
  expect(CabledPcie_OpenDeviceByPciLocation(1, 1, 2, 3, &id), kNoSession, "OpenDeviceByPciLocation before a manager");
  if (id != 0x1234) kestrelFuzz::fail(kTarget, "OpenDeviceByPciLocation wrote its identifier without a manager");
  expect(CabledPcie_OpenDeviceByDeviceIdentifier(1, 0), kNoSession, "OpenDeviceByDeviceIdentifier before a manager");
  expect(CabledPcie_LoadFirmwareImage(1, 0, 1, 0, nullptr, 0), kNoSession, "LoadFirmwareImage before a manager");
  expect(CabledPcie_LoadFirmwareImage(1, 0, 1, 0, image, 1), kNoSession, "LoadFirmwareImage before a manager");
  expect(CabledPcie_ApplyFirmware(1, 0, 0), kNoSession, "ApplyFirmware before a manager");
  expect(CabledPcie_GetAttributeUTF8(1, 0, 1, nullptr, nullptr), kNoSession, "GetAttributeUTF8 before a manager");
  expect(CabledPcie_GetAttributeUTF8(1, 0, 1, text, &size), kNoSession, "GetAttributeUTF8 before a manager");
  expect(CabledPcie_GetAttributeU32(1, 0, 1, nullptr), kNoSession, "GetAttributeU32 before a manager");
  expect(CabledPcie_GetAttributeU32(1, 0, 1, &u32), kNoSession, "GetAttributeU32 before a manager");
  expect(CabledPcie_SetAttributeUTF8(1, 0, 10, nullptr, 0), kNoSession, "SetAttributeUTF8 before a manager");
  expect(CabledPcie_SetAttributeU32(1, 0, 11, 1), kNoSession, "SetAttributeU32 before a manager");
  CabledPcie_CloseSession(1);
  CabledPcie_CloseDevice(1, 0);
  expect(CabledPcie_OpenSession(nullptr), kInvalid, "OpenSession(null)");
  if (count != 0 || size != 4 || u32 != 0) kestrelFuzz::fail(kTarget, "out-parameters written without a manager");
}

}  // namespace

void initialise() {
  __sanitizer_set_death_callback(onDeath);
  simwin::setEmptyMachine();
  const simwin::OpenCounts atLoad = simwin::openCounts();
  checkNoManagerYet();
  // A manager whose lock cannot be initialised is not kept: the next call still finds none. A
  // process whose processors cannot be told has a lock that never spins, and nothing to report.
  Schedule lockFails;
  lockFails.arm({Win32::GetProcessAffinityMask, 0, 1, win32Error::kAccessDenied});
  lockFails.arm({Win32::InitializeCriticalSectionEx, 0, 1, win32Error::kNotEnoughMemory});
  tap::setSchedule(lockFails);
  uint32_t session = 0;
  if (CabledPcie_OpenSession(&session) != -52000) kestrelFuzz::fail(kTarget, "OpenSession when the manager's lock fails");
  checkNoManagerYet();
  if (simwin::openCounts() != atLoad) kestrelFuzz::fail(kTarget, "a failed first OpenSession left something open");
  Schedule affinityFails;
  affinityFails.arm({Win32::GetProcessAffinityMask, 0, 1, win32Error::kInvalidParameter});
  tap::setSchedule(affinityFails);
  if (CabledPcie_OpenSession(&session) != 0 || session != 1) kestrelFuzz::fail(kTarget, "the first session");
  if (tap::schedule().anyArmed()) kestrelFuzz::fail(kTarget, "the first session did not ask for the processors it may use");
  tap::clearSchedule();
  CabledPcie_CloseSession(session);
  gBaseline = simwin::openCounts();
}

int run(const std::string& input) {
  std::optional<Program> parsed = parseProgram(input);
  if (!parsed) return -1;
  const Program& program = *parsed;
  try {
    const tap::OwnCalls own;
    simwin::setMachine(program.machine);
  } catch (const std::exception&) {
    return -1;
  }
  Model model(factsOf(program.machine, simwin::kestrelDevices()), gBaseline);
  std::vector<Made> made;
  gCurrent = Current{&program, &made, input};
  tap::clearSchedule();
  tap::startRecording();
  for (std::size_t i = 0; i < program.calls.size(); ++i) {
    Made m;
    m.call = normalised(program.calls[i]);
    for (const ScheduledFault& f : program.faults) {
      if (f.before != i) continue;
      model.arm(f.fault);
      Schedule s = tap::schedule();
      s.arm(f.fault);
      tap::setSchedule(s);
      m.armed.push_back(f.fault);
    }
    m.args = model.resolve(m.call);
    model.before(m.call, m.args);
    made.push_back(m);
    if (isMachineAction(m.call.op)) act(m.call, model, m.args);
    tap::takeRecorded();
    Expected expected;
    std::string mismatch;
    // The model walks the calls the library made once the export has returned; the buffers
    // are checked against its answer right after.
    perform(m.call, m.args, expected, [&] {
      mismatch = model.after(m.call, m.args, tap::takeRecorded(), expected);
      made.back().expected = expected;
      const simwin::OpenCounts want = model.expectedOpen();
      made.back().openAfter = static_cast<unsigned long>(want.total() - gBaseline.total());
      if (!mismatch.empty()) finding(std::string(nameOf(m.call.op)) + ": " + mismatch);
    });
    const simwin::OpenCounts now = simwin::openCounts(), want = model.expectedOpen();
    if (now != want) finding(std::string(nameOf(m.call.op)) + " left open: " + now.toString() + "; expected " + want.toString());
  }
  const Ending ending{model.sessionHandles(), model.keptByFailedReleases()};
  gCurrent.ending = &ending;
  if (const char* folder = std::getenv("KESTREL_FUZZ_REPLAY")) {
    if (*folder != 0) writeReplay(folder, program, made, "none: the library answered every call as the model expects", &ending);
  }
  closeEverything(ending.sessions);
  const simwin::OpenCounts now = simwin::openCounts();
  // A finding here replays too: its replay closes the sessions as the target does.
  if (now != gBaseline) finding("left open after closing every session: " + now.toString() + " (before: " + gBaseline.toString() + ")");
  gCurrent = Current{};
  return 0;
}

}  // namespace exports
}  // namespace kestrelFuzz
