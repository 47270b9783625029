// The registry's finer rules: what RegQueryValueExA writes, in which order, and how
// RegOpenKeyExA treats its root key. Only the calls of zyvela/os/windows.h.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "zyvela/os/windows.h"

namespace {

const char kVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kVersionKey, 0, KEY_READ, &key), ERROR_SUCCESS); }
  void TearDown() override { EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS); }
  HKEY key = nullptr;
};

// A value that is not there, asked for its size only, has size 0.
TEST_F(Registry, AMissingValueHasSizeZero) {
  DWORD size = 123;
  EXPECT_EQ(RegQueryValueExA(key, "NoSuchValue-9d3c6b2e", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(size, 0u);
}

// lpType and lpcbData may be one variable: the size is read before the type is written, so a
// buffer of exactly the value's size is enough.
TEST_F(Registry, TheSizeIsReadBeforeTheTypeIsWritten) {
  DWORD type = 0, needed = 0;
  ASSERT_EQ(RegQueryValueExA(key, "CurrentVersion", nullptr, &type, nullptr, &needed), ERROR_SUCCESS);
  ASSERT_EQ(type, static_cast<DWORD>(REG_SZ));
  ASSERT_GT(needed, static_cast<DWORD>(REG_SZ)) << "the type, written first, would make the size too small";
  char expected[64] = "", text[64] = "";
  ASSERT_LE(needed, sizeof expected);
  DWORD size = needed;
  ASSERT_EQ(RegQueryValueExA(key, "CurrentVersion", nullptr, nullptr, reinterpret_cast<BYTE*>(expected), &size),
            ERROR_SUCCESS);
  DWORD both = needed;
  EXPECT_EQ(RegQueryValueExA(key, "CurrentVersion", nullptr, &both, reinterpret_cast<BYTE*>(text), &both),
            ERROR_SUCCESS);
  EXPECT_EQ(std::memcmp(text, expected, needed), 0);
}

// RegOpenKeyExA with no root key fails and leaves the result alone; a NULL or empty subkey of a
// predefined key answers that key itself; of a predefined key's value only the low 32 bits count.
TEST(RegistryRoots, RegOpenKeyExAAndItsRootKey) {
  HKEY untouched = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x5A5A5A50));
  HKEY result = untouched;
  EXPECT_EQ(RegOpenKeyExA(nullptr, "SOFTWARE", 0, KEY_READ, &result), ERROR_INVALID_HANDLE);
  EXPECT_EQ(result, untouched);

  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    result = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, none, 0, KEY_READ, &result), ERROR_SUCCESS);
    EXPECT_EQ(result, HKEY_LOCAL_MACHINE) << (none ? "empty subkey" : "NULL subkey");
    EXPECT_EQ(RegCloseKey(result), ERROR_SUCCESS);
  }

  // HKEY_LOCAL_MACHINE is (LONG)0x80000002 widened with its sign; the same 32 bits widened with
  // zeros name it too.
  const HKEY zeroExtended = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));
  ASSERT_NE(zeroExtended, HKEY_LOCAL_MACHINE);
  result = nullptr;
  ASSERT_EQ(RegOpenKeyExA(zeroExtended, kVersionKey, 0, KEY_READ, &result), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(result, "CurrentVersion", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(RegCloseKey(result), ERROR_SUCCESS);
}

}  // namespace
