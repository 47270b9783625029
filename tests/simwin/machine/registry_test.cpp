/*
 * Reads the simulated device registry through the Windows calls and checks buffer sizes, name
 * matching, closed keys and changes made from the control side. The fixture goes from the device
 * set to the device's key and then to its BusProperties subkey, and keeps all three open for the
 * test. Changes made through the control functions must show up in those open keys at once,
 * without reopening them.
 */
#include <cstring>

#include "tests/simwin/machine/helpers.h"

namespace simwin {
namespace {

// Opens BusProperties of the only device; closes everything at the end.
class Registry : public SimwinFixture {
 protected:
  MachineSpec machine() const override { return test::oneDevice(); }
  void SetUp() override {
    SimwinFixture::SetUp();
    set_ = std::make_unique<test::DevSet>();
    SP_DEVINFO_DATA device;
    ASSERT_TRUE(set_->deviceAt(0, device));
    // SetupDiOpenDevRegKey signals failure with INVALID_HANDLE_VALUE instead of null, which is why
    // devKey_ starts with that value and bus_ with null.
    devKey_ = SetupDiOpenDevRegKey(set_->get(), &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    ASSERT_NE(devKey_, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    ASSERT_EQ(RegOpenKeyExA(devKey_, "BusProperties", 0, KEY_READ, &bus_), ERROR_SUCCESS);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT ended SetUp early, so each key is closed only if it was
    // opened. The subkey goes first, then its parent, then the device set.
    if (bus_) RegCloseKey(bus_);
    if (devKey_ != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) RegCloseKey(devKey_);
    set_.reset();
    SimwinFixture::TearDown();
  }
  std::unique_ptr<test::DevSet> set_;
  HKEY devKey_ = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
  HKEY bus_ = nullptr;
};

TEST_F(Registry, QueryFollowsTheDocumentedBufferRules) {
  struct Case {
    const char* name;
    bool withBuffer;
    DWORD size;
    LSTATUS result;
    // The size after the call is what the value needs, even if the buffer was too small. With size
    // 3 the call reports ERROR_MORE_DATA, sets the size to 4 and copies nothing.
    DWORD typeOut, sizeOut;
    bool copied;
  };
  const Case cases[] = {
      {"pciFunctionNumber", true, 4, ERROR_SUCCESS, REG_DWORD, 4, true},
      {"pciFunctionNumber", true, 8, ERROR_SUCCESS, REG_DWORD, 4, true},
      {"pciFunctionNumber", true, 3, ERROR_MORE_DATA, REG_DWORD, 4, false},
      {"pciFunctionNumber", true, 0, ERROR_MORE_DATA, REG_DWORD, 4, false},
      {"pciFunctionNumber", false, 0, ERROR_SUCCESS, REG_DWORD, 4, false},
      {"PCIFUNCTIONNUMBER", true, 4, ERROR_SUCCESS, REG_DWORD, 4, true},
      {"NoSuchValue", true, 4, ERROR_FILE_NOT_FOUND, REG_NONE, 4, false},
  };
  for (const Case& c : cases) {
    uint8_t buffer[8];
    // The filler reveals any byte that was written. The function number is 1, stored low byte
    // first, so a copied value turns buffer[0] from 0xCC into 1.
    std::memset(buffer, 0xCC, sizeof buffer);
    DWORD type = 0xAAAAAAAA, size = c.size;
    EXPECT_EQ(RegQueryValueExA(bus_, c.name, nullptr, &type, c.withBuffer ? buffer : nullptr, &size), c.result)
        << c.name << " " << c.size;
    EXPECT_EQ(type, c.typeOut) << c.name;
    EXPECT_EQ(size, c.sizeOut) << c.name << " " << c.size;
    EXPECT_EQ(buffer[0], c.copied ? 1 : 0xCC) << c.name << " " << c.size;
    EXPECT_EQ(buffer[4], 0xCC);  // never past the value
  }
  uint8_t buffer[4];
  // A buffer without a size is refused, because the call could not know how much it may write.
  EXPECT_EQ(RegQueryValueExA(bus_, "pciBusNumber", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, SubkeysAreCaseInsensitiveAndAMissingOneGivesNull) {
  // A non-null start value shows that the failed open clears the key.
  HKEY sub = reinterpret_cast<HKEY>(0x1234);
  EXPECT_EQ(RegOpenKeyExA(devKey_, "NoSuchStore", 0, KEY_READ, &sub), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(sub, nullptr);
  ASSERT_EQ(RegOpenKeyExA(devKey_, "deviceproperties", 0, KEY_READ, &sub), ERROR_SUCCESS);
  char serial[32];
  DWORD size = sizeof serial;
  EXPECT_EQ(RegQueryValueExA(sub, "serialNumber", nullptr, nullptr, reinterpret_cast<BYTE*>(serial), &size), 0);
  EXPECT_STREQ(serial, "KST-ONE");
  EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
  // The closed key's value must stay invalid, both for a second close here and for the query
  // below.
  EXPECT_EQ(RegCloseKey(sub), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExA(sub, "serialNumber", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, ControlApiChangesWhatOpenKeysRead) {
  const std::string id = kestrelDevices()[0];
  // The value now claims 8 bytes, so the 4-byte buffer that normally fits is too small.
  corruptRegistryValue(id, "BusProperties", "pciBusNumber", 8);
  DWORD size = 4, value = 0;
  EXPECT_EQ(RegQueryValueExA(bus_, "pciBusNumber", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  setRegistryValue(id, "BusProperties", "pciBusNumber", RegValue::dword(7));
  // The failed query above replaced the size with 8, so it has to be set back to the real size of
  // value.
  size = 4;
  EXPECT_EQ(RegQueryValueExA(bus_, "pciBusNumber", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), 0);
  EXPECT_EQ(value, 7u);
  EXPECT_TRUE(removeRegistryValue(id, "BusProperties", "pciBusNumber"));
  EXPECT_EQ(RegQueryValueExA(bus_, "pciBusNumber", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // The device key stays usable after its store is gone, so the open below fails for the missing
  // subkey and not for a bad handle.
  EXPECT_TRUE(removeRegistryStore(id, "BusProperties"));
  HKEY sub = nullptr;
  EXPECT_EQ(RegOpenKeyExA(devKey_, "BusProperties", 0, KEY_READ, &sub), ERROR_FILE_NOT_FOUND);
  // An unknown device id is an error, and no device is created for it.
  EXPECT_THROW(setRegistryValue("PCI\\NO\\SUCH", "BusProperties", "x", RegValue::dword(1)), std::invalid_argument);
}

}  // namespace
}  // namespace simwin
