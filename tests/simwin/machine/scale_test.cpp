#include "tests/simwin/machine/helpers.h"

namespace simwin {
namespace {

class Scale : public SimwinFixture {};

// 256 devices fill bus 0 (32 devices x 8 functions); building and walking them stays cheap.
TEST_F(Scale, AMachineOf256KestrelDevices) {
  MachineSpec m;
  NodeRef root = m.rootBridge("ACPI\\PNP0A08\\0", 0);
  for (uint32_t i = 0; i < 256; ++i) m.kestrel(root, i / 8, i % 8);
  setMachine(m);
  test::DevSet set;
  SP_DEVICE_INTERFACE_DATA data;
  DWORD count = 0;
  while (set.interfaceAt(count, data)) ++count;
  EXPECT_EQ(count, 256u);
  EXPECT_EQ(kestrelDevices().size(), 256u);
}

}  // namespace
}  // namespace simwin
