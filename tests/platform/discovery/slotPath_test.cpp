// The computed "pciSlotPath": its text from the device tree, the required-size protocol, the
// cache of one position, and what a failing or Wine-like tree walk gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/platform/discovery/discoveryTest.h"
#include "zyvela/protons/containers/containerStorage.h"

namespace discovery_test {
namespace {

using nKestrel_19_5::nZYVELA000::failContainerAllocations;
using Builder = std::function<void(simwin::MachineSpec&)>;

// Serves two purposes: the tests compare status.file with it, and sourceAround opens it below the
// repository root to fetch the recorded line. It therefore has to stay a path relative to that
// root.
constexpr const char* kSlotPathFile = "zyvela/protons/enumeration/windows/winPCISlotPath.cpp";

// Root port 0x1C.0 of the first root bridge, the device at 0.0 behind it.
void behindRootPort(simwin::MachineSpec& m) {
  // Each PCI device on the way becomes one hexadecimal byte, device number times eight plus
  // function. The port at 0x1C.0 gives 0x1C * 8 + 0 = 0xE0 and the kestrel at 0.0 gives 00, so the
  // whole text is "0000:00:E0:00".
  auto port = m.pciBridge(m.rootBridge("ACPI\\PNP0A08\\0", 0), 0x1C, 0, 1);
  m.kestrel(port, 0, 0);
}

// Children of one ACPI parent: a PNP0A08 root bridge, another ACPI device, the PNP0A03 root
// bridge asked about, and a root bridge after it that must not count.
void secondRootBridge(simwin::MachineSpec& m) {
  auto acpi = m.other("ACPI_HAL\\PNP0C08\\0");
  m.rootBridge("ACPI\\PNP0A08\\0", 0, acpi);
  m.other("ACPI\\PNP0C0C\\0", acpi);
  // One PNP0A08 bridge comes before this one and the PNP0C0C device does not count, so the ordinal
  // is 1. With the kestrel at 2.1, which is 2 * 8 + 1 = 0x11, the text becomes "0000:01:11".
  auto root = m.rootBridge("ACPI\\PNP0A03\\1", 0x40, acpi);
  m.rootBridge("ACPI\\PNP0A08\\2", 0x80, acpi);
  m.kestrel(root, 2, 1);
}

// Two root bridges before the one asked about, one of them spelled in lower case.
void thirdRootBridge(simwin::MachineSpec& m) {
  auto acpi = m.other("ACPI_HAL\\PNP0C08\\0");
  // Counts only if device ids are compared without regard to case. Together with the PNP0A08
  // bridge it makes the ordinal of the last bridge 2; a case-sensitive match would give
  // "0000:01:08" instead of "0000:02:08".
  m.rootBridge("acpi\\pnp0a03\\5", 0, acpi);
  m.rootBridge("ACPI\\PNP0A08\\0", 0x20, acpi);
  auto root = m.rootBridge("ACPI\\PNP0A03\\1", 0x40, acpi);
  m.kestrel(root, 1, 0);
}

struct PathCase {
  const char* name;
  Builder build;
  // Text without its terminator; the test adds one to its length to get the required size.
  const char* expected;
};

class SlotPathText : public DiscoveryTest, public testing::WithParamInterface<PathCase> {};

TEST_P(SlotPathText, NamesTheRootOrdinalAndEveryDeviceOnTheWay) {
  simwin::MachineSpec m;
  GetParam().build(m);
  simwin::setMachine(m);
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  ASSERT_TRUE(cursor.isValid());
  const Read read = readSlotPath(cursor);
  ASSERT_EQ(read.code, 0) << read.status.file << ":" << read.status.line;
  EXPECT_EQ(read.bytes, GetParam().expected);
  // The required size includes the terminating NUL: 14 for "0000:00:E0:00" and 11 for
  // "0000:00:FF".
  EXPECT_EQ(read.required, std::string(GetParam().expected).size() + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, SlotPathText,
    testing::Values(
        PathCase{"BehindRootPort", behindRootPort, "0000:00:E0:00"},
        PathCase{"LastFunctionOnRootBus",
                 [](simwin::MachineSpec& m) { m.kestrel(m.rootBridge("ACPI\\PNP0A08\\0", 0), 31, 7); }, "0000:00:FF"},
        PathCase{"SecondRootBridge", secondRootBridge, "0000:01:11"},
        PathCase{"LowerCaseSiblingCounts", thirdRootBridge, "0000:02:08"},
        PathCase{"NonAcpiRootIsZero",
                 [](simwin::MachineSpec& m) {
                   auto acpi = m.other("ACPI_HAL\\PNP0C08\\0");
                   m.rootBridge("ACPI\\PNP0A08\\0", 0, acpi);
                   // This root bridge has an id outside ACPI, so its ordinal stays 00 although an
                   // ACPI root bridge precedes it; counting that sibling would give 01. Device 3,
                   // function 2 is 3 * 8 + 2 = 0x1A.
                   m.kestrel(m.rootBridge("ROOT\\PCIHOST\\0000", 0x20, acpi), 3, 2);
                 },
                 "0000:00:1A"},
        PathCase{"ThroughASwitch",
                 [](simwin::MachineSpec& m) {
                   // The bytes follow the path from the root down: 0x1C.4 gives E4, 0.0 gives 00,
                   // 2.0 gives 10 and the kestrel at 0.1 gives 01. The last argument of pciBridge
                   // does not show up in the text.
                   auto port = m.pciBridge(m.rootBridge("ACPI\\PNP0A08\\0", 0), 0x1C, 4, 1);
                   auto up = m.pciBridge(port, 0, 0, 2);
                   m.kestrel(m.pciBridge(up, 2, 0, 3), 0, 1);
                 },
                 "0000:00:E4:00:10:01"}),
    [](const testing::TestParamInfo<PathCase>& info) { return info.param.name; });

struct SizeCase {
  const char* name;
  // Bytes offered to getProperty. The null buffer goes with size 0, which is how a caller asks for
  // the size alone.
  uint64_t size;
  bool nullBuffer;
  int32_t code;
};

class SlotPathSize : public DiscoveryTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(SlotPathSize, AnswersTheRequiredSizeAtTheExactBoundary) {
  simwin::MachineSpec m;
  behindRootPort(m);
  simwin::setMachine(m);
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  const Read read = readProperty(cursor, "BusProperties", "pciSlotPath", GetParam().size, GetParam().nullBuffer);
  EXPECT_EQ(read.code, GetParam().code);
  // The size is stored on success and on a short or null buffer alike, so a caller can ask first,
  // allocate 14 bytes and read again.
  EXPECT_EQ(read.required, 14u);
  if (GetParam().code == 0) {
    // The explicit length keeps the NUL inside the compared string. Bytes behind it must still
    // hold the filler from readProperty, six of them for size 20. The subtraction is unsigned and
    // would wrap for 13, but that case takes the other branch.
    EXPECT_EQ(read.bytes, std::string("0000:00:E0:00\0", 14) + std::string(GetParam().size - 14, '\x7E'));
  } else {
    EXPECT_STREQ(read.status.file, kSlotPathFile);
    // sourceAround returns just the recorded line here, and that line must contain the code it
    // records.
    EXPECT_NE(sourceAround(kSlotPathFile, read.status.line).find("-52019"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Buffers, SlotPathSize,
                         testing::Values(SizeCase{"OneShort", 13, false, -52019}, SizeCase{"Exact", 14, false, 0},
                                         SizeCase{"Larger", 20, false, 0}, SizeCase{"NullBuffer", 0, true, -52019}),
                         [](const testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// Without a PCI device there is no text and so no length to report: required keeps kUntouched. A
// caller can tell this from a short buffer, which gives -52019 together with the size.
TEST_F(DiscoveryTest, SlotPathOfANonPciDeviceIsNotFoundWithoutRequiredSize) {
  simwin::MachineSpec m;
  m.kestrelOffBus("ROOT\\KESTREL\\0000", 1, 0, 0);
  simwin::setMachine(m);
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  const Read read = readSlotPath(cursor);
  EXPECT_EQ(read.code, -52006);
  EXPECT_EQ(read.required, kUntouched);
  EXPECT_STREQ(read.status.file, kSlotPathFile);
  EXPECT_STREQ(read.status.component, "kestrel");
}

// One matching call is enough to show that the path was computed and not taken from the cache.
bool walksTheTree(const std::vector<std::string>& calls) {
  const char* walk[] = {"CM_Get_Parent", "CM_Get_Child", "CM_Get_Sibling", "CM_Get_Device_IDA",
                        "SetupDiOpenDeviceInfoA", "SetupDiGetDeviceRegistryPropertyA"};
  return std::any_of(calls.begin(), calls.end(), [&](const std::string& call) {
    return std::find(std::begin(walk), std::end(walk), call) != std::end(walk);
  });
}

TEST_F(DiscoveryTest, SlotPathIsServedFromTheCacheUntilTheCursorMoves) {
  simwin::MachineSpec m;
  behindRootPort(m);
  // Has a path that differs from the first device's, so an answer left over in the cache after
  // next() would be noticed.
  m.kestrel(m.rootBridge("ACPI\\PNP0A03\\1", 0x40), 2, 1);  // under the second root bridge
  simwin::setMachine(m);
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);

  simwin::startCallRecording();
  const Read first = readSlotPath(cursor);
  const std::vector<std::string> firstCalls = simwin::stopCallRecording();
  simwin::startCallRecording();
  const Read second = readSlotPath(cursor);
  const std::vector<std::string> secondCalls = simwin::stopCallRecording();
  EXPECT_EQ(first.bytes, "0000:00:E0:00");
  EXPECT_EQ(second.bytes, first.bytes);
  EXPECT_EQ(second.required, 14u);
  EXPECT_TRUE(walksTheTree(firstCalls));
  // Both reads give the same text, so the absence of tree calls is what tells a cached answer from
  // a recomputed one.
  EXPECT_FALSE(walksTheTree(secondCalls));

  cursor.next();
  ASSERT_TRUE(cursor.isValid());
  EXPECT_EQ(readSlotPath(cursor).bytes, "0000:01:11");
}

struct FaultCase {
  const char* name;
  // The name "heap" stands for a container allocation and is armed through
  // failContainerAllocations; other names go to injectFailure.
  const char* function;
  // A Win32 error for the SetupDi functions, a CR_ code for the CM_ function, and unused for
  // "heap".
  DWORD error;
  // Calls or allocations that succeed before the failing one. It picks the step where several
  // steps use one function: 0 hits the enumerator and 1 the address, both read as registry
  // properties.
  unsigned skip;
  int32_t code;        // of the first read; the second read always builds the whole path
  const char* file;
};

class SlotPathFault : public DiscoveryTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(SlotPathFault, IsRecordedAndTheNextReadBuildsAfresh) {
  simwin::MachineSpec m;
  behindRootPort(m);
  simwin::setMachine(m);
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  const FaultCase& fault = GetParam();
  if (std::string(fault.function) == "heap") {
    failContainerAllocations(1, fault.skip);
  } else {
    simwin::injectFailure(fault.function, fault.error, 1, fault.skip);
  }
  const Read failed = readSlotPath(cursor);
  // Disarms both kinds of fault, whichever was set, so that the second read runs undisturbed.
  failContainerAllocations(0);
  simwin::clearInjectedFailures();
  EXPECT_EQ(failed.code, fault.code);
  // The length is unknown until the whole path is built, so a read that breaks off stores no size.
  EXPECT_EQ(failed.required, kUntouched);
  EXPECT_STREQ(failed.status.file, fault.file);
  EXPECT_STREQ(failed.status.component, "kestrel");
  if (std::string(fault.file) == kSlotPathFile) {
    EXPECT_NE(sourceAround(fault.file, failed.status.line).find(std::to_string(fault.code)), std::string::npos);
  } else {
    // The container's failure is recorded by the slot path code at the line that tests its flag.
    EXPECT_NE(sourceAround(kSlotPathFile, failed.status.line).find("allocationFailed"), std::string::npos);
  }

  // A failed read must leave nothing usable in the cache. In TextCannotGrowPartWay the root part
  // is already written by then; serving it, or appending to it, would give a wrong text here.
  const Read again = readSlotPath(cursor);
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.bytes, "0000:00:E0:00");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SlotPathFault,
    testing::Values(
        FaultCase{"EnumeratorUnreadable", "SetupDiGetDeviceRegistryPropertyA", ERROR_INVALID_DATA, 0, -52006,
                  kSlotPathFile},
        FaultCase{"AddressUnreadable", "SetupDiGetDeviceRegistryPropertyA", ERROR_INVALID_DATA, 1, -52006,
                  kSlotPathFile},
        FaultCase{"ParentIdUnreadable", "CM_Get_Device_IDA", CR_FAILURE, 0, -52006, kSlotPathFile},
        FaultCase{"ParentRecordNotOpened", "SetupDiOpenDeviceInfoA", ERROR_NOT_ENOUGH_MEMORY, 0, -52006,
                  kSlotPathFile},
        FaultCase{"GrandparentRecordNotOpened", "SetupDiOpenDeviceInfoA", ERROR_NOT_ENOUGH_MEMORY, 1, -52006,
                  kSlotPathFile},
        FaultCase{"ScratchNotAllocated", "heap", 0, 0, -52000, "zyvela/protons/containers/tVector.cpp"},
        // The root part is written, then the first device part cannot be appended.
        FaultCase{"TextCannotGrowPartWay", "heap", 0, 2, -52000, "zyvela/protons/containers/tBasicString.cpp"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

struct WalkCase {
  const char* name;
  const char* function;
  DWORD error;
  unsigned skip;
  const char* expected;
};

class SlotPathTreeWalk : public DiscoveryTest, public testing::WithParamInterface<WalkCase> {};

// The configuration manager failing where Wine's does: the ordinal walk stops, nothing breaks.
TEST_P(SlotPathTreeWalk, ToleratesConfigurationManagerFailures) {
  simwin::MachineSpec m;
  // Undisturbed, this tree gives "0000:02:08", so an ordinal lowered by a fault can be seen in the
  // text.
  thirdRootBridge(m);
  simwin::setMachine(m);
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  simwin::injectFailure(GetParam().function, GetParam().error, 1, GetParam().skip);
  const Read read = readSlotPath(cursor);
  simwin::clearInjectedFailures();
  EXPECT_EQ(read.code, 0);
  EXPECT_EQ(read.bytes, GetParam().expected);
}

// A missing device parent drops the root part and leaves ":08". Without the bridge's parent or
// that parent's first child no sibling is counted, giving 00. A failed sibling step keeps the one
// bridge already counted, and an unreadable sibling id loses one of the two, both giving 01. The
// id of the device's own parent is not tolerated in this way: the fault cases above expect -52006
// for it.
INSTANTIATE_TEST_SUITE_P(
    Faults, SlotPathTreeWalk,
    testing::Values(WalkCase{"DeviceWithoutParentHasNoRootPart", "CM_Get_Parent", CR_NO_SUCH_DEVNODE, 0, ":08"},
                    WalkCase{"RootBridgeWithoutParent", "CM_Get_Parent", CR_NO_SUCH_DEVNODE, 1, "0000:00:08"},
                    WalkCase{"ParentWithoutChild", "CM_Get_Child", CR_NO_SUCH_DEVNODE, 0, "0000:00:08"},
                    WalkCase{"SiblingWalkStops", "CM_Get_Sibling", CR_FAILURE, 0, "0000:01:08"},
                    WalkCase{"SiblingIdUnreadable", "CM_Get_Device_IDA", CR_FAILURE, 1, "0000:01:08"}),
    [](const testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

}  // namespace
}  // namespace discovery_test
