// Shared by the driver-access tests: a machine per test, a clean machine after it, and a few
// readers of status records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "simwin/debug.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "zyvela/status/tStatus.h"

namespace driverTest {

using nKestrel_19_5::nZYVELA000::tStatus;

constexpr const char* kProxySource = "zyvela/protons/driver/windowsU/tDeviceInterfaceProxy.cpp";
constexpr const char* kGeneratedSource = "codegen/tInterfaceProxy_KestrelInterface.cpp";

// Every test starts on a machine of its own and must leave nothing open behind it.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simwin::clearInjectedFailures();
    simwin::clearRequestLogs();
    simwin::clearDebugOutput();
    ASSERT_EQ(simwin::openCounts(), simwin::OpenCounts());
  }
  // Runs after the members of derived fixtures (proxies, iterators) are gone.
  ~MachineTest() override {
    simwin::clearInjectedFailures();
    EXPECT_EQ(simwin::openCounts(), simwin::OpenCounts());
    simwin::setEmptyMachine();
  }

  // One kestrel device on bus 0 of a root bridge; returns its instance ID.
  static std::string oneDevice() {
    simwin::MachineSpec machine;
    machine.kestrel(machine.rootBridge("ACPI\\PNP0A08\\0", 0), 2, 0);
    simwin::setMachine(machine);
    return simwin::kestrelDevices().at(0);
  }
};

struct Origin {
  int32_t code;
  std::string file;
  uint32_t line;
  std::string component;
};

inline Origin originOf(const tStatus& status) {
  return {status.code, status.file, status.line, status.component};
}

inline bool operator==(const Origin& a, const Origin& b) {
  return a.code == b.code && a.file == b.file && a.line == b.line && a.component == b.component;
}

inline std::ostream& operator<<(std::ostream& out, const Origin& o) {
  return out << o.code << " from " << o.component << " " << o.file << ":" << o.line;
}

inline Origin fromProxy(int32_t code, uint32_t line) { return {code, kProxySource, line, "kestrel"}; }
inline Origin fromGenerated(int32_t code, uint32_t line) { return {code, kGeneratedSource, line, "kestrel"}; }

inline tStatus failedStatus(int32_t code) {
  tStatus status;
  nKestrel_19_5::nZYVELA000::setStatus(status, code, "kestrel", "test", 1);
  return status;
}

// Waits until `count` pending requests have reached the caller as pending (each asserts with
// three debugger lines before the proxy waits for it).
inline void waitForPendingAsserts(std::size_t count) {
  while (simwin::debugOutput().size() < 3 * count) std::this_thread::yield();
}

inline std::size_t countOf(const std::vector<std::string>& calls, const std::string& name) {
  std::size_t n = 0;
  for (const std::string& call : calls) n += call == name ? 1 : 0;
  return n;
}

// Little-endian bytes of a value, for building the expected request bytes by hand.
template <typename T>
void put(std::vector<uint8_t>& bytes, std::size_t offset, T value) {
  if (bytes.size() < offset + sizeof value) bytes.resize(offset + sizeof value);
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

inline uint64_t addressOf(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace driverTest
