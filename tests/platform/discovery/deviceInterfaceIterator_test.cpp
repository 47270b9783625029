// The cursor over the present kestrel interfaces: the walk, device paths, registry-backed
// properties with their required-size protocol, and where each failure is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/platform/discovery/discoveryTest.h"

namespace discovery_test {
namespace {

using simwin::RegValue;

// These must match the text that the units record in status.file. They also tell sourceAround
// which source to open, so moving either unit means changing its path here.
constexpr const char* kCursorFile = "zyvela/protons/enumeration/windows/tDeviceInterfaceIterator.cpp";
constexpr const char* kRegistryFile = "zyvela/protons/driver/tWinRegistryKey.cpp";

// The value's bytes as they lie in memory, to compare with the raw bytes of a read.
std::string dwordBytes(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// Three devices: behind root port 0x1C.0, directly on bus 0, under the second root bridge.
simwin::MachineSpec threeDevices() {
  // The order of the kestrel() calls is the order of the walk, giving buses 1, 0 and 0x40. Several
  // tests below count on three interfaces and on bus 1 coming first.
  simwin::MachineSpec m;
  auto first = m.rootBridge("ACPI\\PNP0A08\\0", 0);
  m.kestrel(m.pciBridge(first, 0x1C, 0, 1), 0, 0);
  m.kestrel(first, 2, 0);
  m.kestrel(m.rootBridge("ACPI\\PNP0A08\\1", 0x40), 0, 3);
  return m;
}

TEST_F(DiscoveryTest, CursorWalksEveryPresentInterfaceOnce) {
  simwin::MachineSpec m = threeDevices();
  // A fourth device, on bus 0x80, whose interface is not present; the walk must pass over it.
  m.kestrel(m.rootBridge("ACPI\\PNP0A08\\2", 0x80), 1, 0).interfacePresent(false);
  simwin::setMachine(m);
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  std::vector<uint32_t> buses;
  // Five steps for three interfaces, so next() is also called on a cursor that has already reached
  // the end. The `continue` below still runs it.
  for (int step = 0; step < 5; ++step, cursor.next()) {
    if (!cursor.isValid()) continue;
    // A value that no device here has, so a read that leaves `bus` alone shows up in the list.
    uint32_t bus = 0xFFFFFFFF;
    cursor.getProperty("BusProperties", "pciBusNumber", &bus, sizeof bus, nullptr, status);
    buses.push_back(bus);
  }
  // One status serves the construction and all reads, so this single check covers them together.
  EXPECT_EQ(status.getCode(), 0);
  EXPECT_EQ(buses, (std::vector<uint32_t>{1, 0, 0x40}));
  EXPECT_FALSE(cursor.isValid());
}

TEST_F(DiscoveryTest, CursorOverAClassWithoutInterfacesIsEmptyAndNoFailure) {
  simwin::setEmptyMachine();
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  EXPECT_EQ(status.getCode(), 0);
  EXPECT_FALSE(cursor.isValid());
  // Stepping an empty cursor is allowed and leaves it invalid.
  cursor.next();
  EXPECT_FALSE(cursor.isValid());
}

// `length` counts the characters of the path without its terminator.
struct PathCase {
  std::size_t length;
  int32_t code;
};

class DevicePath : public DiscoveryTest, public testing::WithParamInterface<PathCase> {};

// The buffer's length includes the terminator: a path of 251 characters gives 252, while one of
// 252 characters is refused with -52019 and leaves the length at 0.
TEST_P(DevicePath, HoldsAtMost251Characters) {
  simwin::MachineSpec m;
  const std::string path = simwin::interfacePathOfLength(GetParam().length);
  m.kestrel(m.rootBridge("ACPI\\PNP0A08\\0", 0), 0, 0).interfacePath(path);
  simwin::setMachine(m);
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  tDevicePathBuffer buffer;
  cursor.getDevicePath(buffer, status);
  EXPECT_EQ(status.getCode(), GetParam().code);
  if (GetParam().code == 0) {
    EXPECT_EQ(std::string(buffer.text), path);
    EXPECT_EQ(buffer.length, path.size() + 1);
  } else {
    EXPECT_EQ(buffer.length, 0u);
    EXPECT_STREQ(status.file, kCursorFile);
    // The source near the recorded line must contain the code, which ties status.line to the place
    // where the error is raised.
    EXPECT_NE(sourceAround(kCursorFile, status.line).find("-52019"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, DevicePath,
                         testing::Values(PathCase{100, 0}, PathCase{251, 0}, PathCase{252, -52019}),
                         [](const testing::TestParamInfo<PathCase>& info) {
                           return "Length" + std::to_string(info.param.length);
                         });

// `size` is what the caller offers, `required` what must be reported back, whether the value fits
// or not.
struct SizeCase {
  const char* name;
  RegValue value;
  uint64_t size;
  bool nullBuffer;
  int32_t code;
  uint64_t required;
};

class PropertySize : public DiscoveryTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(PropertySize, ReportsTheRequiredSizeForEveryBuffer) {
  simwin::MachineSpec m;
  m.kestrel(m.rootBridge("ACPI\\PNP0A08\\0", 0), 0, 0).value("DeviceProperties", "probe", GetParam().value);
  simwin::setMachine(m);
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  // The store, the value and the buffer vary only through the case; the required size comes back
  // in `read` next to the code.
  const Read read = readProperty(cursor, "DeviceProperties", "probe", GetParam().size, GetParam().nullBuffer);
  EXPECT_EQ(read.code, GetParam().code);
  EXPECT_EQ(read.required, GetParam().required);
  const std::string raw(GetParam().value.data.begin(), GetParam().value.data.end());
  if (read.code == 0) {
    // Only the value's own bytes are compared, because a buffer may be larger: DwordLarger offers
    // 8 bytes for a value of 4.
    EXPECT_EQ(read.bytes.substr(0, raw.size()), raw);
  } else {
    EXPECT_STREQ(read.status.file, kRegistryFile);
    EXPECT_NE(sourceAround(kRegistryFile, read.status.line).find("-52019"), std::string::npos);
  }
}

// Text counts with its terminator: "KST-0001" has 8 characters and needs 9 bytes, so 8 are
// refused. A null buffer and a buffer of size 0 both fail with -52019 and still report the size,
// which lets a caller ask first and allocate afterwards.
INSTANTIATE_TEST_SUITE_P(
    Buffers, PropertySize,
    testing::Values(SizeCase{"DwordExact", RegValue::dword(0x01020304), 4, false, 0, 4},
                    SizeCase{"DwordLarger", RegValue::dword(7), 8, false, 0, 4},
                    SizeCase{"DwordShort", RegValue::dword(7), 2, false, -52019, 4},
                    SizeCase{"DwordNullBuffer", RegValue::dword(7), 0, true, -52019, 4},
                    SizeCase{"TextExact", RegValue::text("KST-0001"), 9, false, 0, 9},
                    SizeCase{"TextOneShort", RegValue::text("KST-0001"), 8, false, -52019, 9},
                    SizeCase{"TextEmptyBuffer", RegValue::text("KST-0001"), 0, false, -52019, 9}),
    [](const testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// Three devices behind one port, each lacking more than the one before, which the tests reach in
// this order with next(): the first has its stores, the second has a hardware key but no
// BusProperties store, the third has no hardware key at all.
class Properties : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    simwin::MachineSpec m;
    auto port = m.pciBridge(m.rootBridge("ACPI\\PNP0A08\\0", 0), 0x1C, 0, 1);
    // Value names are case-insensitive: this value also answers to "pciSlotPath", which is
    // computed instead.
    m.kestrel(port, 0, 0).value("BusProperties", "PCISLOTPATH", RegValue::text("from the registry"));
    m.kestrel(port, 1, 0).removeStore("BusProperties").hardwareKey(true);
    m.kestrel(port, 2, 0).hardwareKey(false);
    simwin::setMachine(m);
  }
};

// The computed path carries the bridge's device and function as one byte: device 0x1C shifted left
// by three, plus function 0, is E0. The final 00 is device 0, function 0 behind it. Any other
// spelling of the name goes to the registry.
TEST_F(Properties, OnlyTheExactNamePciSlotPathIsComputed) {
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  EXPECT_EQ(readSlotPath(cursor).bytes, "0000:00:E0:00");
  const Read upper = readProperty(cursor, "BusProperties", "PCISLOTPATH", 64);
  EXPECT_EQ(upper.code, 0);
  EXPECT_STREQ(upper.bytes.c_str(), "from the registry");
  // sizeof counts the terminator, so 18 bytes are required for 17 characters.
  EXPECT_EQ(upper.required, sizeof "from the registry");
  // The computed name answers from either store.
  EXPECT_EQ(readProperty(cursor, "DeviceProperties", "pciSlotPath", 14).bytes, std::string("0000:00:E0:00\0", 14));
}

TEST_F(Properties, ReadingTwiceGivesTheSameBytesAndKeepsThePosition) {
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  const Read first = readProperty(cursor, "BusProperties", "pciDeviceNumber", 4);
  const Read second = readProperty(cursor, "BusProperties", "pciDeviceNumber", 4);
  EXPECT_EQ(first.code, 0);
  // The first device has device number 0 on its bus.
  EXPECT_EQ(first.bytes, dwordBytes(0));
  EXPECT_EQ(second.bytes, first.bytes);
  // The reads must not have moved the cursor: one step leads to the second device, recognised by
  // its missing store, one more to the third, and the next ends the walk.
  cursor.next();
  EXPECT_EQ(readProperty(cursor, "BusProperties", "pciDeviceNumber", 4).code, -52006);  // no store here
  cursor.next();
  ASSERT_TRUE(cursor.isValid());
  cursor.next();
  EXPECT_FALSE(cursor.isValid());
}

// All three absences give -52006, but the recorded unit tells them apart: a missing value or store
// is noted by the registry unit, a missing hardware key by the cursor itself.
TEST_F(Properties, MissingStoreValueAndKeyAreNotFound) {
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  const Read noValue = readProperty(cursor, "DeviceProperties", "noSuchValue", 4);
  EXPECT_EQ(noValue.code, -52006);
  EXPECT_STREQ(noValue.status.file, kRegistryFile);
  cursor.next();
  const Read noStore = readProperty(cursor, "BusProperties", "pciBusNumber", 4);
  EXPECT_EQ(noStore.code, -52006);
  // Nothing was found to measure, so the caller's required size must keep the value it had before
  // the call.
  EXPECT_EQ(noStore.required, kUntouched);
  EXPECT_STREQ(noStore.status.file, kRegistryFile);
  // The window of 3 around the recorded line must name the call that failed, not merely lie in the
  // right file.
  EXPECT_NE(sourceAround(kRegistryFile, noStore.status.line, 3).find("RegOpenKeyExA"), std::string::npos);
  cursor.next();
  const Read noKey = readProperty(cursor, "BusProperties", "pciBusNumber", 4);
  EXPECT_EQ(noKey.code, -52006);
  EXPECT_EQ(noKey.required, kUntouched);
  EXPECT_STREQ(noKey.status.file, kCursorFile);
  EXPECT_NE(sourceAround(kCursorFile, noKey.status.line, 3).find("SetupDiOpenDevRegKey"), std::string::npos);
}

// `function` is the system call made to fail with `error`; `code` and `file` are what the status
// must hold afterwards.
struct FaultCase {
  const char* name;
  const char* function;
  DWORD error;
  int32_t code;
  const char* file;
};

class CursorFault : public DiscoveryTest, public testing::WithParamInterface<FaultCase> {};

// Each failing call is mapped, names the unit and the line that records it, and the cursor
// keeps its position; the fixture checks that every set and key was closed.
TEST_P(CursorFault, IsRecordedWhereTheCallFailed) {
  simwin::setMachine(threeDevices());
  const FaultCase& fault = GetParam();
  // Set before the construction, because SetupDiGetClassDevsA is called there.
  simwin::injectFailure(fault.function, fault.error);
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  // Each call runs only if the one before succeeded, so the status describes the first failure,
  // whichever step it strikes.
  if (status.getCode() == 0) {
    ASSERT_TRUE(cursor.isValid());
    tDevicePathBuffer path;
    cursor.getDevicePath(path, status);
    if (status.getCode() == 0) {
      uint32_t bus = 0;
      cursor.getProperty("BusProperties", "pciBusNumber", &bus, sizeof bus, nullptr, status);
    }
  }
  // Cleared before the second read below, which has to reach the real answers.
  simwin::clearInjectedFailures();
  EXPECT_EQ(status.getCode(), fault.code);
  EXPECT_STREQ(status.file, fault.file);
  EXPECT_STREQ(status.component, "kestrel");
  EXPECT_NE(sourceAround(fault.file, status.line, 8).find(fault.function), std::string::npos)
      << fault.file << ":" << status.line;
  // Without a device set there is nothing to walk, so only the other faults can leave a valid
  // cursor.
  if (std::string(fault.function) != "SetupDiGetClassDevsA") {
    EXPECT_TRUE(cursor.isValid());
    // A new status is needed because the cursor does nothing when handed one that already holds a
    // failure.
    tStatus fresh;
    uint32_t bus = 0;
    cursor.getProperty("BusProperties", "pciBusNumber", &bus, sizeof bus, nullptr, fresh);
    EXPECT_EQ(fresh.getCode(), 0);
    // Bus 1 belongs to the first device, so the position is unchanged.
    EXPECT_EQ(bus, 1u);
  }
}

// The code depends on the system error and not on the call: lack of memory gives -52000, denied
// access -52009 at all three calls, and the remaining two errors -52003.
INSTANTIATE_TEST_SUITE_P(
    Faults, CursorFault,
    testing::Values(
        FaultCase{"SetNotCreatedNoMemory", "SetupDiGetClassDevsA", ERROR_NOT_ENOUGH_MEMORY, -52000, kCursorFile},
        FaultCase{"SetNotCreatedDenied", "SetupDiGetClassDevsA", ERROR_ACCESS_DENIED, -52009, kCursorFile},
        FaultCase{"PathQueryFails", "SetupDiGetDeviceInterfaceDetailA", ERROR_INVALID_USER_BUFFER, -52003,
                  kCursorFile},
        FaultCase{"DeviceKeyDenied", "SetupDiOpenDevRegKey", ERROR_ACCESS_DENIED, -52009, kCursorFile},
        FaultCase{"StoreDenied", "RegOpenKeyExA", ERROR_ACCESS_DENIED, -52009, kRegistryFile},
        FaultCase{"ValueUnreadable", "RegQueryValueExA", ERROR_GEN_FAILURE, -52003, kRegistryFile}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// `failingStep` is the number of enumeration steps that succeed first. `constructionCode` matters
// only when it is 0, since the constructor is the one step that takes a status.
struct StepCase {
  const char* name;
  DWORD error;
  unsigned failingStep;  // 0: the step made at construction
  int32_t constructionCode;
  DWORD stepError;  // what the cursor keeps: 0 for the end of the list
};

class EnumerationStep : public DiscoveryTest, public testing::WithParamInterface<StepCase> {};

// Only the end of the list ends the walk silently; any other failed step is kept (and at
// construction recorded), the cursor stays without current interface and makes no more steps.
TEST_P(EnumerationStep, OnlyTheEndOfTheListEndsTheWalkSilently) {
  simwin::setMachine(threeDevices());
  const StepCase& step = GetParam();
  // The last argument lets that many calls through first: with 2, the first two interfaces are
  // found and the third step fails.
  simwin::injectFailure("SetupDiEnumDeviceInterfaces", step.error, 1, step.failingStep);
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  // next() takes no status, so a later failure leaves this one at 0 and can be seen only through
  // stepError().
  EXPECT_EQ(status.getCode(), step.failingStep == 0 ? step.constructionCode : 0);
  if (step.failingStep == 0 && step.constructionCode != 0) {
    EXPECT_STREQ(status.file, kCursorFile);
    EXPECT_NE(sourceAround(kCursorFile, status.line).find("stepError_"), std::string::npos) << status.line;
  }
  // Walks over the good steps. With failingStep 2 the cursor is valid twice, and the second next()
  // is the one that fails.
  for (unsigned n = 0; n < step.failingStep; ++n) {
    ASSERT_TRUE(cursor.isValid());
    EXPECT_EQ(cursor.stepError(), 0u);
    cursor.next();
  }
  EXPECT_FALSE(cursor.isValid());
  EXPECT_EQ(cursor.stepError(), step.stepError);

  // The cases that end the list normally are finished here; what follows concerns walks that
  // failed.
  if (step.stepError == 0) return;
  // With the fault gone another enumeration would succeed, so the empty recording shows that the
  // cursor itself declines to go on.
  simwin::clearInjectedFailures();
  simwin::startCallRecording();
  cursor.next();
  EXPECT_TRUE(simwin::stopCallRecording().empty());
  EXPECT_FALSE(cursor.isValid()) << "a walk that failed stays done";
  EXPECT_EQ(cursor.stepError(), step.stepError);
}

// The machine has three interfaces, so the injected ERROR_NO_MORE_ITEMS ends the walk early, after
// none or after one, and must still count as a normal end with a step error of 0.
INSTANTIATE_TEST_SUITE_P(
    Steps, EnumerationStep,
    testing::Values(StepCase{"EndOfListAtConstruction", ERROR_NO_MORE_ITEMS, 0, 0, 0},
                    StepCase{"EndOfListAtSecond", ERROR_NO_MORE_ITEMS, 1, 0, 0},
                    StepCase{"NoMemoryAtConstruction", ERROR_NOT_ENOUGH_MEMORY, 0, -52000, ERROR_NOT_ENOUGH_MEMORY},
                    StepCase{"NoMemoryAtSecond", ERROR_NOT_ENOUGH_MEMORY, 1, 0, ERROR_NOT_ENOUGH_MEMORY},
                    StepCase{"InvalidParameterAtThird", ERROR_INVALID_PARAMETER, 2, 0, ERROR_INVALID_PARAMETER}),
    [](const testing::TestParamInfo<StepCase>& info) { return info.param.name; });

// `property` selects the way through the read, since pciSlotPath is computed and pciBusNumber
// comes from the registry.
struct RecordQueryCase {
  const char* name;
  const char* property;
  DWORD error;
  int32_t code;
};

class DeviceRecordQuery : public DiscoveryTest, public testing::WithParamInterface<RecordQueryCase> {};

// The device-record query answers ERROR_INSUFFICIENT_BUFFER by design; any other failure is the
// read's own error, and nothing is done with the empty record.
TEST_P(DeviceRecordQuery, FailureOtherThanInsufficientBufferIsTheReadsError) {
  simwin::setMachine(threeDevices());
  const RecordQueryCase& query = GetParam();
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  ASSERT_TRUE(cursor.isValid());
  // Injected only after the cursor stands on its first interface, so that the read meets the
  // failure.
  simwin::injectFailure("SetupDiGetDeviceInterfaceDetailA", query.error);
  simwin::startCallRecording();
  const Read read = readProperty(cursor, "BusProperties", query.property, 64);
  const std::vector<std::string> calls = simwin::stopCallRecording();
  EXPECT_EQ(read.code, query.code);
  EXPECT_STREQ(read.status.file, kCursorFile);
  EXPECT_NE(sourceAround(kCursorFile, read.status.line, 3).find("SetupDiGetDeviceInterfaceDetailA"),
            std::string::npos)
      << read.status.line;
  // Comparing the whole list proves that no key was opened and no further query made with a record
  // that was never filled.
  EXPECT_EQ(calls, (std::vector<std::string>{"SetupDiGetDeviceInterfaceDetailA", "GetLastError"}))
      << "nothing after the query";
  EXPECT_EQ(read.required, kUntouched);

  // The cursor keeps its position and reads normally again.
  EXPECT_EQ(readProperty(cursor, "BusProperties", "pciBusNumber", 4).bytes, dwordBytes(1));
}

// The computed slot path needs the device record as much as a registry value does, so it has to
// report the same failure in the same way.
INSTANTIATE_TEST_SUITE_P(
    Errors, DeviceRecordQuery,
    testing::Values(RecordQueryCase{"NoMemory", "pciBusNumber", ERROR_NOT_ENOUGH_MEMORY, -52000},
                    RecordQueryCase{"GenFailure", "pciBusNumber", ERROR_GEN_FAILURE, -52003},
                    RecordQueryCase{"SlotPathNoMemory", "pciSlotPath", ERROR_NOT_ENOUGH_MEMORY, -52000}),
    [](const testing::TestParamInfo<RecordQueryCase>& info) { return info.param.name; });

// The counterpart to the failures above: this error is the expected answer to the query, so the
// read must go on and open the device's key.
TEST_F(DiscoveryTest, DeviceRecordQueryReportingInsufficientBufferGoesOnToTheKey) {
  simwin::setMachine(threeDevices());
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  simwin::injectFailure("SetupDiGetDeviceInterfaceDetailA", ERROR_INSUFFICIENT_BUFFER);
  simwin::startCallRecording();
  // The result is left aside, as only the calls made matter here.
  readProperty(cursor, "BusProperties", "pciBusNumber", 4);
  const std::vector<std::string> calls = simwin::stopCallRecording();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "SetupDiOpenDevRegKey"), calls.end());
}

// A status that already holds a failure turns construction and reads into no-ops, which lets
// callers chain calls and check once at the end. The first failure must survive with its code and
// file.
TEST_F(DiscoveryTest, CursorDoesNothingForAFailedRecord) {
  simwin::setMachine(threeDevices());
  tStatus failed;
  nKestrel_19_5::nZYVELA000::setStatus(failed, -52005, "kestrel", "elsewhere.cpp", 7);
  simwin::startCallRecording();
  {
    // The inner scope ends the cursor's life while calls are still recorded, so its destructor is
    // covered too: with no set obtained, none may be released.
    tDeviceInterfaceIterator idle(kKestrelClass, failed);
    EXPECT_FALSE(idle.isValid());
  }
  EXPECT_TRUE(simwin::stopCallRecording().empty());

  // This cursor is built with a good status and could answer, so the silence below can come only
  // from the failed status passed to each call.
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelClass, status);
  tDevicePathBuffer path;
  uint64_t required = kUntouched;
  char buffer[64];
  simwin::startCallRecording();
  cursor.getDevicePath(path, failed);
  // Both ways through getProperty are tried, the computed name and a registry value, as each must
  // heed the failed status.
  cursor.getProperty("BusProperties", "pciSlotPath", buffer, sizeof buffer, &required, failed);
  cursor.getProperty("BusProperties", "pciBusNumber", buffer, sizeof buffer, &required, failed);
  EXPECT_TRUE(simwin::stopCallRecording().empty());
  EXPECT_EQ(failed.getCode(), -52005);
  EXPECT_STREQ(failed.file, "elsewhere.cpp");
  // The outputs keep their initial values, so a caller cannot mistake them for an answer.
  EXPECT_EQ(path.length, 0u);
  EXPECT_EQ(required, kUntouched);
}

}  // namespace
}  // namespace discovery_test
