/*
 * Sets up simulated devices, decodes logged requests and brackets each test with a load and an
 * unload of the library. The base fixture is set up before the library is loaded, and the library
 * is gone before open objects are counted and the base fixture is torn down.
 */
#include "tests/library/support/libraryTest.h"

namespace kestrelTest {

std::vector<std::string> installDevices(const std::vector<PciLocation>& locations) {
  simwin::MachineSpec machine;
  auto root = machine.rootBridge("ACPI\\PNP0A08\\0", 0);
  // The two numbers keep devices apart beyond 32: index 33 gives 1 and 1.
  for (std::size_t i = 0; i < locations.size(); ++i)
    machine.kestrel(root, static_cast<uint32_t>(i % 32), static_cast<uint32_t>(i / 32));
  simwin::setMachine(machine);
  const std::vector<std::string> devices = simwin::kestrelDevices();
  for (std::size_t i = 0; i < devices.size() && i < locations.size(); ++i) {
    simwin::setRegistryValue(devices[i], "BusProperties", "pciBusNumber", simwin::RegValue::dword(locations[i].bus));
    simwin::setRegistryValue(devices[i], "BusProperties", "pciDeviceNumber",
                             simwin::RegValue::dword(locations[i].device));
    simwin::setRegistryValue(devices[i], "BusProperties", "pciFunctionNumber",
                             simwin::RegValue::dword(locations[i].function));
  }
  return devices;
}

std::vector<simwin::LoggedRequest> requestsOf(const std::string& instanceId) {
  return simwin::requestLog(instanceId);
}

uint32_t field32(const simwin::LoggedRequest& request, std::size_t offset) {
  uint32_t value = 0;
  // Bytes past the end of the input read as zero, so a field with only 0x34 0x12 left gives
  // 0x1234.
  for (std::size_t i = 0; i < 4 && offset + i < request.input.size(); ++i)
    value |= static_cast<uint32_t>(request.input[offset + i]) << (8 * i);
  return value;
}

uint64_t field64(const simwin::LoggedRequest& request, std::size_t offset) {
  // The upper half is widened first, because shifting a 32-bit value by 32 is undefined.
  return field32(request, offset) | (static_cast<uint64_t>(field32(request, offset + 4)) << 32);
}

void LibraryTest::SetUp() {
  simwin::SimwinFixture::SetUp();
  simwin::clearRequestLogs();
  library_ = std::make_unique<KestrelLibrary>();
}

void LibraryTest::TearDown() {
  // A test may have unloaded the library itself already.
  if (library_) unloadLibrary();
  // The library's locks, device handles and enumeration sets all went with it.
  EXPECT_EQ(simwin::OpenCounts{}, simwin::openCounts());
  simwin::SimwinFixture::TearDown();
}

void LibraryTest::unloadLibrary() {
  EXPECT_TRUE(library_->unload()) << "libkestrel.so is still loaded after dlclose";
  library_.reset();
}

uint32_t LibraryTest::openSession() {
  uint32_t session = 0;
  EXPECT_EQ(0, k().openSession(&session));
  return session;
}

}  // namespace kestrelTest
