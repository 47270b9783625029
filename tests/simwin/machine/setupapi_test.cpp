/*
 * Checks the simulated SetupAPI calls that list device interfaces, fetch their paths, read device
 * properties and open hardware keys. A test opens a device information set through DevSet, takes
 * an interface or device record out of it by index, and hands that record back to the call being
 * checked. Instance IDs from kestrelDevices() serve as the expected values, in the same order as
 * the set's indexes. Error codes are read straight after the failing call, because a later call
 * may replace them.
 */
#include <cstring>

#include "tests/simwin/machine/helpers.h"

namespace simwin {
namespace {

using test::DevSet;
using test::kKestrelGuid;

// The tests rely on this machine having exactly three present interfaces, with device 0 function 0
// at index 0 and device 2 function 1 at index 2.
class SetupApi : public DefaultMachineFixture {};

TEST_F(SetupApi, EnumeratesEveryPresentInterfaceThenNoMoreItems) {
  DevSet set;
  ASSERT_NE(set.get(), INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data;
  for (DWORD i = 0; i < 3; ++i) {
    ASSERT_TRUE(set.interfaceAt(i, data)) << i;
    EXPECT_EQ(data.Flags, SPINT_ACTIVE);
    EXPECT_EQ(std::memcmp(&data.InterfaceClassGuid, &kKestrelGuid, sizeof(GUID)), 0);
  }
  // Indexes 0 to 2 are valid, so 3 is the first one past the end. Callers end their enumeration
  // loops on this error, so it must differ from a real failure.
  EXPECT_FALSE(set.interfaceAt(3, data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
}

TEST_F(SetupApi, UnknownClassGivesAnEmptySet) {
  const GUID random = {0x5b1c2a77, 0x0c41, 0x4d1e, {0x9a, 0x3e, 0x71, 0x22, 0x5f, 0x90, 0x0d, 0x6b}};
  DevSet set(random);
  // A class without devices still gives a valid set that has to be destroyed. The emptiness shows
  // only when index 0 is asked for.
  ASSERT_NE(set.get(), INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data = {};
  data.cbSize = sizeof data;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &random, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
}

TEST_F(SetupApi, RejectsBadArguments) {
  // A null class is accepted only together with DIGCF_ALLCLASSES, and the failure value is
  // INVALID_HANDLE_VALUE, not null.
  EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SP_DEVICE_INTERFACE_DATA data = {};
  // On a 64-bit build the structure takes 32 bytes: 4 for cbSize, 16 for the GUID, 4 for Flags and
  // 8 for Reserved. A cbSize of 28 therefore has to be refused, although the set and the index are
  // good.
  data.cbSize = 28;
  DevSet set;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &kKestrelGuid, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
}

TEST_F(SetupApi, DetailRequiredSizeIsOffsetPlusPathPlusNul) {
  DevSet set;
  SP_DEVICE_INTERFACE_DATA data;
  ASSERT_TRUE(set.interfaceAt(0, data));
  const std::string path = interfacePath(kestrelDevices()[0]);
  // DevicePath starts right after the 4-byte cbSize, so the size is counted from offset 4 and not
  // from the padded sizeof of the structure. A path of 100 characters needs 4 + 100 + 1 = 105
  // bytes.
  const DWORD required = 4 + static_cast<DWORD>(path.size()) + 1;

  DWORD reported = 0;
  // The usual size query: no buffer and size 0. The call fails by design, yet still reports the
  // size to allocate.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set.get(), &data, nullptr, 0, &reported, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(reported, required);

  // The filler is not zero, so the string comparison below holds only if the call writes the
  // terminating NUL itself.
  std::vector<char> buffer(512, '\xCC');
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
  struct Case {
    DWORD size;
    bool ok;
  };
  // One byte short, an exact fit, room for cbSize alone, and room to spare. The real buffer has
  // 512 bytes throughout; only the size told to the call changes. The required size is reported on
  // success and on failure alike.
  for (Case c : {Case{required - 1, false}, Case{required, true}, Case{4, false}, Case{256, true}}) {
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    reported = 0;
    EXPECT_EQ(SetupDiGetDeviceInterfaceDetailA(set.get(), &data, detail, c.size, &reported, nullptr) != FALSE, c.ok)
        << c.size;
    EXPECT_EQ(reported, required);
    if (c.ok) {
      EXPECT_EQ(std::string(detail->DevicePath), path);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
  }
}

TEST_F(SetupApi, DetailRejectsWrongSizeFieldsAndLeavesRequiredAlone) {
  DevSet set;
  SP_DEVICE_INTERFACE_DATA data;
  ASSERT_TRUE(set.interfaceAt(0, data));
  std::vector<char> buffer(256);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
  // This marker must survive all five calls below. A rejected argument leaves the output alone,
  // unlike a buffer that is too small, which reports the size.
  DWORD reported = 0xAAAAAAAA;
  // cbSize has to be the sizeof of the structure. The 5 is the header plus one path character
  // without the padding at the end, and it is refused like the others.
  for (DWORD bad : {0u, 5u, 6u, 9u}) {
    detail->cbSize = bad;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set.get(), &data, detail, 256, &reported, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  }
  // A null buffer goes only with size 0; claiming 256 bytes for it is an argument error and not a
  // size query.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set.get(), &data, nullptr, 256, &reported, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  EXPECT_EQ(reported, 0xAAAAAAAAu);
}

TEST_F(SetupApi, DeviceRecordIsFilledEvenThoughTheCallFails) {
  DevSet set;
  SP_DEVICE_INTERFACE_DATA data;
  ASSERT_TRUE(set.interfaceAt(1, data));
  SP_DEVINFO_DATA device = {};
  device.cbSize = sizeof device;
  device.DevInst = 0xAAAAAAAA;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set.get(), &data, nullptr, 0, nullptr, &device));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The marker set above is gone, so the failing call did fill the record. Turning DevInst back
  // into an instance ID then proves that it names the device at index 1 and not just some device.
  EXPECT_NE(device.DevInst, 0xAAAAAAAAu);
  char id[MAX_DEVICE_ID_LEN];
  ASSERT_EQ(CM_Get_Device_IDA(device.DevInst, id, sizeof id, 0), CR_SUCCESS);
  EXPECT_EQ(std::string(id), kestrelDevices()[1]);
}

TEST_F(SetupApi, DevInstIsStableAcrossSets) {
  DevSet a, b;
  SP_DEVINFO_DATA first, second;
  ASSERT_TRUE(a.deviceAt(2, first));
  ASSERT_TRUE(b.deviceAt(2, second));
  EXPECT_EQ(first.DevInst, second.DevInst);
  SP_DEVINFO_DATA opened = {};
  opened.cbSize = sizeof opened;
  // No device registers this class, so the set starts empty. Opening by instance ID still finds
  // the device, and gives the same DevInst as the two enumerated sets.
  DevSet empty({0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}});
  ASSERT_TRUE(SetupDiOpenDeviceInfoA(empty.get(), kestrelDevices()[2].c_str(), nullptr, 0, &opened));
  EXPECT_EQ(opened.DevInst, first.DevInst);
  EXPECT_FALSE(SetupDiOpenDeviceInfoA(empty.get(), "ROOT\\NOSUCH\\0000", nullptr, 0, &opened));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
}

// Records name their element within their own set: another set refuses them, a device filter
// gives that device's interface only.
TEST_F(SetupApi, RecordsBelongToTheirSet) {
  DevSet a, b;
  SP_DEVICE_INTERFACE_DATA data;
  SP_DEVINFO_DATA device;
  ASSERT_TRUE(a.interfaceAt(2, data));
  ASSERT_TRUE(a.deviceAt(2, device));
  // Set b has an element at index 2 as well, so the refusal comes from the record's origin and not
  // from an index out of range.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(b.get(), &data, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetupDiOpenDevRegKey(b.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ),
            reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SP_DEVICE_INTERFACE_DATA filtered = {};
  filtered.cbSize = sizeof filtered;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(b.get(), &device, &kKestrelGuid, 0, &filtered));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // With a device given, the index counts that device's interfaces only: 0 is its single interface
  // and 1 is already past the end, although the set holds three. An equal Reserved shows it is the
  // same element as the one found without the filter.
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(a.get(), &device, &kKestrelGuid, 0, &filtered));
  EXPECT_EQ(filtered.Reserved, data.Reserved);
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(a.get(), &device, &kKestrelGuid, 1, &filtered));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  SP_DEVINFO_DATA forged;
  // Both halves of the forged record are valid alone: DevInst belongs to element 1 and Reserved to
  // element 2. Only comparing one with the other exposes it.
  ASSERT_TRUE(a.deviceAt(1, forged));
  forged.Reserved += 1;  // names the next element, whose DevInst differs
  EXPECT_EQ(SetupDiOpenDevRegKey(a.get(), &forged, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ),
            reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SetupApi, EnumeratorAndAddressProperties) {
  DevSet set;
  SP_DEVINFO_DATA device;
  ASSERT_TRUE(set.deviceAt(0, device));  // device 0 function 0 behind the root port
  char name[16] = {};
  DWORD type = 0, required = 0;
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set.get(), &device, SPDRP_ENUMERATOR_NAME, &type,
                                                reinterpret_cast<BYTE*>(name), sizeof name, &required));
  EXPECT_EQ(std::string(name), "PCI");
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(required, 4u);
  // Three bytes would hold the letters of "PCI" but not the NUL, so the call fails and reports 4
  // again.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set.get(), &device, SPDRP_ENUMERATOR_NAME, &type,
                                                 reinterpret_cast<BYTE*>(name), 3, &required));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(required, 4u);

  ASSERT_TRUE(set.deviceAt(2, device));  // device 2 function 1
  DWORD address = 0;
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set.get(), &device, SPDRP_ADDRESS, &type,
                                                reinterpret_cast<BYTE*>(&address), 4, &required));
  // The device number sits in the high word and the function in the low one, so device 2 function
  // 1 reads as 0x20001.
  EXPECT_EQ(address, (2u << 16) | 1u);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set.get(), &device, 0x7777, &type, nullptr, 0, &required));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_REG_PROPERTY);
}

TEST_F(SetupApi, OpenDevRegKeyGivesAKeyOrInvalidHandleValue) {
  DevSet set;
  SP_DEVINFO_DATA device;
  ASSERT_TRUE(set.deviceAt(0, device));
  HKEY key = SetupDiOpenDevRegKey(set.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  // Failure is reported as INVALID_HANDLE_VALUE, unlike the registry functions, so a test for null
  // would let it through. A key that was opened counts in openCounts() and is closed with
  // RegCloseKey.
  ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(openCounts().registryKeys, 1u);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A key type of 0 names neither the hardware key nor the driver key.
  EXPECT_EQ(SetupDiOpenDevRegKey(set.get(), &device, DICS_FLAG_GLOBAL, 0, 0, KEY_READ),
            reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
  device.cbSize = 0;
  EXPECT_EQ(SetupDiOpenDevRegKey(set.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ),
            reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Four devices, three of them listed: device 2's interface is not present, so indexes 0, 1 and 2
// stand for devices 1, 3 and 4. Adding or reordering devices here shifts the indexes used in both
// tests below.
class SetupApiOddDevices : public SimwinFixture {
  MachineSpec machine() const override {
    MachineSpec m;
    NodeRef root = m.rootBridge("ACPI\\PNP0A08\\0", 0);
    m.kestrel(root, 1, 0).hardwareKey(false);
    m.kestrel(root, 2, 0).interfacePresent(false);
    m.kestrel(root, 3, 0).interfacePath(interfacePathOfLength(251, 1));
    m.kestrel(root, 4, 0).interfacePath(interfacePathOfLength(252, 2));
    return m;
  }
};

TEST_F(SetupApiOddDevices, MissingHardwareKeyAndAbsentInterface) {
  DevSet set;
  SP_DEVICE_INTERFACE_DATA data;
  EXPECT_TRUE(set.interfaceAt(2, data));
  EXPECT_FALSE(set.interfaceAt(3, data));  // the disabled interface is not listed
  SP_DEVINFO_DATA device;
  ASSERT_TRUE(set.deviceAt(0, device));
  EXPECT_EQ(SetupDiOpenDevRegKey(set.get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ),
            reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), ERROR_KEY_DOES_NOT_EXIST);
}

TEST_F(SetupApiOddDevices, PathsOf251And252CharactersNeed256And257Bytes) {
  DevSet set;
  for (DWORD index : {1u, 2u}) {
    SP_DEVICE_INTERFACE_DATA data;
    ASSERT_TRUE(set.interfaceAt(index, data));
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(set.get(), &data, nullptr, 0, &required, nullptr);
    // The size is 4 + length + 1, so index 1 with 251 characters needs 256 bytes and index 2 with
    // 252 needs 257. A fixed 256-byte buffer holds the first path and not the second.
    EXPECT_EQ(required, 255u + index);
  }
}

}  // namespace
}  // namespace simwin
