// Device information sets: what an interface set takes as its enumerator, and a set's setup
// class. Only the calls of zyvela/os/windows.h.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/conformance/underWine.h"
#include "zyvela/os/windows.h"

#ifndef ERROR_CLASS_MISMATCH
#define ERROR_CLASS_MISMATCH 0xE0000201UL
#endif

namespace {

const GUID kKestrel = {0x18fa3e16, 0xaa1a, 0x43df, {0xbe, 0xf5, 0xc5, 0xc9, 0x19, 0x8f, 0xc2, 0x05}};
const GUID kSystemClass = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr DWORD kInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

// The device instance IDs of the kestrel interfaces in a set, in its order.
std::vector<std::string> deviceIdsOf(HDEVINFO set) {
  std::vector<std::string> ids;
  SP_DEVICE_INTERFACE_DATA data;
  std::memset(&data, 0, sizeof data);
  data.cbSize = sizeof data;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kKestrel, i, &data); ++i) {
    SP_DEVINFO_DATA device;
    std::memset(&device, 0, sizeof device);
    device.cbSize = sizeof device;
    char id[MAX_DEVICE_ID_LEN] = "";
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, nullptr, &device);  // fills device, fails 122
    if (CM_Get_Device_IDA(device.DevInst, id, sizeof id, 0) != CR_SUCCESS) id[0] = 0;
    ids.push_back(id);
  }
  return ids;
}

// The first present kestrel interface's device instance ID, or "" where there is none.
std::string firstKestrelDevice() {
  HDEVINFO set = SetupDiGetClassDevsA(&kKestrel, nullptr, nullptr, kInterfaces);
  if (set == INVALID_HANDLE_VALUE) return std::string();
  const std::vector<std::string> ids = deviceIdsOf(set);
  SetupDiDestroyDeviceInfoList(set);
  return ids.empty() ? std::string() : ids.front();
}

// An interface set narrowed by Enumerator takes a device instance ID only: that device's
// interfaces. An enumerator name, or an instance ID cut short, fails with ERROR_INVALID_DATA.
TEST(SetupApi, AnInterfaceSetTakesADeviceInstanceIdAsItsEnumerator) {
  std::vector<std::string> refused = {"ROOT", "PCI"};
  const std::string id = firstKestrelDevice();
  if (!id.empty()) {
    refused.push_back(id.substr(0, id.find('\\')));   // the device's own enumerator
    refused.push_back(id.substr(0, id.rfind('\\')));  // enumerator and device ID, no instance
  }
  for (const std::string& enumerator : refused) {
    SetLastError(0);
    HDEVINFO set = SetupDiGetClassDevsA(&kKestrel, enumerator.c_str(), nullptr, kInterfaces);
    const DWORD error = GetLastError();
    if (set != INVALID_HANDLE_VALUE && underWine()) {
      std::printf("[ conform  ] SetupDiGetClassDevsA(interfaces, \"%s\"): a set (Wine's answer; Windows fails with "
                  "ERROR_INVALID_DATA)\n", enumerator.c_str());
      SetupDiDestroyDeviceInfoList(set);
      continue;
    }
    EXPECT_EQ(set, INVALID_HANDLE_VALUE) << enumerator;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA)) << enumerator;
    if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
  }
  if (id.empty()) GTEST_SKIP() << "no kestrel interface here to name by its instance ID";
  HDEVINFO set = SetupDiGetClassDevsA(&kKestrel, id.c_str(), nullptr, kInterfaces);
  ASSERT_NE(set, INVALID_HANDLE_VALUE) << id;
  EXPECT_EQ(deviceIdsOf(set), std::vector<std::string>{id});
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

// A set made for one setup class holds devices of that class only: SetupDiOpenDeviceInfoA of a
// device of another class fails with ERROR_CLASS_MISMATCH. An interface set has no setup class.
TEST(SetupApi, ASetForOneSetupClassRefusesADeviceOfAnother) {
  const std::string id = firstKestrelDevice();
  if (id.empty()) GTEST_SKIP() << "no kestrel device here";
  struct Case {
    const GUID* guid;
    DWORD flags;
    bool takes;
    const char* what;
  };
  const Case cases[] = {
      {&kPortsClass, DIGCF_PRESENT, false, "a set of the Ports class"},
      {&kSystemClass, DIGCF_PRESENT, true, "a set of the System class"},
      {&kKestrel, kInterfaces, true, "an interface set"},
  };
  for (const Case& c : cases) {
    HDEVINFO set = SetupDiGetClassDevsA(c.guid, nullptr, nullptr, c.flags);
    ASSERT_NE(set, INVALID_HANDLE_VALUE) << c.what;
    SP_DEVINFO_DATA device;
    std::memset(&device, 0, sizeof device);
    device.cbSize = sizeof device;
    SetLastError(0);
    const BOOL opened = SetupDiOpenDeviceInfoA(set, id.c_str(), nullptr, 0, &device);
    const DWORD error = GetLastError();
    if (c.takes) {
      EXPECT_TRUE(opened) << c.what << ": " << std::hex << error;
      EXPECT_EQ(std::memcmp(&device.ClassGuid, &kSystemClass, sizeof(GUID)), 0) << c.what;
    } else {
      EXPECT_FALSE(opened) << c.what;
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_CLASS_MISMATCH)) << c.what << ": " << std::hex << error;
    }
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  }
}

}  // namespace
