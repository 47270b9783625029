// An allocation that fails inside an exported call: the call answers -388832, keeps nothing
// (no session, device or handle more than before; a manager once made stays, as its first
// session may fail after it), and the same call works next time. Every allocation the library
// itself makes in the call is failed in turn.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "tests/library/support/failingAllocator.h"
#include "tests/library/support/kestrelLibrary.h"
#include "tests/library/support/libraryTest.h"

namespace kestrelTest {
namespace {

constexpr int32_t kInternalError = -388832;
constexpr int32_t kDeviceNotOpen = -388841;

// Sessions 1..4 and their devices, each open or not, as the exports show them.
using ManagerView = std::map<uint32_t, std::map<uint16_t, bool>>;

ManagerView look(KestrelLibrary& k) {
  ManagerView view;
  for (uint32_t session = 1; session <= 4; ++session) {
    uint16_t identifiers[8] = {};
    uint32_t count = 8;
    if (k.getDevices(session, identifiers, &count) != 0) continue;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t value = 0;
      view[session][identifiers[i]] = k.getAttributeU32(session, identifiers[i], simwin::attribute::kVendorId, &value) !=
                                      kDeviceNotOpen;
    }
  }
  return view;
}

struct AllocatingCall {
  const char* name;
  std::function<void(KestrelLibrary&)> prepare;
  std::function<int32_t(KestrelLibrary&)> act;
  bool firstSession;
};

void session(KestrelLibrary& k) {
  uint32_t s = 0;
  EXPECT_EQ(0, k.openSession(&s));
}

std::vector<AllocatingCall> calls() {
  return {
      {"first OpenSession", [](KestrelLibrary&) {},
       [](KestrelLibrary& k) {
         uint32_t s = 0;
         return k.openSession(&s);
       },
       true},
      {"further OpenSession", session,
       [](KestrelLibrary& k) {
         uint32_t s = 0;
         return k.openSession(&s);
       },
       false},
      {"OpenDeviceByDeviceIdentifier", session, [](KestrelLibrary& k) { return k.openDeviceByDeviceIdentifier(1, 0x0108); },
       false},
      {"OpenDeviceByPciLocation", session,
       [](KestrelLibrary& k) {
         uint16_t identifier = 0;
         return k.openDeviceByPciLocation(1, 1, 1, 0, &identifier);
       },
       false},
  };
}

class AllocationFailureTest : public simwin::SimwinFixture {
 protected:
  simwin::MachineSpec machine() const override {
    simwin::MachineSpec m;
    auto root = m.rootBridge("ACPI\\PNP0A08\\0", 1);
    m.kestrel(root, 0, 0);  // 0x0100
    m.kestrel(root, 1, 0);  // 0x0108
    return m;
  }

  // One run of the call on a fresh library; the allocation after `skip` fails (none if skip is
  // past the last). Returns how many allocations the library made in the call.
  unsigned run(const AllocatingCall& call, unsigned skip) {
    auto k = std::make_unique<KestrelLibrary>();
    call.prepare(*k);
    const ManagerView before = look(*k);
    const simwin::OpenCounts countsBefore = simwin::openCounts();

    armAllocationFailure(reinterpret_cast<const void*>(k->openSession), skip);
    const int32_t code = call.act(*k);
    const AllocationReport report = disarmAllocationFailure();

    if (report.failed) {
      SCOPED_TRACE(::testing::Message() << call.name << ": allocation " << skip << " of the library fails");
      EXPECT_EQ(kInternalError, code);
      EXPECT_EQ(before, look(*k)) << "the failed call kept something";
      simwin::OpenCounts expected = countsBefore;
      simwin::OpenCounts after = simwin::openCounts();
      // The manager (and its lock) may have been made before the session failed; it stays.
      if (call.firstSession && after.criticalSections == expected.criticalSections + 1) ++expected.criticalSections;
      EXPECT_EQ(expected, after);
      EXPECT_EQ(0, call.act(*k)) << "the same call, without the failure";
    } else {
      EXPECT_EQ(0, code) << call.name;
    }
    for (uint32_t s = 1; s <= 4; ++s) k->closeSession(s);
    EXPECT_TRUE(k->unload());
    k.reset();
    EXPECT_EQ(simwin::OpenCounts(), simwin::openCounts());
    return report.seen;
  }
};

TEST_F(AllocationFailureTest, EachAllocationOfEachAllocatingCall) {
  for (const AllocatingCall& call : calls()) {
    const unsigned allocations = run(call, ~0u);
    EXPECT_GT(allocations, 0u) << call.name << " makes no allocation of its own";
    std::cout << "[ alloc    ] " << call.name << ": " << allocations << " allocations, each failed in turn\n";
    for (unsigned skip = 0; skip < allocations; ++skip) run(call, skip);
  }
}

}  // namespace
}  // namespace kestrelTest
