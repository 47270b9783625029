// Every Win32 call of every library operation, failed in turn with each error it can return:
// the operation must answer the code that the failure stands for (or succeed where that failure
// is not reported), leave the sessions as they were and leave nothing open.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "tests/library/support/kestrelLibrary.h"
#include "tests/reliability/managerState.h"
#include "tests/reliability/sweepCoverage.h"
#include "tests/reliability/win32Faults.h"
#include "tests/support/simwinFixture.h"

namespace kestrelReliability {
namespace {

using kestrelTest::KestrelLibrary;
namespace attribute = simwin::attribute;
namespace firmware = simwin::firmware;

// Three devices, in enumeration order: behind a root port, then two on the root bus.
constexpr uint16_t kBehindPort = 0x0100;
constexpr uint16_t kOnRootBus = 0x0010;
constexpr uint16_t kLastEnumerated = 0x0019;
const std::vector<uint16_t> kEnumerationOrder = {kBehindPort, kOnRootBus, kLastEnumerated};

simwin::MachineSpec sweepMachine() {
  simwin::MachineSpec machine;
  auto root = machine.rootBridge("ACPI\\PNP0A08\\0", 0);
  machine.kestrel(machine.pciBridge(root, 0x1C, 0, 1), 0, 0);
  machine.kestrel(root, 2, 0);
  machine.kestrel(root, 3, 1);
  return machine;
}

const std::vector<uint8_t>& firmwareImage() {
  static const std::vector<uint8_t> image(4096, 0x5A);
  return image;
}

// What the end of the list reached early (ERROR_NO_MORE_ITEMS) means for the operation.
enum class Walk { none, session, device };

constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kNoMoreItems = 259;

struct Scenario {
  const char* name;
  Walk walk;
  std::function<void(KestrelLibrary&)> prepare;  // runs without faults, not recorded
  std::function<int32_t(KestrelLibrary&)> act;   // the operation under test; its code
  bool unloads = false;                          // the act unloads the library
  bool createsManager = false;                   // the act is the library's first session
  // The act succeeds when made again after its failure (requests and device opens).
  bool retries = false;
  // The state is probed only afterwards: the probe's requests would make the proxy's event,
  // which the act is to make.
  bool firstRequest = false;
};

uint32_t openSession(KestrelLibrary& k) {
  uint32_t session = 0;
  EXPECT_EQ(0, k.openSession(&session));
  return session;
}

void openDevices(KestrelLibrary& k, uint32_t session, const std::vector<uint16_t>& identifiers) {
  for (uint16_t identifier : identifiers) EXPECT_EQ(0, k.openDeviceByDeviceIdentifier(session, identifier));
}

void sessionWithOpenDevice(KestrelLibrary& k) {
  openDevices(k, openSession(k), {kBehindPort, kLastEnumerated});
}

bool isPlatformCode(int32_t code) { return code <= -52000 && code > -53000; }

std::vector<Scenario> scenarios() {
  const std::vector<uint8_t>& image = firmwareImage();
  const uint32_t version = firmware::version(2, 1, 0);
  const uint32_t checksum = firmware::checksum(image.data(), image.size());
  return {
      {"first session on three devices", Walk::session, [](KestrelLibrary&) {},
       [](KestrelLibrary& k) {
         uint32_t session = 0;
         const int32_t code = k.openSession(&session);
         EXPECT_EQ(code == 0 ? 1u : 0u, session);
         return code;
       },
       false, true},
      {"further session", Walk::session, [](KestrelLibrary& k) { openSession(k); },
       [](KestrelLibrary& k) {
         uint32_t session = 0;
         const int32_t code = k.openSession(&session);
         EXPECT_EQ(code == 0 ? 2u : 0u, session);
         return code;
       }},
      {"open device by location", Walk::device, [](KestrelLibrary& k) { openSession(k); },
       [](KestrelLibrary& k) {
         uint16_t identifier = 0;
         const int32_t code = k.openDeviceByPciLocation(1, 0, 3, 1, &identifier);
         EXPECT_EQ(kLastEnumerated, identifier);
         return code;
       },
       false, false, true},
      {"open device by identifier", Walk::device, [](KestrelLibrary& k) { openSession(k); },
       [](KestrelLibrary& k) { return k.openDeviceByDeviceIdentifier(1, kOnRootBus); }, false, false, true},
      {"first request of an opened device (makes its proxy's event)", Walk::none,
       [](KestrelLibrary& k) { openDevices(k, openSession(k), {kBehindPort}); },
       [](KestrelLibrary& k) {
         uint32_t value = 0;
         return k.getAttributeU32(1, kBehindPort, attribute::kVendorId, &value);
       },
       false, false, true, true},
      {"GetAttributeUTF8", Walk::none, sessionWithOpenDevice,
       [](KestrelLibrary& k) {
         char text[64] = {};
         uint64_t size = sizeof text;
         const int32_t code = k.getAttributeUTF8(1, kBehindPort, attribute::kSerialNumber, text, &size);
         // A failed request leaves the size that was sent.
         if (isPlatformCode(code)) {
           EXPECT_EQ(sizeof text, size);
         }
         return code;
       },
       false, false, true},
      {"GetAttributeU32", Walk::none, sessionWithOpenDevice,
       [](KestrelLibrary& k) {
         uint32_t value = 0;
         return k.getAttributeU32(1, kBehindPort, attribute::kVendorId, &value);
       },
       false, false, true},
      {"SetAttributeUTF8", Walk::none, sessionWithOpenDevice,
       [](KestrelLibrary& k) { return k.setAttributeUTF8(1, kBehindPort, attribute::kAlias, "sweep", 5); }, false,
       false, true},
      {"SetAttributeU32", Walk::none, sessionWithOpenDevice,
       [](KestrelLibrary& k) { return k.setAttributeU32(1, kBehindPort, attribute::kBeacon, 1); }, false, false, true},
      {"firmware load", Walk::none, sessionWithOpenDevice,
       [=](KestrelLibrary& k) {
         return k.loadFirmwareImage(1, kBehindPort, version, checksum, firmwareImage().data(), firmwareImage().size());
       },
       false, false, true},
      {"firmware apply", Walk::none,
       [=](KestrelLibrary& k) {
         sessionWithOpenDevice(k);
         EXPECT_EQ(0, k.loadFirmwareImage(1, kBehindPort, version, checksum, firmwareImage().data(),
                                          firmwareImage().size()));
       },
       [](KestrelLibrary& k) { return k.applyFirmware(1, firmware::kApplyVerify, kBehindPort); }, false, false,
       true},
      {"close device", Walk::none, sessionWithOpenDevice,
       [](KestrelLibrary& k) {
         k.closeDevice(1, kBehindPort);
         return 0;
       }},
      {"close session", Walk::none,
       [](KestrelLibrary& k) {
         sessionWithOpenDevice(k);
         openDevices(k, openSession(k), {kOnRootBus});
       },
       [](KestrelLibrary& k) {
         k.closeSession(1);
         return 0;
       }},
      {"unload with open devices", Walk::none,
       [](KestrelLibrary& k) {
         sessionWithOpenDevice(k);
         openDevices(k, openSession(k), {kBehindPort, kOnRootBus});
       },
       [](KestrelLibrary& k) { return k.unload() ? 0 : -1; }, true},
  };
}

struct Fault {
  std::string function;
  unsigned occurrence;  // among the calls of that function, from 0
  uint32_t error;
  std::string nextCall;  // the next call that can fail, in the undisturbed run
};

// What the run with one failing call must end in.
struct Expected {
  int32_t code = 0;
  enum class State { before, after, partialSession } state = State::before;
  std::size_t devicesListed = 0;  // partialSession: devices enumerated before the walk ended
  simwin::OpenCounts leftOpen;    // what a failed release leaves behind
  simwin::OpenCounts created;     // what a failed operation keeps all the same
};

Expected expectedFor(const Scenario& scenario, const Fault& fault) {
  Expected expected;
  // A manager once made stays, also when its first session then fails.
  if (scenario.createsManager && fault.function != "InitializeCriticalSectionEx") expected.created.criticalSections = 1;
  if (isReleaseCall(fault.function)) {
    // Never reported; the object is simply not released.
    expected.state = Expected::State::after;
    expected.leftOpen = leftOpenBy(fault.function, fault.occurrence);
  } else if (fault.function == "GetProcessAffinityMask") {
    // Not reported: the manager's lock then waits without spinning.
    expected.state = Expected::State::after;
  } else if (fault.function == "SetupDiEnumDeviceInterfaces" && fault.error == kNoMoreItems) {
    // Only the end of the list ends the walk quietly; any other failed step is reported below.
    if (scenario.walk == Walk::session) {
      expected.state = Expected::State::partialSession;
      expected.devicesListed = fault.occurrence;
    } else {
      expected.code = -388839;
    }
  } else if (fault.function == "SetupDiGetDeviceInterfaceDetailA" && fault.nextCall != "CreateFileA" &&
             fault.error == kInsufficientBuffer) {
    // The device-record query's normal answer, so the read goes on; injected, it leaves the
    // record empty (Windows and Wine fill it), which the key open that follows refuses.
    expected.code = platformCode(87);
  } else if (fault.function == "RegQueryValueExA" && fault.error == 234) {
    expected.code = -52019;
  } else {
    expected.code = platformCode(fault.error);
  }
  // A request changes no session; its state before is the one after.
  if (scenario.firstRequest && expected.state == Expected::State::before) expected.state = Expected::State::after;
  return expected;
}

struct Coverage {
  std::size_t callSites = 0;
  std::size_t errorCases = 0;
  std::set<std::string> functions;
  SweptOperation operation;  // the one being swept
};

class FaultSweepTest : public simwin::SimwinFixture {
 protected:
  simwin::MachineSpec machine() const override { return sweepMachine(); }

  struct Outcome {
    int32_t code = 0;
    ManagerState state;  // empty when the library was unloaded
    simwin::OpenCounts counts;
    std::vector<std::string> calls;
  };

  // One run of the scenario on a freshly loaded library, with at most one failing call;
  // closes everything afterwards and checks that only what a failed release kept is left.
  Outcome run(const Scenario& scenario, const std::optional<Fault>& fault, const simwin::OpenCounts& leftOpen,
              ManagerState* before = nullptr, simwin::OpenCounts* countsBefore = nullptr) {
    Outcome outcome;
    auto library = std::make_unique<KestrelLibrary>();
    scenario.prepare(*library);
    if (before != nullptr) *before = probeManagerState(*library);
    if (countsBefore != nullptr) *countsBefore = simwin::openCounts();

    if (fault) simwin::injectFailure(fault->function, fault->error, 1, fault->occurrence);
    simwin::startCallRecording();
    outcome.code = scenario.act(*library);
    outcome.calls = simwin::stopCallRecording();
    simwin::clearInjectedFailures();

    if (!scenario.unloads) {
      outcome.state = probeManagerState(*library);
      outcome.counts = simwin::openCounts();
      // The operation itself works again at once.
      if (fault && outcome.code != 0 && scenario.retries) {
        EXPECT_EQ(0, scenario.act(*library)) << "the operation failed again after the injected failure";
      }
      if (fault && outcome.code != 0) {
        // The library still works, and a failed session open used up no handle.
        uint32_t session = 0;
        EXPECT_EQ(0, library->openSession(&session));
        uint32_t smallestFree = 1;
        while (outcome.state.sessions.count(smallestFree) != 0) ++smallestFree;
        EXPECT_EQ(smallestFree, session);
      }
      closeAllSessions(*library);
      // Only the library's two locks may stay until it is unloaded.
      simwin::OpenCounts locksOnly;
      locksOnly.criticalSections = simwin::openCounts().criticalSections;
      EXPECT_LE(locksOnly.criticalSections, 2u);
      EXPECT_EQ(locksOnly + leftOpen, simwin::openCounts()) << "after closing every session";
      EXPECT_TRUE(library->unload());
    } else {
      outcome.counts = simwin::openCounts();
    }
    library.reset();
    EXPECT_EQ(simwin::OpenCounts{} + leftOpen, simwin::openCounts()) << "after unloading the library";
    releaseLeftovers();
    EXPECT_EQ(simwin::OpenCounts{}, simwin::openCounts());
    return outcome;
  }

  void sweep(const Scenario& scenario, Coverage& coverage) {
    simwin::setMachine(sweepMachine());
    ManagerState before;
    simwin::OpenCounts countsBefore;
    const Outcome clean = run(scenario, std::nullopt, {}, scenario.firstRequest ? nullptr : &before, &countsBefore);
    ASSERT_EQ(0, clean.code) << scenario.name << " fails without any fault";

    std::map<std::string, unsigned> seen;
    for (std::size_t k = 0; k < clean.calls.size(); ++k) {
      const std::string& function = clean.calls[k];
      const unsigned occurrence = seen[function]++;
      if (!simwin::canInjectFailure(function)) continue;
      const std::vector<uint32_t>& errors = plausibleErrors(function);
      EXPECT_FALSE(errors.empty()) << scenario.name << " calls " << function << ", which the error table lacks";
      std::string nextCall;
      for (std::size_t n = k + 1; n < clean.calls.size() && nextCall.empty(); ++n)
        if (simwin::canInjectFailure(clean.calls[n])) nextCall = clean.calls[n];

      ++coverage.callSites;
      coverage.functions.insert(function);
      ++coverage.operation.callSites[function];
      coverage.operation.errorCases += errors.size();
      for (uint32_t error : errors) {
        ++coverage.errorCases;
        const Fault fault{function, occurrence, error, nextCall};
        const Expected expected = expectedFor(scenario, fault);
        SCOPED_TRACE(::testing::Message() << scenario.name << ": call " << k << " (" << function << " #"
                                          << occurrence << ") fails with " << error);
        ManagerState stateBefore;
        simwin::OpenCounts countsBeforeFault;
        const Outcome outcome = run(scenario, fault, expected.leftOpen, scenario.firstRequest ? nullptr : &stateBefore,
                                    &countsBeforeFault);

        unsigned reached = 0;
        for (const std::string& call : outcome.calls) reached += call == function ? 1 : 0;
        EXPECT_GT(reached, occurrence) << "the failing call was not made";
        EXPECT_EQ(expected.code, outcome.code);
        if (scenario.unloads) {
          EXPECT_EQ(clean.counts + expected.leftOpen, outcome.counts);
          continue;
        }
        switch (expected.state) {
          case Expected::State::before:
            EXPECT_EQ(stateBefore, outcome.state);
            EXPECT_EQ(countsBeforeFault + expected.created + expected.leftOpen, outcome.counts);
            break;
          case Expected::State::after:
            EXPECT_EQ(clean.state, outcome.state);
            EXPECT_EQ(clean.counts + expected.leftOpen, outcome.counts);
            break;
          case Expected::State::partialSession: {
            ManagerState partial = clean.state;
            std::vector<DeviceState> listed;
            for (std::size_t i = 0; i < expected.devicesListed; ++i) listed.push_back({kEnumerationOrder[i], false});
            std::sort(listed.begin(), listed.end(),
                      [](const DeviceState& a, const DeviceState& b) { return a.identifier < b.identifier; });
            partial.sessions.rbegin()->second = listed;
            EXPECT_EQ(partial, outcome.state);
            EXPECT_EQ(clean.counts, outcome.counts);
            break;
          }
        }
      }
    }
  }
};

TEST_F(FaultSweepTest, EveryFailingCallOfEveryOperation) {
  Coverage coverage;
  for (const Scenario& scenario : scenarios()) {
    const std::size_t sitesBefore = coverage.callSites;
    const std::size_t casesBefore = coverage.errorCases;
    coverage.operation = SweptOperation{scenario.name, {}, 0};
    sweep(scenario, coverage);
    recordSweptOperation("exports", coverage.operation);
    std::cout << "[ sweep    ] " << scenario.name << ": " << coverage.callSites - sitesBefore << " call sites, "
              << coverage.errorCases - casesBefore << " error cases\n";
  }
  std::cout << "[ sweep    ] total: " << coverage.callSites << " call sites, " << coverage.errorCases
            << " error cases over " << coverage.functions.size() << " Win32 functions:";
  for (const std::string& function : coverage.functions) std::cout << " " << function;
  std::cout << "\n";
  EXPECT_GT(coverage.callSites, 0u);
  if (!HasFailure()) markSweepComplete("exports");
}

}  // namespace
}  // namespace kestrelReliability
