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

  // HKEY_LOCAL_MACHINE is (LONG)0x80000002 widened with its sign; the same 32 bits widened with
  // zeros, or under other high bits, name it too, and come back as they were passed.
  const HKEY zeroExtended = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));
  const HKEY otherHighBits = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234567880000002ull));
  ASSERT_NE(zeroExtended, HKEY_LOCAL_MACHINE);
  for (HKEY root : {HKEY_LOCAL_MACHINE, zeroExtended, otherHighBits}) {
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
      result = nullptr;
      EXPECT_EQ(RegOpenKeyExA(root, none, 0, KEY_READ, &result), ERROR_SUCCESS);
      EXPECT_EQ(result, root) << (none ? "empty subkey of " : "NULL subkey of ") << root;
      EXPECT_EQ(RegCloseKey(result), ERROR_SUCCESS);
    }
  }
  result = nullptr;
  ASSERT_EQ(RegOpenKeyExA(zeroExtended, kVersionKey, 0, KEY_READ, &result), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(result, "CurrentVersion", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_GT(size, 0u);
  EXPECT_EQ(RegCloseKey(result), ERROR_SUCCESS);
}

// A root that is not NULL but names no key fails as NULL does, but writes NULL to the result, as
// a subkey that is not there does (Windows documents neither; Wine does so).
TEST(RegistryRoots, ARootThatIsNoKeyGivesANullResult) {
  HKEY closed = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &closed), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  for (HKEY root : {reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE), closed}) {
    HKEY result = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x5A5A5A50));
    EXPECT_EQ(RegOpenKeyExA(root, "Microsoft", 0, KEY_READ, &result), ERROR_INVALID_HANDLE) << root;
    EXPECT_EQ(result, nullptr) << root;
  }
}

// A subkey is a path below the key: one that begins with a backslash fails with
// ERROR_BAD_PATHNAME, while a doubled or a trailing backslash still names the key.
TEST(RegistryRoots, ASubkeyPathDoesNotBeginWithABackslash) {
  struct Case {
    const char* subkey;
    LSTATUS expected;
  };
  const Case cases[] = {
      {"\\SOFTWARE", ERROR_BAD_PATHNAME},
      {"\\SOFTWARE\\Microsoft", ERROR_BAD_PATHNAME},
      {"SOFTWARE\\", ERROR_SUCCESS},
      {"SOFTWARE\\\\Microsoft", ERROR_SUCCESS},
      {"SOFTWARE\\Microsoft\\", ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    HKEY result = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x5A5A5A50));
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.subkey, 0, KEY_READ, &result), c.expected) << c.subkey;
    if (c.expected == ERROR_SUCCESS) {
      EXPECT_EQ(RegCloseKey(result), ERROR_SUCCESS) << c.subkey;
    } else {
      EXPECT_EQ(result, nullptr) << c.subkey;
    }
  }
}

}  // namespace
