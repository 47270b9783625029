/*
 * Checks the CM_ functions against the default machine by walking its device tree upwards,
 * downwards and sideways. Tests get a DEVINST from a device set by index, move on with parent,
 * child and sibling calls, and compare the device IDs they reach. Further tests cover the ID
 * buffer at its exact size and a child list while a device is unplugged and plugged in again. The
 * expected IDs and indexes depend on the default machine, so a change to its tree has to be made
 * here too.
 */
#include <cstring>

#include "tests/simwin/machine/helpers.h"

namespace simwin {
namespace {

class ConfigManager : public DefaultMachineFixture {
 protected:
  // The set lives only inside this function; the DEVINST it yields is used after the set is gone.
  DEVINST devInstOf(DWORD index) {
    test::DevSet set;
    SP_DEVINFO_DATA device;
    EXPECT_TRUE(set.deviceAt(index, device));
    return device.DevInst;
  }
  std::string idOf(DEVINST d) {
    char id[MAX_DEVICE_ID_LEN];
    EXPECT_EQ(CM_Get_Device_IDA(d, id, sizeof id, 0), CR_SUCCESS);
    return id;
  }
};

TEST_F(ConfigManager, WalksFromADeviceUpToTheTreeRoot) {
  DEVINST d = devInstOf(0), parent = 0;
  std::vector<std::string> chain;
  // d steps up to the parent just found until the root has none. That last failing call also sets
  // parent to 0, which is checked at the end.
  while (CM_Get_Parent(&parent, d, 0) == CR_SUCCESS) {
    chain.push_back(idOf(parent));
    d = parent;
  }
  ASSERT_EQ(chain.size(), 5u);
  // The first 21 characters are the vendor and device part; the rest of the ID is left out of the
  // comparison.
  EXPECT_EQ(chain[0].substr(0, 21), "PCI\\VEN_8086&DEV_A110");  // the root port
  EXPECT_EQ(chain[1], "ACPI\\PNP0A08\\0");
  EXPECT_EQ(chain[2], "ACPI_HAL\\PNP0C08\\0");
  EXPECT_EQ(chain[4], "HTREE\\ROOT\\0");
  EXPECT_EQ(parent, 0u);  // written as 0 on failure
}

TEST_F(ConfigManager, ChildrenOfTheAcpiRootInOrder) {
  DEVINST root = devInstOf(2), acpi = 0;
  ASSERT_EQ(CM_Get_Parent(&acpi, root, 0), CR_SUCCESS);  // second root bridge
  ASSERT_EQ(CM_Get_Parent(&acpi, acpi, 0), CR_SUCCESS);
  std::vector<std::string> ids;
  DEVINST child = 0;
  // Siblings are asked of the previous child, so the list ends with the first call that does not
  // succeed.
  for (CONFIGRET r = CM_Get_Child(&child, acpi, 0); r == CR_SUCCESS; r = CM_Get_Sibling(&child, child, 0)) {
    ids.push_back(idOf(child));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ACPI\\PNP0A08\\0", "ACPI\\PNP0C0C\\2&daba3ff&0", "ACPI\\PNP0A03\\1"}));
  DEVINST none = 0xAAAAAAAA;
  EXPECT_EQ(CM_Get_Child(&none, devInstOf(1), 0), CR_NO_SUCH_DEVNODE);  // a leaf
  EXPECT_EQ(CM_Get_Parent(&none, 0x7FFFFFFF, 0), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(CM_Get_Parent(nullptr, root, 0), CR_INVALID_POINTER);
}

TEST_F(ConfigManager, DeviceIdBufferBoundary) {
  const DEVINST d = devInstOf(0);
  const std::string id = idOf(d);
  // Four bytes more than the ID, filled with 0xCC, so a write past the given length is seen.
  std::vector<char> buffer(id.size() + 4, '\xCC');
  EXPECT_EQ(CM_Get_Device_IDA(d, buffer.data(), static_cast<ULONG>(id.size() + 1), 0), CR_SUCCESS);
  EXPECT_EQ(std::string(buffer.data()), id);
  std::fill(buffer.begin(), buffer.end(), '\xCC');
  // One byte too few: all characters of the ID fit but the closing NUL does not. The call fails,
  // yet the characters are written.
  EXPECT_EQ(CM_Get_Device_IDA(d, buffer.data(), static_cast<ULONG>(id.size()), 0), CR_BUFFER_SMALL);
  EXPECT_EQ(std::string(buffer.data(), id.size()), id);
  EXPECT_EQ(buffer[id.size()], '\xCC');  // no NUL
}

TEST_F(ConfigManager, UnpluggedDevicesLeaveTheChildList) {
  const DEVINST d = devInstOf(0);
  DEVINST port = 0, child = 0;
  ASSERT_EQ(CM_Get_Parent(&port, d, 0), CR_SUCCESS);
  unplug(kestrelDevices()[0]);
  EXPECT_EQ(CM_Get_Child(&child, port, 0), CR_NO_SUCH_DEVNODE);
  plug(kestrelDevices()[0]);
  EXPECT_EQ(CM_Get_Child(&child, port, 0), CR_SUCCESS);
  // The device comes back under the same DEVINST, so a value taken before the unplug stays usable.
  EXPECT_EQ(child, d);
}

}  // namespace
}  // namespace simwin
