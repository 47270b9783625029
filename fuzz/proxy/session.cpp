#include "fuzz/proxy/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "codegen/kestrelProtocol.h"
#include "fuzz/fuzzSupport.h"
#include "fuzz/support/win32Errors.h"
#include "simwin/debug.h"
#include "simwin/kestrelDriver.h"
#include "zyvela/protons/enumeration/windows/tDevicePathBuffer.h"

namespace kestrelFuzz {
namespace proxy {

namespace {

using namespace win32Error;
using nKestrel_19_5::nZYVELA000::setStatus;
using nKestrel_19_5::nZYVELA000::tDevicePathBuffer;

constexpr const char* kTarget = "proxy";
constexpr uint32_t kCapacity = simwin::byteQueue::kCapacity;

// The lines the proxy records (doc/proxy-requests.md).
constexpr uint32_t kLineOpen = 43, kLineIoEvent = 107, kLineIo = 110, kLineReadEvent = 136, kLineRead = 138,
                   kLineWriteEvent = 167, kLineWrite = 169, kLineStartEvent = 205, kLineRequestEvent = 206,
                   kLineModule = 207, kLineThread = 212, kLineOutlived = 240;
// The generated driver interface's lines.
constexpr uint32_t kLineGet = 66, kLineSet = 94, kLineLoad = 123, kLineApply = 149;

simwin::OpenCounts gBaseline;

std::string originText(const Origin& o) {
  return std::to_string(o.code) + (o.code != 0 ? " at line " + std::to_string(o.line) + (o.generated ? " (generated)" : "") : "");
}

Origin originOf(const tStatus& s) {
  Origin o;
  o.code = s.code;
  o.line = s.line;
  o.generated = std::strstr(s.file, "tInterfaceProxy_KestrelInterface") != nullptr;
  return o;
}

// A fresh record, or one that already holds an error (every operation then does nothing).
void prepare(tStatus& status, bool failed) {
  status = tStatus();
  if (failed) setStatus(status, -1, "fuzz", "fuzz", 1);
}

// The precedence rule: a code is taken over none, and an error over a warning.
Origin taking(const Origin& held, const Origin& offered) {
  if ((held.code == 0 && offered.code != 0) || (held.code > 0 && offered.code < 0)) return offered;
  return held;
}

Origin from(uint32_t error, uint32_t line) { return Origin{platformCode(error), line, false}; }

// The assertions the proxy wrote for requests the driver left pending.
std::size_t pendingAsserts() {
  std::size_t n = 0;
  for (const std::string& line : simwin::debugOutput()) n += line.find("!!!ASSERT!!!") != std::string::npos;
  return n;
}

// The calls of one operation, consumed thread by thread in the order the model expects them.
class Calls {
 public:
  Calls(std::vector<TappedCall> calls, unsigned main, const std::string& step) : calls_(std::move(calls)), main_(main), step_(step) {}
  void setHelper(unsigned helper) { helper_ = helper; }
  enum Who { main, helper, worker };

  const TappedCall& take(Who who, Win32 fn) {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      if (used_.count(i) || !belongs(calls_[i].thread, who) || unfollowed(calls_[i])) continue;
      if (calls_[i].fn != fn) {
        kestrelFuzz::fail(kTarget, std::string("expected ") + nameOf(fn) + " next on the " + whoText(who) + " thread, the proxy made " + nameOf(calls_[i].fn) + describe());
      }
      used_.insert(i);
      if (who == worker && worker_ == 0) worker_ = calls_[i].thread;
      return calls_[i];
    }
    kestrelFuzz::fail(kTarget, std::string("expected ") + nameOf(fn) + " on the " + whoText(who) + " thread, the proxy made none" + describe());
  }
  // One call of fn next on that thread, if there is one.
  void takeOptional(Who who, Win32 fn) {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      if (used_.count(i) || !belongs(calls_[i].thread, who) || unfollowed(calls_[i])) continue;
      if (calls_[i].fn == fn) used_.insert(i);
      return;
    }
  }
  // One call of fn on any thread, if there is one left.
  void takeAny(Win32 fn) {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      if (!used_.count(i) && calls_[i].fn == fn) {
        used_.insert(i);
        return;
      }
    }
  }
  // Everything was expected.
  // Waits without a time-out, completions and the worker's event are not followed; nor are the
  // releases of a worker that ends on its own thread (an earlier call's, outliving its end).
  void finish() const {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      const bool worker = calls_[i].thread != main_ && calls_[i].thread != helper_;
      if (!used_.count(i) && !unfollowed(calls_[i]) && !(worker && calls_[i].fn == Win32::CloseHandle)) {
        kestrelFuzz::fail(kTarget, std::string("unexpected call of ") + nameOf(calls_[i].fn) + describe());
      }
    }
  }
  std::string describe() const {
    std::string out = " (" + step_ + ")";
    for (const TappedCall& c : calls_) {
      out += "\n  [thread " + std::to_string(c.thread) + "] " + nameOf(c.fn) + (c.injected ? " failed (injected " + std::to_string(c.error) + ")" : c.succeeded ? "" : " failed");
    }
    return out;
  }

 private:
  bool belongs(unsigned thread, Who who) const {
    switch (who) {
      case main: return thread == main_;
      case helper: return thread == helper_;
      default: return thread != main_ && thread != helper_ && (worker_ == 0 || thread == worker_);
    }
  }
  static bool unfollowed(const TappedCall& c) {
    return c.fn == Win32::GetOverlappedResult || c.fn == Win32::SetEvent ||
           (c.fn == Win32::WaitForSingleObject && c.detail == INFINITE);
  }
  static const char* whoText(Who who) { return who == main ? "calling" : who == helper ? "other" : "worker's"; }

  std::vector<TappedCall> calls_;
  std::set<std::size_t> used_;
  unsigned main_, helper_ = 0, worker_ = 0;
  const std::string& step_;
};

}  // namespace

void initialise() {
  simwin::setEmptyMachine();
  gBaseline = simwin::openCounts();
}

Session::Session(FuzzedDataProvider& input) : in_(input) {
  simwin::MachineSpec machine;
  simwin::NodeRef root = machine.rootBridge("ACPI\\PNP0A08\\0", 0);
  const std::size_t count = in_.ConsumeBool() ? 2 : 1;
  std::vector<bool> readWrite;
  for (std::size_t i = 0; i < count; ++i) {
    simwin::NodeRef device = machine.kestrel(root, static_cast<uint32_t>(2 + i), 0);
    device.described().readWrite = i == 0 || in_.ConsumeBool();
    readWrite.push_back(device.described().readWrite);
  }
  const tap::OwnCalls own;
  simwin::setMachine(machine);
  const std::vector<std::string> ids = simwin::kestrelDevices();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Device d;
    d.id = ids[i];
    d.path = simwin::interfacePath(ids[i]);
    d.readWrite = readWrite[i];
    d.own = ownHandle(d.path);
    devices_.push_back(std::move(d));
  }
  tap::clearSchedule();
  tap::startRecording();
  mainThread_ = tap::threadNumber();
}

Session::~Session() {
  tap::clearSchedule();
  tap::stopRecording();
  // Calls still running end; then every proxy goes. A call that a stop does not end would hold
  // each of the end's two waits to its time-out: its device is pulled out first, which ends it.
  for (const Call& c : calls_) {
    if (c.running && !c.workerDone && (c.value32 == simwin::asyncCall::kStubborn || c.value32 == simwin::asyncCall::kStopRefused)) {
      const tap::OwnCalls own;
      simwin::unplug(devices_[slots_[c.slot].device].id);
    }
  }
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    if (calls_[i].running) slots_[calls_[i].slot].proxy->endAsyncCall(&calls_[i].record);
  }
  for (Slot& s : slots_) s.proxy.reset();
  {
    const tap::OwnCalls own;
    for (Device& d : devices_) CloseHandle(d.own);
  }
  tap::releaseLeftovers();
  simwin::clearDebugOutput();
  // Workers that outlived their end go as their requests end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (simwin::openCounts() != gBaseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (simwin::openCounts() != gBaseline) {
    kestrelFuzz::fail(kTarget, "left open after the input: " + simwin::openCounts().toString() + " (before: " + gBaseline.toString() + ")");
  }
}

void Session::expect(bool condition, const std::string& what) {
  if (!condition) kestrelFuzz::fail(kTarget, step_ + ": " + what);
}

void Session::check(const tStatus& status, const Origin& expected, const std::string& what) {
  const Origin got = originOf(status);
  if (!(got == expected)) {
    kestrelFuzz::fail(kTarget, step_ + ": " + what + " recorded " + originText(got) + ", expected " + originText(expected));
  }
}

std::vector<TappedCall> Session::mainCalls(const std::vector<TappedCall>& calls) const {
  std::vector<TappedCall> out;
  for (const TappedCall& c : calls) {
    if (c.thread == mainThread_) out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// What stays open

simwin::OpenCounts Session::expectedOpen() const {
  simwin::OpenCounts c = gBaseline;
  c.files += devices_.size();
  for (const Slot& s : slots_) {
    if (s.open) ++c.files;
    if (s.spare) ++c.events;
  }
  for (const Call& call : calls_) {
    if (!call.running) continue;
    ++c.threads;
    c.events += 2;
    if (!call.workerDone) ++c.pendingRequests;
  }
  for (const Outlived& o : outlived_) {
    if (!o.threadKept) ++c.threads;  // else counted with the handles failed releases kept
    c.events += 2;
    ++c.pendingRequests;
  }
  c.files += leaked_.files;
  c.events += leaked_.events;
  c.threads += leaked_.threads;
  return c;
}

// A thread that has just ended may still be letting go of its objects: a short while is given.
void Session::settle(const std::string& after) {
  static const bool trace = std::getenv("KESTREL_FUZZ_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "proxy: %s\n", after.c_str());
  const simwin::OpenCounts want = expectedOpen();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (simwin::openCounts() != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const simwin::OpenCounts now = simwin::openCounts();
  if (now != want) kestrelFuzz::fail(kTarget, after + " left open " + now.toString() + "; expected " + want.toString());
}

// Failed releases keep their objects: which kind each is, by the handles the proxy was given.
void Session::noteReleases(const std::vector<TappedCall>& calls) {
  for (const TappedCall& c : calls) {
    if (c.fn == Win32::CreateFileA && c.succeeded) kinds_.push_back({c.made, 0});
    if (c.fn == Win32::CreateEventA && c.succeeded) kinds_.push_back({c.made, 1});
    if (c.fn == Win32::beginthreadex && c.succeeded) kinds_.push_back({c.made, 2});
  }
  for (const TappedCall& c : calls) {
    if (c.fn != Win32::CloseHandle || !c.injected) continue;
    int kind = -1;
    for (auto it = kinds_.rbegin(); it != kinds_.rend(); ++it) {
      if (it->first == c.object) {
        kind = it->second;
        break;
      }
    }
    if (kind == 0) ++leaked_.files;
    else if (kind == 1) ++leaked_.events;
    else if (kind == 2) ++leaked_.threads;
    else kestrelFuzz::fail(kTarget, step_ + ": a failed CloseHandle of an object the proxy never made");
  }
}

// ---------------------------------------------------------------------------------------------
// The machine's side

// The other side of a transfer: a handle of the test's own, without overlapped I/O.
HANDLE Session::ownHandle(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The start requests still pending on the slot's handle end with `code`, also those of workers
// that outlived their end. A cancel leaves a stubborn call's start alone (the file's cleanup and
// the device's removal end it too).
void Session::endWorkersOf(std::size_t slot, int32_t code, bool byCancel) {
  for (Call& c : calls_) {
    if (!c.running || c.slot != slot || c.workerDone) continue;
    if (byCancel && c.value32 == simwin::asyncCall::kStubborn) continue;
    c.workerDone = true;
    c.worker = taking(c.worker, Origin{code, kLineIo, false});
  }
  for (auto it = outlived_.begin(); it != outlived_.end();) {
    it = it->slot == slot && !(byCancel && it->stubborn) ? outlived_.erase(it) : it + 1;
  }
}

// The slot's handle is closed: the file's cleanup ends what it still has pending, the starts of
// calls that run and of workers that outlived their end alike.
void Session::fileClosed(std::size_t slot) {
  endWorkersOf(slot, platformCode(kOperationAborted), false);
}

void Session::unplug(std::size_t device) {
  Device& d = devices_[device];
  if (!d.present) return;
  {
    const tap::OwnCalls own;
    simwin::unplug(d.id);
  }
  d.present = false;
  for (std::size_t s = 0; s < slots_.size(); ++s) {
    if (slots_[s].open && slots_[s].device == device) {
      slots_[s].dead = true;
      endWorkersOf(s, platformCode(kDeviceRemoved), false);
    }
  }
  for (auto it = outlived_.begin(); it != outlived_.end();) {
    it = it->device == device ? outlived_.erase(it) : it + 1;
  }
}

// CancelIoEx(handle, NULL) from the other side: every request of the proxy's handle ends.
void Session::cancelAll(std::size_t slot) {
  {
    const tap::OwnCalls own;
    CancelIoEx(reinterpret_cast<HANDLE>(slots_[slot].handle), nullptr);
  }
  endWorkersOf(slot, platformCode(kOperationAborted), true);
}

void Session::withOther(std::size_t device, const std::function<void()>& operation, const std::function<void(bool)>& other) {
  const std::size_t before = simwin::driver(devices_[device].id).pendingCount();
  std::atomic<bool> done{false};
  std::thread helper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool pending = false;
    while (!done.load()) {
      if (simwin::driver(devices_[device].id).pendingCount() > before) {
        pending = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    other(pending);
  });
  operation();
  done = true;
  helper.join();
}

// ---------------------------------------------------------------------------------------------
// Operations
//
// Each arms its own faults, for its own calls only, so the model knows which call each one
// fails. A release is not failed while a worker that outlived its end may end meanwhile and
// release its objects on its own thread: which of the two releases a fault would reach is a race.

bool Session::releasesRace() const { return !outlived_.empty(); }

void Session::open() {
  const std::size_t s = in_.ConsumeIntegralInRange<std::size_t>(0, slots_.size() - 1);
  Slot& slot = slots_[s];
  const int target = in_.ConsumeIntegralInRange<int>(0, 5);  // a device, or a path that is none
  const std::size_t device = static_cast<std::size_t>(target) % devices_.size();
  const bool asBuffer = in_.ConsumeBool();
  const bool failed = in_.ConsumeIntegralInRange<int>(0, 9) == 0;
  const std::string path = target < 4 ? devices_[device].path : target == 4 ? "\\\\?\\root#nosuch#0000#{x}" : "C:\\no\\such\\file";
  step_ = "open " + std::to_string(s);
  Schedule faults;
  if (in_.ConsumeIntegralInRange<int>(0, 3) == 0) {
    Fault fault{in_.ConsumeBool() ? Win32::CreateFileA : Win32::CloseHandle, in_.ConsumeIntegralInRange<uint32_t>(0, 1), 1,
                in_.PickValueInArray({kFileNotFound, kAccessDenied, kSharingViolation, kNoSystemResources, kInvalidHandle})};
    // A kept first handle would leave a running call's start on a file the proxy no longer
    // knows, where neither its stop nor its cancel reaches it: the open fails instead.
    const bool callRuns = std::any_of(calls_.begin(), calls_.end(), [&](const Call& c) { return c.running && c.slot == s && !c.workerDone; }) ||
                          std::any_of(outlived_.begin(), outlived_.end(), [&](const Outlived& o) { return o.slot == s; });
    if (fault.fn == Win32::CloseHandle && callRuns) fault.fn = Win32::CreateFileA;
    faults.arm(fault);
  }
  if (releasesRace()) faults.arm({Win32::CloseHandle, 0, 0, 0});
  tap::setSchedule(faults);
  tStatus status;
  prepare(status, failed);
  tap::takeRecorded();
  if (asBuffer) {
    tDevicePathBuffer buffer;
    std::strncpy(buffer.text, path.c_str(), sizeof buffer.text - 1);
    buffer.length = path.size() + 1;
    slot.proxy->open(buffer, status);
  } else {
    slot.proxy->open(path.c_str(), status);
  }
  tap::clearSchedule();
  const std::vector<TappedCall> recorded = tap::takeRecorded();
  Calls calls(recorded, mainThread_, step_);
  Schedule model = faults;
  uint32_t error = 0;
  Origin want = originOf(status);
  if (failed) {
    want = Origin{-1, 1, false};
  } else {
    // close() first: the handle, then the proxy's event.
    if (slot.open) {
      calls.take(Calls::main, Win32::CloseHandle);
      slot.open = false;
      if (!model.take(Win32::CloseHandle, 0, error)) fileClosed(s);
    }
    if (slot.spare) {
      calls.take(Calls::main, Win32::CloseHandle);
      model.take(Win32::CloseHandle, 0, error);
      slot.spare = false;
    }
    const TappedCall& create = calls.take(Calls::main, Win32::CreateFileA);
    if (model.take(Win32::CreateFileA, 0, error)) {
      want = from(error, kLineOpen);
    } else if (target == 4 || (target < 4 && !devices_[device].present)) {
      want = from(kFileNotFound, kLineOpen);
    } else if (target == 5) {
      want = from(3 /* ERROR_PATH_NOT_FOUND */, kLineOpen);
    } else {
      want = Origin{};
      slot.open = true;
      slot.device = device;
      slot.dead = false;
      slot.handle = create.made;
    }
  }
  calls.finish();
  noteReleases(recorded);
  check(status, want, "open");
  expect(slot.proxy->isOpen() == slot.open, "isOpen() differs from the model");
  settle(step_);
}

void Session::close(bool destroy) {
  const std::size_t s = in_.ConsumeIntegralInRange<std::size_t>(0, slots_.size() - 1);
  Slot& slot = slots_[s];
  step_ = std::string(destroy ? "destroy " : "close ") + std::to_string(s);
  // A proxy goes only once its calls have ended.
  if (destroy) {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      if (calls_[i].running && calls_[i].slot == s) end(i);
    }
  }
  bool outlivedHere = false;
  for (const Outlived& o : outlived_) outlivedHere = outlivedHere || o.slot == s;
  bool running = false;
  for (const Call& c : calls_) running = running || (c.running && c.slot == s && !c.workerDone);
  Schedule faults;
  // A worker ending at the cleanup lets go of its objects on its own thread meanwhile.
  if (!outlivedHere && !running && in_.ConsumeIntegralInRange<int>(0, 3) == 0) {
    faults.arm({Win32::CloseHandle, in_.ConsumeIntegralInRange<uint32_t>(0, 1), in_.ConsumeIntegralInRange<uint32_t>(1, 2), kInvalidHandle});
  }
  if (releasesRace()) faults.arm({Win32::CloseHandle, 0, 0, 0});
  tap::setSchedule(faults);
  tap::takeRecorded();
  if (destroy) {
    slot.proxy = std::make_unique<Proxy>();
  } else {
    slot.proxy->close();
  }
  tap::clearSchedule();
  const std::vector<TappedCall> recorded = tap::takeRecorded();
  Calls calls(recorded, mainThread_, step_);
  Schedule model = faults;
  uint32_t error = 0;
  if (slot.open) {
    calls.take(Calls::main, Win32::CloseHandle);
    const bool kept = model.take(Win32::CloseHandle, 0, error);
    slot.open = false;
    // The file's cleanup ends what it still has pending, unless the handle stayed open.
    if (!kept) fileClosed(s);
  }
  if (slot.spare) {
    calls.take(Calls::main, Win32::CloseHandle);
    model.take(Win32::CloseHandle, 0, error);
    slot.spare = false;
  }
  calls.finish();
  noteReleases(recorded);
  expect(!slot.proxy->isOpen(), "open after close");
  settle(step_);
}

void Session::ioControl() {
  const std::size_t s = in_.ConsumeIntegralInRange<std::size_t>(0, slots_.size() - 1);
  Slot& slot = slots_[s];
  const int kind = in_.ConsumeIntegralInRange<int>(0, 10);
  const bool failed = in_.ConsumeIntegralInRange<int>(0, 11) == 0;
  const Other other = kind == 10 ? in_.PickValueInArray({Other::stop, Other::unplug, Other::cancel}) : Other::none;
  step_ = "ioControl " + std::to_string(kind) + " on " + std::to_string(s);
  uint8_t value[64];
  std::memset(value, 0xA5, sizeof value);
  uint8_t image[16] = {1, 2, 3};
  kestrelAttributeRequest attribute = {};
  attribute.attribute = in_.ConsumeIntegralInRange<uint32_t>(0, 15);
  attribute.buffer = reinterpret_cast<uintptr_t>(value);
  attribute.size = in_.ConsumeIntegralInRange<uint32_t>(0, sizeof value);
  kestrelLoadFirmwareRequest load = {};
  load.value1 = simwin::firmware::version(1, 2, 3);
  load.image = reinterpret_cast<uintptr_t>(image);
  load.size = sizeof image;
  kestrelApplyFirmwareRequest apply = {};
  apply.value = in_.ConsumeIntegralInRange<uint32_t>(0, 2);
  uint8_t reply[8] = {};
  uint64_t callHandle = in_.ConsumeIntegral<uint64_t>() | 1;
  // A raw start: the driver writes the call handle into `word` and sets the test's own event.
  std::atomic<uint64_t> word{0};
  HANDLE event = nullptr;
  zyvelaAsyncStartRequest start = {};
  const bool refuse = kind == 10 && in_.ConsumeIntegralInRange<int>(0, 4) == 0;
  if (kind == 10) {
    const tap::OwnCalls own;
    event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    start.callHandleAddress = reinterpret_cast<uintptr_t>(&word);
    start.event = reinterpret_cast<uintptr_t>(event);
    start.value32 = refuse ? simwin::asyncCall::kRefuse : 7;
  }
  struct Shape {
    uint32_t code;
    const void* input;
    uint32_t inputSize;
    void* output;
    uint32_t outputSize;
    uint32_t returned;  // what a request the driver answers returns
    uint32_t error;     // what the driver fails it with, else 0
  };
  const uint32_t unknown = in_.ConsumeIntegral<uint32_t>() | 0x3;
  const Shape shapes[] = {
      {KESTREL_IOCTL_GET_ATTRIBUTE, &attribute, 24, reply, 8, 8, 0},
      {KESTREL_IOCTL_SET_ATTRIBUTE, &attribute, 24, reply, 4, 4, 0},
      {KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE, &load, 24, reply, 4, 4, 0},
      {KESTREL_IOCTL_APPLY_FIRMWARE, &apply, 8, reply, 4, 4, 0},
      {KESTREL_IOCTL_GET_ATTRIBUTE, &attribute, 16, reply, 8, 0, kInvalidParameter},
      {KESTREL_IOCTL_SET_ATTRIBUTE, &attribute, 24, reply, 2, 0, kInvalidParameter},
      {KESTREL_IOCTL_APPLY_FIRMWARE, nullptr, 8, reply, 4, 0, kInvalidParameter},
      {unknown, nullptr, 0, nullptr, 0, 0, kInvalidFunction},
      {ZYVELA_IOCTL_ASYNC_STOP, &callHandle, 8, nullptr, 0, 0, kNotFound},
      {ZYVELA_IOCTL_ASYNC_STOP, &callHandle, 4, nullptr, 0, 0, kInvalidParameter},
      {ZYVELA_IOCTL_ASYNC_START, &start, 24, nullptr, 0, 0, refuse ? kNotSupported : 0},
  };
  // The set request on a read-only or unknown attribute, or a beacon above 1, is the driver's
  // business: its answer travels in the reply, and the request itself succeeds.
  if (kind == 1) attribute.size = 4, value[0] = static_cast<uint8_t>(apply.value), value[1] = value[2] = value[3] = 0;
  const Shape& shape = shapes[kind];
  Schedule faults;
  if (in_.ConsumeIntegralInRange<int>(0, 3) == 0) {
    faults.arm({in_.ConsumeBool() ? Win32::CreateEventA : Win32::DeviceIoControl, 0, 1,
                in_.PickValueInArray({kGenFailure, kDeviceRemoved, kNotEnoughMemory, kBusy, kNotReady})});
  }
  if (releasesRace()) faults.arm({Win32::CloseHandle, 0, 0, 0});
  tap::setSchedule(faults);
  tStatus status;
  prepare(status, failed);
  uint32_t returned = 0xFFFFFFFFu;
  bool pending = false;
  uint32_t ended = 0;  // how the other side ended a pending start
  tap::takeRecorded();
  unsigned helperThread = 0;
  auto operation = [&] { returned = slot.proxy->ioControl(shape.code, shape.input, shape.inputSize, shape.output, shape.outputSize, status); };
  if (other == Other::none) {
    operation();
  } else {
    withOther(slot.device, operation, [&](bool isPending) {
      pending = isPending;
      if (!isPending) return;
      switch (other) {
        case Other::unplug: ended = kDeviceRemoved; break;
        case Other::cancel: ended = kOperationAborted; break;
        default: break;
      }
      const tap::OwnCalls own;
      if (other == Other::unplug) {
        simwin::unplug(devices_[slot.device].id);
      } else if (other == Other::cancel) {
        CancelIoEx(reinterpret_cast<HANDLE>(slot.handle), nullptr);
      } else {
        helperThread = tap::threadNumber();
        while (word.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
        uint64_t handle = word.load();
        DWORD count = 0;
        DeviceIoControl(devices_[slot.device].own, ZYVELA_IOCTL_ASYNC_STOP, &handle, sizeof handle, nullptr, 0, &count, nullptr);
      }
    });
  }
  tap::clearSchedule();
  if (event != nullptr) {
    const tap::OwnCalls own;
    CloseHandle(event);
  }
  const std::vector<TappedCall> recorded = tap::takeRecorded();
  (void)helperThread;
  Calls calls(recorded, mainThread_, step_);
  Schedule model = faults;
  uint32_t error = 0;
  Origin want{-1, 1, false};
  uint32_t wantReturned = 0;
  if (!failed) {
    want = Origin{};
    if (!slot.spare) {
      calls.take(Calls::main, Win32::CreateEventA);
      if (model.take(Win32::CreateEventA, 0, error)) want = from(error, kLineIoEvent);
      else slot.spare = true;
    }
    if (want.code == 0) {
      calls.take(Calls::main, Win32::DeviceIoControl);
      uint32_t callError = 0;
      bool pends = false;
      if (model.take(Win32::DeviceIoControl, shape.code, callError)) {
      } else if (!slot.open) {
        callError = kInvalidHandle;
      } else if (slot.dead) {
        callError = kDeviceRemoved;
      } else if (shape.error != 0) {
        callError = shape.error;
      } else if (kind == 10) {
        pends = true;
      } else {
        wantReturned = shape.returned;
      }
      expect(pends == pending, pends ? "the start request was expected to wait in the driver" : "the request waited in the driver");
      want = from(callError, kLineIo);
      if (pends) want = taking(from(kIoPending, kLineIo), ended != 0 ? from(ended, kLineIo) : Origin{});
      if (pends && ended == kDeviceRemoved) unplug(slot.device);
      if (pends && ended == kOperationAborted) endWorkersOf(s, platformCode(kOperationAborted), true);
    }
  } else if (pending) {
    kestrelFuzz::fail(kTarget, step_ + ": a request with a failed record reached the driver");
  }
  calls.finish();
  noteReleases(recorded);
  check(status, want, "ioControl");
  expect(returned == wantReturned, "returned " + std::to_string(returned) + ", expected " + std::to_string(wantReturned));
  settle(step_);
}

void Session::transfer(bool isRead) {
  const std::size_t s = in_.ConsumeIntegralInRange<std::size_t>(0, slots_.size() - 1);
  Slot& slot = slots_[s];
  Device& device = devices_[slot.device];
  const uint32_t size = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint32_t>(0, 8) : in_.ConsumeIntegralInRange<uint32_t>(0, 300);
  const bool nullBuffer = size > 0 && in_.ConsumeIntegralInRange<int>(0, 15) == 0;
  const bool failed = in_.ConsumeIntegralInRange<int>(0, 11) == 0;
  const Other otherWay = isRead ? Other::write : Other::read;
  Other other = in_.PickValueInArray({Other::none, otherWay, otherWay, Other::unplug, Other::cancel, Other::sameProxy});
  const uint32_t otherSize = in_.ConsumeIntegralInRange<uint32_t>(1, 300);
  step_ = std::string(isRead ? "read " : "write ") + std::to_string(size) + " on " + std::to_string(s);
  std::vector<uint8_t> bytes(size + 1);
  for (uint8_t& b : bytes) b = in_.ConsumeIntegral<uint8_t>();
  std::vector<uint8_t> buffer(size + 1, 0xCC);
  const std::vector<uint8_t> otherBytes(otherSize, static_cast<uint8_t>(otherSize));
  std::vector<uint8_t> otherRead(otherSize, 0);
  // A transfer that will wait needs the other side to end it.
  const bool mayWait = slot.open && !slot.dead && device.readWrite && size > 0 && !nullBuffer &&
                       (isRead ? device.queue.empty() : device.queue.size() == kCapacity);
  if (mayWait && (other == Other::none || (other == Other::cancel && !slot.open))) other = otherWay;
  if (std::getenv("KESTREL_FUZZ_TRACE") != nullptr) {
    std::fprintf(stderr, "proxy: %s: other %d, may wait %d, queue %zu\n", step_.c_str(), static_cast<int>(other), mayWait ? 1 : 0, device.queue.size());
  }
  Schedule faults;
  if (in_.ConsumeIntegralInRange<int>(0, 3) == 0) {
    const Win32 fn = in_.PickValueInArray({Win32::CreateEventA, isRead ? Win32::ReadFile : Win32::WriteFile, Win32::DeviceIoControl, Win32::CloseHandle});
    const std::vector<uint32_t>& errors = plausibleErrors(fn);
    faults.arm({fn, in_.ConsumeIntegralInRange<uint32_t>(0, 1), 1, errors[in_.ConsumeIntegralInRange<std::size_t>(0, errors.size() - 1)]});
  }
  if (releasesRace()) faults.arm({Win32::CloseHandle, 0, 0, 0});
  tap::setSchedule(faults);
  tStatus status;
  prepare(status, failed);
  uint32_t returned = 0xFFFFFFFFu;
  bool pending = false;
  uint32_t moved = 0;
  tStatus sameStatus;
  uint32_t sameValue = 0;
  unsigned helperThread = 0;
  tap::takeRecorded();
  auto operation = [&] {
    void* data = nullBuffer ? nullptr : (isRead ? buffer.data() : bytes.data());
    returned = isRead ? slot.proxy->read(data, size, status) : slot.proxy->write(data, size, status);
  };
  // The other side, while the transfer waits (or right after it): a request through the same
  // proxy (its calls are the library's), the device pulled out, every request of the proxy's
  // handle cancelled, and the transfer the other way through the test's own handle that lets a
  // waiting one go.
  auto act = [&](bool isPending) {
    pending = isPending;
    if (other == Other::sameProxy) {
      helperThread = tap::threadNumber();
      uint32_t vendorSize = sizeof sameValue;
      slot.proxy->getAttribute(simwin::attribute::kVendorId, &sameValue, &vendorSize, sameStatus);
    }
    const tap::OwnCalls own;
    if (other == Other::unplug) {
      simwin::unplug(device.id);
    } else if (other == Other::cancel) {
      if (slot.open) CancelIoEx(reinterpret_cast<HANDLE>(slot.handle), nullptr);
    } else if (isPending) {
      DWORD count = 0;
      if (isRead) {
        WriteFile(device.own, otherBytes.data(), otherSize, &count, nullptr);
      } else {
        ReadFile(device.own, otherRead.data(), otherSize, &count, nullptr);
      }
      moved = count;
    }
  };
  if (other == Other::none) {
    operation();
  } else {
    withOther(slot.device, operation, act);
  }
  tap::clearSchedule();
  const std::vector<TappedCall> recorded = tap::takeRecorded();
  Calls calls(recorded, mainThread_, step_);
  calls.setHelper(helperThread);
  Schedule model = faults;
  uint32_t error = 0;
  Origin want{-1, 1, false};
  uint32_t wantReturned = 0;
  std::vector<uint8_t> wantRead;
  const uint32_t eventLine = isRead ? kLineReadEvent : kLineWriteEvent, line = isRead ? kLineRead : kLineWrite;
  bool pends = false;
  if (!failed) {
    want = Origin{};
    bool sent = true;
    if (!slot.spare) {
      calls.take(Calls::main, Win32::CreateEventA);
      if (model.take(Win32::CreateEventA, 0, error)) {
        want = from(error, eventLine);
        sent = false;
      } else {
        slot.spare = true;
      }
    }
    if (sent) {
      calls.take(Calls::main, isRead ? Win32::ReadFile : Win32::WriteFile);
      uint32_t callError = 0;
      if (model.take(isRead ? Win32::ReadFile : Win32::WriteFile, size, callError)) {
      } else if (!slot.open) {
        callError = kInvalidHandle;
      } else if (slot.dead) {
        callError = kDeviceRemoved;
      } else if (!device.readWrite) {
        callError = kInvalidFunction;
      } else if (size == 0) {
      } else if (nullBuffer) {
        callError = kInvalidUserBuffer;
      } else if (isRead && !device.queue.empty()) {
        const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(device.queue.size()));
        wantRead.assign(device.queue.begin(), device.queue.begin() + n);
        device.queue.erase(device.queue.begin(), device.queue.begin() + n);
        wantReturned = n;
      } else if (!isRead && device.queue.size() < kCapacity) {
        const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(kCapacity - device.queue.size()));
        device.queue.insert(device.queue.end(), bytes.begin(), bytes.begin() + n);
        wantReturned = n;
      } else {
        pends = true;
      }
      want = from(callError, line);
    }
  }
  expect(pends == pending || other == Other::none, pends ? "the transfer was expected to wait in the driver" : "the transfer waited in the driver");
  if (other == Other::sameProxy) {
    // While this transfer holds the proxy's event, the other thread's request makes one of its own.
    Origin same{};
    bool made = false;
    if (pends || !slot.spare) {
      calls.take(Calls::helper, Win32::CreateEventA);
      if (model.take(Win32::CreateEventA, 0, error)) same = from(error, kLineIoEvent);
      else made = true;
      if (made && !pends) slot.spare = true;
    }
    if (same.code == 0) {
      calls.take(Calls::helper, Win32::DeviceIoControl);
      if (model.take(Win32::DeviceIoControl, KESTREL_IOCTL_GET_ATTRIBUTE, error)) same = from(error, kLineIo);
      else if (!slot.open) same = from(kInvalidHandle, kLineIo);
      else if (slot.dead) same = from(kDeviceRemoved, kLineIo);
    }
    if (made && pends) {
      calls.take(Calls::helper, Win32::CloseHandle);
      model.take(Win32::CloseHandle, 0, error);
    }
    check(sameStatus, same, "the other thread's request");
    if (same.code == 0) expect(sameValue == 0x1E7Au, "the other thread's request read " + std::to_string(sameValue));
  }
  if (other == Other::unplug) {
    if (pends) want = taking(from(kIoPending, line), from(kDeviceRemoved, line));
    unplug(slot.device);
  } else if (other == Other::cancel) {
    if (pends) want = taking(from(kIoPending, line), from(kOperationAborted, line));
    if (slot.open) endWorkersOf(s, platformCode(kOperationAborted), true);
  } else if (pends && isRead) {
    // The other side's bytes go into the empty queue, and the read takes its share.
    const uint32_t in = std::min<uint32_t>(otherSize, kCapacity);
    expect(moved == in, "the other side wrote " + std::to_string(moved) + " bytes");
    device.queue.insert(device.queue.end(), otherBytes.begin(), otherBytes.begin() + in);
    const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(device.queue.size()));
    wantRead.assign(device.queue.begin(), device.queue.begin() + n);
    device.queue.erase(device.queue.begin(), device.queue.begin() + n);
    wantReturned = n;
    want = from(kIoPending, line);
  } else if (pends) {
    // The other side takes bytes from the full queue, and the write fills the room it made.
    const uint32_t out = std::min<uint32_t>(otherSize, static_cast<uint32_t>(device.queue.size()));
    expect(moved == out, "the other side read " + std::to_string(moved) + " bytes");
    expect(std::equal(device.queue.begin(), device.queue.begin() + out, otherRead.begin()), "the other side read other bytes");
    device.queue.erase(device.queue.begin(), device.queue.begin() + out);
    const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(kCapacity - device.queue.size()));
    device.queue.insert(device.queue.end(), bytes.begin(), bytes.begin() + n);
    wantReturned = n;
    want = from(kIoPending, line);
  }
  calls.finish();
  noteReleases(recorded);
  check(status, want, isRead ? "read" : "write");
  expect(returned == wantReturned, "returned " + std::to_string(returned) + ", expected " + std::to_string(wantReturned));
  if (isRead) {
    expect(std::equal(wantRead.begin(), wantRead.end(), buffer.begin()), "read other bytes than the queue held");
    for (std::size_t i = wantRead.size(); i < buffer.size(); ++i) expect(buffer[i] == 0xCC, "read wrote past its bytes");
  }
  settle(step_);
}

void Session::begin() {
  const std::size_t index = in_.ConsumeIntegralInRange<std::size_t>(0, calls_.size() - 1);
  Call& call = calls_[index];
  if (call.running) return end(index);
  const std::size_t s = in_.ConsumeIntegralInRange<std::size_t>(0, slots_.size() - 1);
  Slot& slot = slots_[s];
  const bool failed = in_.ConsumeIntegralInRange<int>(0, 11) == 0;
  const uint32_t value32 = in_.PickValueInArray({7u, 0u, 0x12345678u, simwin::asyncCall::kRefuse, simwin::asyncCall::kStopRefused,
                                                 simwin::asyncCall::kStopRefused, simwin::asyncCall::kStubborn});
  const uint16_t value16 = in_.ConsumeIntegral<uint16_t>();
  const uint8_t value8 = in_.ConsumeIntegral<uint8_t>();
  step_ = "begin " + std::to_string(index) + " on " + std::to_string(s);
  Schedule faults;
  bool early = false;
  if (in_.ConsumeIntegralInRange<int>(0, 2) == 0) {
    const Win32 fn = in_.PickValueInArray({Win32::CreateEventA, Win32::GetModuleHandleExA, Win32::beginthreadex, Win32::DeviceIoControl});
    const std::vector<uint32_t>& errors = plausibleErrors(fn);
    faults.arm({fn, fn == Win32::CreateEventA ? in_.ConsumeIntegralInRange<uint32_t>(0, 1) : 0, 1,
                errors[in_.ConsumeIntegralInRange<std::size_t>(0, errors.size() - 1)]});
    early = fn != Win32::DeviceIoControl;
  }
  // A release of a start that failed: the worker, if one ran, has let go of its share before
  // its thread ended, and the calling thread closes everything after its wait for that end.
  if (in_.ConsumeBool()) {
    faults.arm({early && in_.ConsumeBool() ? Win32::FreeLibrary : Win32::CloseHandle, in_.ConsumeIntegralInRange<uint32_t>(0, 2), 1, kInvalidHandle});
  }
  if (releasesRace()) faults.arm({Win32::CloseHandle, 0, 0, 0});
  tap::setSchedule(faults);
  call.record = tAsyncCall();
  const std::size_t assertsBefore = pendingAsserts();
  tStatus status;
  prepare(status, failed);
  tap::takeRecorded();
  const uint64_t handle = slot.proxy->beginAsyncCall(value16, value32, value8, &call.record, status);
  tap::clearSchedule();
  const std::vector<TappedCall> recorded = tap::takeRecorded();
  Calls calls(recorded, mainThread_, step_);
  Schedule model = faults;
  uint32_t error = 0;
  Origin want{-1, 1, false};
  bool starts = false;
  if (!failed) {
    want = Origin{};
    auto releaseBoth = [&](bool second) {
      calls.take(Calls::main, Win32::CloseHandle);
      model.take(Win32::CloseHandle, 0, error);
      if (second) {
        calls.take(Calls::main, Win32::CloseHandle);
        model.take(Win32::CloseHandle, 0, error);
      }
    };
    calls.take(Calls::main, Win32::CreateEventA);
    if (model.take(Win32::CreateEventA, 0, error)) {
      want = from(error, kLineStartEvent);
    } else {
      calls.take(Calls::main, Win32::CreateEventA);
      if (model.take(Win32::CreateEventA, 0, error)) {
        want = from(error, kLineRequestEvent);
        releaseBoth(false);
      } else {
        calls.take(Calls::main, Win32::GetModuleHandleExA);
        if (model.take(Win32::GetModuleHandleExA, 0, error)) {
          want = from(error, kLineModule);
          releaseBoth(true);
        } else {
          calls.take(Calls::main, Win32::beginthreadex);
          if (model.take(Win32::beginthreadex, 0, error)) {
            want = from(error, kLineThread);
            calls.take(Calls::main, Win32::FreeLibrary);
            model.take(Win32::FreeLibrary, 0, error);
            releaseBoth(true);
          } else {
            // The worker's start request.
            calls.take(Calls::worker, Win32::DeviceIoControl);
            uint32_t startError = 0;
            if (model.take(Win32::DeviceIoControl, ZYVELA_IOCTL_ASYNC_START, startError)) {
            } else if (!slot.open) {
              startError = kInvalidHandle;
            } else if (slot.dead) {
              startError = kDeviceRemoved;
            } else if (value32 == simwin::asyncCall::kRefuse) {
              startError = kNotSupported;
            } else {
              starts = true;
            }
            if (!starts) {
              // The worker has ended its request; the call is over before it began.
              want = from(startError, kLineIo);
              calls.take(Calls::main, Win32::CloseHandle);
              model.take(Win32::CloseHandle, 0, error);
              releaseBoth(true);
            }
          }
        }
      }
    }
  }
  calls.finish();
  noteReleases(recorded);
  check(status, want, "beginAsyncCall");
  expect((handle != 0) == starts, starts ? "the call did not start" : "a call started");
  expect(call.record.callHandle == handle, "the record's call handle differs from the one returned");
  if (!starts) expect(call.record.thread == nullptr, "a call that did not start kept its thread");
  if (starts) {
    // The worker goes on into its wait for the start request, saying so (the pending request's
    // assertion) first; only then is its record the pending start's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (pendingAsserts() < assertsBefore + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    expect(pendingAsserts() == assertsBefore + 1, "the worker did not say that its start request waits in the driver");
    call.running = true;
    call.slot = s;
    call.value32 = value32;
    call.workerDone = false;
    call.worker = from(kIoPending, kLineIo);  // its start request waits in the driver
  }
  settle(step_);
}

void Session::end(std::size_t index) {
  Call& call = calls_[index];
  step_ = "end " + std::to_string(index);
  const bool faulty = in_.ConsumeIntegralInRange<int>(0, 2) == 0;
  const uint32_t mask = faulty ? in_.ConsumeIntegral<uint8_t>() : 0;
  if (!call.running) {
    // An idle record: nothing happens.
    tap::takeRecorded();
    slots_[0].proxy->endAsyncCall(&call.record);
    Calls(tap::takeRecorded(), mainThread_, step_).finish();
    return;
  }
  Slot& slot = slots_[call.slot];
  // What endAsyncCall meets, step by step, with the faults of this end (one bit each: the
  // proxy's event for the stop, the stop, the first wait, the cancel, the second wait, the
  // thread's handle).
  const bool stubborn = call.value32 == simwin::asyncCall::kStubborn;
  const bool stopRefused = call.value32 == simwin::asyncCall::kStopRefused || stubborn;
  const bool eventFails = !slot.spare && (mask & 1);
  const bool stopInjected = !eventFails && (mask & 2);
  const bool stopOk = !eventFails && !stopInjected && slot.open && !slot.dead && !call.workerDone && !stopRefused;
  const bool wait1Fails = stopOk && (mask & 4);
  bool ended = stopOk && !wait1Fails;
  bool cancelInjected = false, cancelled = false, wait2Fails = false;
  bool workerEnds = call.workerDone || stopOk;
  if (!ended) {
    cancelInjected = (mask & 8) != 0;
    cancelled = !cancelInjected && !stopOk && slot.open && !slot.dead && !call.workerDone && !stubborn;
    workerEnds = workerEnds || cancelled;
    // A worker that will not end is waited for only as long as it takes the wait to fail.
    wait2Fails = (mask & 16) || !workerEnds;
    ended = !wait2Fails;
  }
  Schedule faults;
  if (eventFails) faults.arm({Win32::CreateEventA, 0, 1, kNotEnoughMemory});
  if (stopInjected) faults.arm({Win32::DeviceIoControl, 0, 1, kGenFailure});
  if (cancelInjected) faults.arm({Win32::CancelIoEx, 0, 1, kInvalidHandle});
  // The timed waits in their order: the first (after a stop that went through), the second.
  const uint32_t failingWaits = (wait1Fails ? 1u : 0u) + (wait2Fails ? 1u : 0u);
  if (failingWaits > 0) faults.arm({Win32::WaitForSingleObject, (stopOk && !wait1Fails) ? 1u : 0u, failingWaits, kInvalidHandle});
  // The thread's handle is the first object endAsyncCall closes.
  if (mask & 32) faults.arm({Win32::CloseHandle, 0, 1, kInvalidHandle});
  if (releasesRace()) faults.arm({Win32::CloseHandle, 0, 0, 0});
  tap::setSchedule(faults);
  tap::takeRecorded();
  slot.proxy->endAsyncCall(&call.record);
  tap::clearSchedule();
  const std::vector<TappedCall> recorded = tap::takeRecorded();
  Calls calls(recorded, mainThread_, step_);
  Schedule model = faults;
  uint32_t error = 0;
  if (!slot.spare) {
    calls.take(Calls::main, Win32::CreateEventA);
    if (!model.take(Win32::CreateEventA, 0, error)) slot.spare = true;
  }
  if (!eventFails) {
    calls.take(Calls::main, Win32::DeviceIoControl);
    model.take(Win32::DeviceIoControl, ZYVELA_IOCTL_ASYNC_STOP, error);
  }
  if (stopOk) {
    calls.take(Calls::main, Win32::WaitForSingleObject);
    model.take(Win32::WaitForSingleObject, 5000, error);
  }
  if (!(stopOk && !wait1Fails)) {
    calls.take(Calls::main, Win32::CancelIoEx);
    model.take(Win32::CancelIoEx, 1, error);
    calls.take(Calls::main, Win32::WaitForSingleObject);
    model.take(Win32::WaitForSingleObject, 5000, error);
  }
  calls.take(Calls::main, Win32::CloseHandle);
  const bool threadKept = model.take(Win32::CloseHandle, 0, error);
  // The last of the call and its worker to let go closes the worker's two events: here when
  // endAsyncCall saw the worker end; when it did not, whichever comes last.
  if (ended) {
    calls.take(Calls::main, Win32::CloseHandle);
    calls.take(Calls::main, Win32::CloseHandle);
  } else {
    calls.takeOptional(Calls::main, Win32::CloseHandle);
    calls.takeOptional(Calls::main, Win32::CloseHandle);
    calls.takeAny(Win32::CloseHandle);
    calls.takeAny(Win32::CloseHandle);
    if (!workerEnds) outlived_.push_back({call.slot, slot.device, threadKept, stubborn});
  }
  // The worker's record: the pending start's warning, unless its request ended otherwise.
  Origin worker = call.worker;
  if (cancelled) worker = taking(worker, from(kOperationAborted, kLineIo));
  const Origin wantRecord = ended ? worker : from(kWaitTimeout, kLineOutlived);
  calls.finish();
  noteReleases(recorded);
  check(call.record.status, wantRecord, "the record after endAsyncCall");
  expect(call.record.callHandle == 0 && call.record.thread == nullptr, "endAsyncCall left the record running");
  call.running = false;
  settle(step_);
}

void Session::request() {
  const std::size_t s = in_.ConsumeIntegralInRange<std::size_t>(0, slots_.size() - 1);
  Slot& slot = slots_[s];
  const int kind = in_.ConsumeIntegralInRange<int>(0, 5);
  const bool failed = in_.ConsumeIntegralInRange<int>(0, 11) == 0;
  const bool warned = !failed && in_.ConsumeIntegralInRange<int>(0, 5) == 0;
  step_ = "request " + std::to_string(kind) + " on " + std::to_string(s);
  Schedule faults;
  if (in_.ConsumeIntegralInRange<int>(0, 4) == 0) {
    faults.arm({Win32::DeviceIoControl, 0, 1, in_.PickValueInArray({kGenFailure, kDeviceRemoved, kBusy})});
  }
  if (releasesRace()) faults.arm({Win32::CloseHandle, 0, 0, 0});
  tap::setSchedule(faults);
  tStatus status;
  prepare(status, failed);
  if (warned) setStatus(status, 7, "fuzz", "fuzz", 2);
  uint32_t value = 0;
  uint32_t size = sizeof value;
  const uint8_t image[4] = {1, 2, 3, 4};
  Origin driver{};  // the driver's answer, recorded with the generated interface's line
  tap::takeRecorded();
  switch (kind) {
    case 0: slot.proxy->getAttribute(simwin::attribute::kVendorId, &value, &size, status); break;
    case 1:
      slot.proxy->getAttribute(0x999, &value, &size, status);
      driver = Origin{simwin::driverStatus::kUnknownAttribute, kLineGet, true};
      break;
    case 2:
      slot.proxy->setAttribute(simwin::attribute::kBeacon, "\x02\0\0", 4, status);
      driver = Origin{simwin::driverStatus::kInvalidValue, kLineSet, true};
      break;
    case 3:
      slot.proxy->loadFirmwareImage(0, 0, image, sizeof image, status);
      driver = Origin{simwin::driverStatus::kInvalidValue, kLineLoad, true};
      break;
    case 4:
      slot.proxy->applyFirmware(5, status);
      driver = Origin{simwin::driverStatus::kInvalidValue, kLineApply, true};
      break;
    default:
      // A request of any code (ioControl) may have staged an image: then the value is refused.
      if (simwin::driver(devices_[slot.device].id).stagedFirmwareSize() == 0) {
        slot.proxy->applyFirmware(0, status);
        driver = Origin{simwin::driverStatus::kNothingStaged, kLineApply, true};
      } else {
        slot.proxy->applyFirmware(5, status);
        driver = Origin{simwin::driverStatus::kInvalidValue, kLineApply, true};
      }
      break;
  }
  tap::clearSchedule();
  const std::vector<TappedCall> recorded = tap::takeRecorded();
  Calls calls(recorded, mainThread_, step_);
  Schedule model = faults;
  uint32_t error = 0;
  Origin want = failed ? Origin{-1, 1, false} : warned ? Origin{7, 2, false} : Origin{};
  if (!failed) {
    Origin reached = driver;
    if (!slot.spare) {
      calls.take(Calls::main, Win32::CreateEventA);
      slot.spare = true;
    }
    calls.take(Calls::main, Win32::DeviceIoControl);
    if (model.take(Win32::DeviceIoControl, 0, error)) reached = from(error, kLineIo);
    else if (!slot.open) reached = from(kInvalidHandle, kLineIo);
    else if (slot.dead) reached = from(kDeviceRemoved, kLineIo);
    want = taking(want, reached);
    if (kind == 0 && reached.code == 0) expect(value == 0x1E7Au && size == 4, "getAttribute read " + std::to_string(value));
  }
  calls.finish();
  noteReleases(recorded);
  check(status, want, "the driver interface's request");
  settle(step_);
}

void Session::unplugOrPlug() {
  const std::size_t d = in_.ConsumeIntegralInRange<std::size_t>(0, devices_.size() - 1);
  step_ = "unplug or plug " + std::to_string(d);
  if (devices_[d].present) {
    unplug(d);
  } else {
    const tap::OwnCalls own;
    simwin::plug(devices_[d].id);
    devices_[d].present = true;
    // The test's own handle went with the device; the other side of a transfer needs a live one.
    CloseHandle(devices_[d].own);
    devices_[d].own = ownHandle(devices_[d].path);
  }
  settle(step_);
}

void Session::run() {
  simwin::clearDebugOutput();
  for (int n = 0; n < 48 && in_.remaining_bytes() > 0; ++n) {
    switch (in_.ConsumeIntegralInRange<int>(0, 11)) {
      case 0:
      case 1: open(); break;
      case 2: close(false); break;
      case 3: close(true); break;
      case 4: ioControl(); break;
      case 5: transfer(true); break;
      case 6: transfer(false); break;
      case 7:
      case 8: begin(); break;
      case 9: end(in_.ConsumeIntegralInRange<std::size_t>(0, calls_.size() - 1)); break;
      case 10: request(); break;
      default: unplugOrPlug(); break;
    }
  }
}

}  // namespace proxy
}  // namespace kestrelFuzz
