// The API tests' frame: a fresh libkestrel.so per test (no session manager yet), a simulated
// machine built in one line, and a check that nothing is left open at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simwin/machine.h"
#include "tests/support/simwinFixture.h"
#include "tests/library/support/kestrelLibrary.h"

namespace kestrelTest {

struct PciLocation {
  uint32_t bus, device, function;  // as the registry holds them; only the low 8 bits count
};

// Kestrel devices whose "BusProperties" say these locations, in enumeration order; returns their
// instance IDs in the same order.
std::vector<std::string> installDevices(const std::vector<PciLocation>& locations);

// The requests a device's driver received, oldest first.
std::vector<simwin::LoggedRequest> requestsOf(const std::string& instanceId);

// Little-endian fields of a logged request.
uint32_t field32(const simwin::LoggedRequest& request, std::size_t offset);
uint64_t field64(const simwin::LoggedRequest& request, std::size_t offset);

class LibraryTest : public simwin::SimwinFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  KestrelLibrary& k() { return *library_; }
  // Unloads the library (as a process exit or dlclose would) and expects it gone.
  void unloadLibrary();
  // Opens a session and expects success.
  uint32_t openSession();

 private:
  std::unique_ptr<KestrelLibrary> library_;
};

}  // namespace kestrelTest
