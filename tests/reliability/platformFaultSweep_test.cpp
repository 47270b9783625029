// The fault sweep of the platform layer's own operations that the exports do not reach or reach
// only in one way: the device interface proxy's open, requests (its event made at the first,
// a temporary one while another request holds it), reads and writes, the asynchronous call's
// start and end with its worker, and the lock's construction and contended entry. Each Win32
// call of an operation is failed in turn with each error it can return: the operation must
// record the code that the failure stands for at its line (or succeed where the failure is not
// reported), leave open only what a failed release keeps, and the same operation must work
// again right after.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codegen/tInterfaceProxy_KestrelInterface.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "tests/reliability/sweepCoverage.h"
#include "tests/reliability/win32Faults.h"
#include "tests/support/simwinFixture.h"
#include "zyvela/protons/driver/windowsU/tAsyncCall.h"
#include "zyvela/quarks/synchronization/tCriticalSection.h"

namespace kestrelReliability {
namespace {

using nKestrel_19_5::tInterfaceProxy_KestrelInterface;
using nKestrel_19_5::nZYVELA000::tAsyncCall;
using nKestrel_19_5::nZYVELA000::tCriticalSection;
using nKestrel_19_5::nZYVELA000::tCriticalSectionGuard;
using nKestrel_19_5::nZYVELA000::tStatus;

constexpr const char* kProxySource = "zyvela/protons/driver/windowsU/tDeviceInterfaceProxy.cpp";
constexpr const char* kLockSource = "zyvela/quarks/synchronization/tCriticalSection.cpp";

// Where an operation's failure was recorded: its code and, for the proxy's, the line.
struct Origin {
  int32_t code = 0;
  uint32_t line = 0;
  std::string file;
  bool operator==(const Origin& o) const { return code == o.code && line == o.line && file == o.file; }
};

std::ostream& operator<<(std::ostream& out, const Origin& o) {
  return out << o.code << " at " << (o.file.empty() ? "-" : o.file) << ":" << o.line;
}

Origin originOf(const tStatus& status) { return {status.code, status.line, status.file}; }

template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What one run works on: a device whose driver takes reads and writes, a proxy on it, an
// asynchronous call's record, a lock, and a helper thread.
struct Bench {
  std::string device;
  std::string path;
  std::unique_ptr<tInterfaceProxy_KestrelInterface> proxy = std::make_unique<tInterfaceProxy_KestrelInterface>();
  tAsyncCall call;
  std::unique_ptr<tCriticalSection> lock;
  std::thread helper;
  std::vector<int> order;  // who entered the lock, in turn (written under it)
  uint32_t queued = 0;     // bytes left in the driver's queue by the act

  Origin open() {
    tStatus status;
    proxy->open(path.c_str(), status);
    return originOf(status);
  }
  Origin request() {
    tStatus status;
    uint32_t value = 0;
    uint32_t size = sizeof value;
    proxy->getAttribute(simwin::attribute::kVendorId, &value, &size, status);
    return originOf(status);
  }
  // A thread whose read waits in the driver, holding the proxy's event, until bytes come.
  void startPendingRead() {
    const std::size_t pending = simwin::driver(device).pendingCount();
    helper = std::thread([this] {
      char byte = 0;
      tStatus status;
      proxy->read(&byte, 1, status);
    });
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return simwin::driver(device).pendingCount() > pending; }));
  }
  void endPendingRead() {
    tStatus status;
    EXPECT_EQ(1u, proxy->write("x", 1, status));
    helper.join();
  }
  Origin begin(uint32_t value32 = 7) {
    tStatus status;
    const uint64_t handle = proxy->beginAsyncCall(1, value32, 0, &call, status);
    if (handle == 0 && status.code == 0) return {-1, 0, "no call and no failure"};
    return originOf(status);
  }
  // Takes back what the act left in the driver's queue.
  void drain() {
    char bytes[16];
    tStatus status;
    if (queued > 0) {
      EXPECT_EQ(queued, proxy->read(bytes, queued, status));
    }
    queued = 0;
  }
  // The record after the end: the start request's warning that it went pending and then ended,
  // also when it ended before its worker saw it pending (a success without the warning).
  Origin end() {
    proxy->endAsyncCall(&call);
    if (call.status.code == 0) return {52011, 110, kProxySource};
    return originOf(call.status);
  }
  // Two threads come for the lock that this one holds: the first waits in the section, the
  // second in line behind it; then this one leaves and both get it in turn.
  void contend() {
    std::thread first([this] {
      tCriticalSectionGuard guard(*lock);
      order.push_back(1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread second([this] {
      tCriticalSectionGuard guard(*lock);
      order.push_back(2);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock->leave();
    first.join();
    second.join();
  }
};

// What a run with one failing call must end in.
struct Expected {
  Origin origin;
  simwin::OpenCounts leftOpen;  // what a failed release keeps
};

struct PlatformFault {
  std::string function;
  unsigned occurrence;
  uint32_t error;
};

struct PlatformScenario {
  const char* name;
  std::function<void(Bench&)> prepare;  // not recorded
  std::function<Origin(Bench&)> act;    // recorded
  std::function<void(Bench&)> finish;   // not recorded: ends what prepare and act began
  Origin clean;                         // what the act records when nothing fails
  std::function<Expected(const PlatformFault&)> expected;
  std::set<std::string> firstCallOnly = {};  // failed at the first call only: later ones come as threads run
};

Origin fromProxy(int32_t code, uint32_t line) { return {code, line, kProxySource}; }
Origin none() { return {}; }

// The proxy's failures: the code of the error at the line of the step; a failed release is not
// reported and keeps what it held.
std::function<Expected(const PlatformFault&)> proxyFailures(std::map<std::string, std::vector<uint32_t>> lines,
                                                             Origin whenReleaseFails,
                                                             std::vector<simwin::OpenCounts> released = {}) {
  return [=](const PlatformFault& fault) {
    Expected e;
    if (isReleaseCall(fault.function)) {
      e.origin = whenReleaseFails;
      if (fault.occurrence < released.size()) e.leftOpen = released[fault.occurrence];
      return e;
    }
    const std::vector<uint32_t>& at = lines.at(fault.function);
    e.origin = fromProxy(platformCode(fault.error), at[std::min<std::size_t>(fault.occurrence, at.size() - 1)]);
    return e;
  };
}

simwin::OpenCounts oneEvent() {
  simwin::OpenCounts c;
  c.events = 1;
  return c;
}
simwin::OpenCounts oneThread() {
  simwin::OpenCounts c;
  c.threads = 1;
  return c;
}

std::vector<PlatformScenario> platformScenarios() {
  auto nothing = [](Bench&) {};
  auto opened = [](Bench& b) { ASSERT_EQ(0, b.open().code); };
  // Opened, with the proxy's event made by a first request.
  auto used = [](Bench& b) {
    ASSERT_EQ(0, b.open().code);
    ASSERT_EQ(0, b.request().code);
  };
  return {
      {"device open", nothing, [](Bench& b) { return b.open(); }, nothing, none(),
       proxyFailures({{"CreateFileA", {43}}}, none())},
      {"first request (makes the proxy's event)", opened, [](Bench& b) { return b.request(); }, nothing, none(),
       proxyFailures({{"CreateEventA", {107}}, {"DeviceIoControl", {110}}}, none())},
      {"request while another request of the proxy holds its event (a temporary event)",
       [](Bench& b) {
         ASSERT_EQ(0, b.open().code);
         ASSERT_EQ(0, b.request().code);
         b.startPendingRead();
       },
       [](Bench& b) { return b.request(); }, [](Bench& b) { b.endPendingRead(); }, none(),
       proxyFailures({{"CreateEventA", {107}}, {"DeviceIoControl", {110}}}, none(), {oneEvent()})},
      {"write", used,
       [](Bench& b) {
         tStatus status;
         b.queued = b.proxy->write("ab", 2, status);
         return originOf(status);
       },
       [](Bench& b) { b.drain(); }, none(), proxyFailures({{"WriteFile", {169}}}, none())},
      {"read of bytes that wait in the driver",
       [](Bench& b) {
         ASSERT_EQ(0, b.open().code);
         tStatus status;
         ASSERT_EQ(2u, b.proxy->write("ab", 2, status));
         b.queued = 2;
       },
       [](Bench& b) {
         char bytes[2];
         tStatus status;
         b.queued -= b.proxy->read(bytes, 2, status);
         return originOf(status);
       },
       [](Bench& b) { b.drain(); }, none(), proxyFailures({{"ReadFile", {138}}}, none())},
      {"asynchronous call's start (events, module reference, worker and its start request)", used,
       [](Bench& b) { return b.begin(); },
       [](Bench& b) {
         if (b.call.callHandle != 0) b.end();
       },
       none(),
       proxyFailures({{"CreateEventA", {205, 206}},
                      {"GetModuleHandleExA", {207}},
                      {"_beginthreadex", {212}},
                      {"DeviceIoControl", {110}}},
                     none())},
      {"asynchronous call's end (stop request, cancel, worker's exit)",
       [](Bench& b) {
         ASSERT_EQ(0, b.open().code);
         ASSERT_EQ(0, b.begin().code);
       },
       [](Bench& b) { return b.end(); }, nothing, fromProxy(52011, 110),
       [](const PlatformFault& fault) {
         Expected e;
         if (fault.function == "DeviceIoControl" || fault.function == "CreateEventA") {
           // The stop (or its event) failed: the start request is cancelled instead and ends so.
           e.origin = fromProxy(-52003, 110);
         } else if (isReleaseCall(fault.function)) {
           e.origin = fromProxy(52011, 110);
           // endAsyncCall closes the thread, then the last owner of the worker's state (always
           // the ending thread, which waited for the worker) its two events.
           if (fault.function == "CloseHandle") e.leftOpen = fault.occurrence == 0 ? oneThread() : oneEvent();
         } else {
           ADD_FAILURE() << "no expectation for " << fault.function;
         }
         return e;
       }},
      {"asynchronous call's end when the driver refuses the stop (the cancel ends it)",
       [](Bench& b) {
         ASSERT_EQ(0, b.open().code);
         ASSERT_EQ(0, b.request().code);
         ASSERT_EQ(0, b.begin(simwin::asyncCall::kStopRefused).code);
       },
       [](Bench& b) { return b.end(); },
       // A worker still in the driver after the wait ends when the proxy's file is closed.
       [](Bench& b) { b.proxy->close(); }, fromProxy(-52003, 110),
       [](const PlatformFault& fault) {
         Expected e;
         if (fault.function == "CancelIoEx") {
           // Not cancelled: after the wait the call is left to its worker, which says so.
           e.origin = fromProxy(-52007, 240);
         } else if (fault.function == "DeviceIoControl") {
           e.origin = fromProxy(-52003, 110);
         } else if (isReleaseCall(fault.function)) {
           e.origin = fromProxy(-52003, 110);
           if (fault.function == "CloseHandle") e.leftOpen = fault.occurrence == 0 ? oneThread() : oneEvent();
         } else {
           ADD_FAILURE() << "no expectation for " << fault.function;
         }
         return e;
       }},
      {"lock's construction",
       nothing,
       [](Bench& b) {
         tStatus status;
         b.lock = std::make_unique<tCriticalSection>(status);
         return Origin{status.code, 0, status.code == 0 ? "" : status.file};
       },
       nothing, none(),
       [](const PlatformFault& fault) {
         Expected e;
         // A processor count that cannot be read only means the lock does not spin.
         if (fault.function == "InitializeCriticalSectionEx") e.origin = {-52000, 0, kLockSource};
         return e;
       }},
      {"lock's contended entry (a thread waiting in the section, one in line)",
       [](Bench& b) {
         tStatus status;
         b.lock = std::make_unique<tCriticalSection>(status);
         b.lock->enter();
       },
       [](Bench& b) {
         b.contend();
         return b.order == std::vector<int>{1, 2} ? none() : Origin{-1, 0, "served out of turn"};
       },
       nothing, none(), [](const PlatformFault&) { return Expected{}; }, {"WaitOnAddress"}},
  };
}

class PlatformFaultSweepTest : public simwin::SimwinFixture {
 protected:
  simwin::MachineSpec machine() const override {
    return simwin::parseMachineJson(R"({
      "devices": [{"type": "rootBridge", "instanceId": "ACPI\\PNP0A08\\0", "bus": 0, "children": [
        {"type": "kestrel", "device": 2, "function": 0, "readWrite": true}]}]})");
  }

  struct Outcome {
    Origin origin;
    std::vector<std::string> calls;
  };

  // One run on a new proxy, lock and call record, with at most one failing call; then the act
  // again, which must succeed, and nothing left but what a failed release kept.
  Outcome run(const PlatformScenario& scenario, const std::optional<PlatformFault>& fault,
              const simwin::OpenCounts& leftOpen, const simwin::OpenCounts* cleanCounts,
              simwin::OpenCounts* countsAfter) {
    Outcome outcome;
    Bench bench;
    bench.device = simwin::kestrelDevices().at(0);
    bench.path = simwin::interfacePath(bench.device);
    scenario.prepare(bench);
    const simwin::OpenCounts countsBefore = simwin::openCounts();
    if (fault) simwin::injectFailure(fault->function, fault->error, 1, fault->occurrence);
    simwin::startCallRecording();
    outcome.origin = scenario.act(bench);
    outcome.calls = simwin::stopCallRecording();
    simwin::clearInjectedFailures();
    scenario.finish(bench);
    if (countsAfter != nullptr) *countsAfter = simwin::openCounts();
    if (cleanCounts != nullptr) {
      // No more open than before the operation or after it succeeded (it makes some objects and
      // ends others), with what a failed release kept. A worker left to finish on its own may
      // take a moment to let go of its objects.
      auto within = [&](const simwin::OpenCounts& now) {
        const simwin::OpenCounts& b = countsBefore;
        const simwin::OpenCounts& a = *cleanCounts;
        const simwin::OpenCounts& k = leftOpen;
        return now.files <= std::max(b.files, a.files) + k.files &&
               now.events <= std::max(b.events, a.events) + k.events &&
               now.threads <= std::max(b.threads, a.threads) + k.threads &&
               now.criticalSections <= std::max(b.criticalSections, a.criticalSections) &&
               now.pendingRequests <= std::max(b.pendingRequests, a.pendingRequests);
      };
      EXPECT_TRUE(kestrelReliability::within(std::chrono::seconds(10), [&] { return within(simwin::openCounts()); }))
          << "open after the operation: " << simwin::openCounts() << "; before it: " << countsBefore
          << "; after it succeeds: " << *cleanCounts << "; kept by a failed release: " << leftOpen;
    }
    if (fault) {
      // The same operation works again at once.
      Bench again;
      again.device = bench.device;
      again.path = bench.path;
      scenario.prepare(again);
      EXPECT_EQ(scenario.clean, scenario.act(again)) << "the operation fails again after the injected failure";
      scenario.finish(again);
    }
    bench.proxy.reset();
    bench.lock.reset();
    // A worker left to finish on its own ends with the proxy's file.
    EXPECT_TRUE(kestrelReliability::within(std::chrono::seconds(10),
                                           [&] { return simwin::openCounts() == simwin::OpenCounts{} + leftOpen; }))
        << "after closing the proxy: " << simwin::openCounts() << "; kept by a failed release: " << leftOpen;
    releaseLeftovers();
    EXPECT_TRUE(within(std::chrono::seconds(10), [] { return simwin::openCounts() == simwin::OpenCounts{}; }))
        << simwin::openCounts();
    return outcome;
  }
};

TEST_F(PlatformFaultSweepTest, EveryFailingCallOfEveryOperation) {
  std::size_t sites = 0, cases = 0;
  for (const PlatformScenario& scenario : platformScenarios()) {
    SCOPED_TRACE(scenario.name);
    simwin::OpenCounts cleanCounts;
    const Outcome clean = run(scenario, std::nullopt, {}, nullptr, &cleanCounts);
    ASSERT_EQ(scenario.clean, clean.origin) << scenario.name << " without any fault";

    SweptOperation swept{scenario.name, {}, 0};
    std::map<std::string, unsigned> seen;
    for (const std::string& function : clean.calls) {
      const unsigned occurrence = seen[function]++;
      if (!simwin::canInjectFailure(function)) continue;
      if (occurrence > 0 && scenario.firstCallOnly.count(function)) continue;
      const std::vector<uint32_t>& errors = plausibleErrors(function);
      if (errors.empty()) continue;  // not swept: listed with its reason (sweepCoverage.cpp)
      ++swept.callSites[function];
      for (uint32_t error : errors) {
        ++swept.errorCases;
        const PlatformFault fault{function, occurrence, error};
        SCOPED_TRACE(::testing::Message() << function << " #" << occurrence << " fails with " << error);
        const Expected expected = scenario.expected(fault);
        const Outcome outcome = run(scenario, fault, expected.leftOpen, &cleanCounts, nullptr);
        unsigned reached = 0;
        for (const std::string& call : outcome.calls) reached += call == function ? 1 : 0;
        EXPECT_GT(reached, occurrence) << "the failing call was not made";
        EXPECT_EQ(expected.origin, outcome.origin);
      }
    }
    std::size_t n = 0;
    for (const auto& site : swept.callSites) n += site.second;
    sites += n;
    cases += swept.errorCases;
    std::cout << "[ sweep    ] " << scenario.name << ": " << n << " call sites, " << swept.errorCases
              << " error cases\n";
    recordSweptOperation("platform", swept);
  }
  std::cout << "[ sweep    ] platform total: " << sites << " call sites, " << cases << " error cases\n";
  if (!HasFailure()) markSweepComplete("platform");
}

}  // namespace
}  // namespace kestrelReliability
