// Shared pieces of the discovery tests on simwin: the kestrel interface class, a cursor read
// of one property, and a look at the source line a status record names.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "codegen/kestrelProtocol.h"
#include "simwin/machine.h"
#include "tests/support/simwinFixture.h"
#include "zyvela/protons/containers/containerStorage.h"
#include "zyvela/protons/enumeration/windows/tDeviceInterfaceIterator.h"
#include "zyvela/status/tStatus.h"

namespace discovery_test {

using nKestrel_19_5::nZYVELA000::tDeviceInterfaceIterator;
using nKestrel_19_5::nZYVELA000::tDevicePathBuffer;
using nKestrel_19_5::nZYVELA000::tStatus;

// The shared fixture checks that nothing was left open; container faults are disarmed too.
class DiscoveryTest : public simwin::SimwinFixture {
 protected:
  void TearDown() override {
    nKestrel_19_5::nZYVELA000::failContainerAllocations(0);
    simwin::SimwinFixture::TearDown();
  }
};

inline const GUID kKestrelClass = KESTREL_INTERFACE_GUID_INIT;
constexpr uint64_t kUntouched = 0xDEADBEEFCAFEull;

// One property read: the code, the required size (kUntouched when not stored) and the bytes.
struct Read {
  int32_t code = 0;
  uint64_t required = kUntouched;
  std::string bytes;
  tStatus status;
};

inline Read readProperty(tDeviceInterfaceIterator& cursor, const char* store, const char* name, uint64_t size,
                         bool nullBuffer = false) {
  Read read;
  std::vector<char> buffer(size + 1, '\x7E');
  cursor.getProperty(store, name, nullBuffer ? nullptr : buffer.data(), size, &read.required, read.status);
  read.code = read.status.getCode();
  if (read.code >= 0 && !nullBuffer) read.bytes.assign(buffer.data(), size);
  return read;
}

// The computed slot path of the cursor's current device as text.
inline Read readSlotPath(tDeviceInterfaceIterator& cursor, uint64_t size = 64) {
  Read read = readProperty(cursor, "BusProperties", "pciSlotPath", size);
  if (read.code >= 0) read.bytes = read.bytes.c_str();
  return read;
}

// Source lines [line - before, line] of a repository file, to show what a record points at.
inline std::string sourceAround(const std::string& file, uint32_t line, uint32_t before = 0) {
  std::ifstream in(std::string(KESTREL_SOURCE_DIR) + "/" + file);
  std::string text, current;
  for (uint32_t n = 1; std::getline(in, current); ++n) {
    if (n + before >= line && n <= line) text += current + "\n";
  }
  return text;
}

}  // namespace discovery_test
