#include "address.h"

#include <gtest/gtest.h>

namespace kestrelctl {
namespace {

TEST(DeviceAddress, IdentifiersAndLocations) {
  struct Case {
    const char* text;
    bool byLocation;
    uint16_t identifier;
  } cases[] = {
      {"0x0300", false, 0x0300}, {"768", false, 0x0300},     {"0xffff", false, 0xffff}, {"0", false, 0},
      {"03:00.0", true, 0x0300}, {"0000:03:00.0", true, 0x0300}, {"01:02.3", true, 0x0113}, {"ff:1f.7", true, 0xffff},
      {"3:0.0", true, 0x0300},
  };
  for (const auto& c : cases) {
    auto address = parseDeviceAddress(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->byLocation, c.byLocation) << c.text;
    EXPECT_EQ(address->identifier, c.identifier) << c.text;
  }
  auto location = parseDeviceAddress("01:02.3");
  EXPECT_EQ(location->bus, 1);
  EXPECT_EQ(location->device, 2);
  EXPECT_EQ(location->function, 3);
}

TEST(DeviceAddress, MalformedTextIsRefused) {
  for (const char* text : {"", "0x", "0x10000", "65536", "-1", "0x03 00", "03:00", "03.00:0", "03:20.0", "03:00.8",
                           "103:00.0", "03:00.0x", "0001:03:00.0", "g3:00.0", "03:00.", ":00.0", "serial"}) {
    EXPECT_FALSE(parseDeviceAddress(text)) << text;
  }
}

TEST(DeviceAddress, Formatting) {
  EXPECT_EQ(formatIdentifier(0x0300), "0x0300");
  EXPECT_EQ(formatLocation(0x0300), "03:00.0");
  EXPECT_EQ(formatLocation(0xffff), "ff:1f.7");
  EXPECT_EQ(formatLocation(0x0113), "01:02.3");
}

TEST(Numbers, DecimalAndHexUpToTheLimit) {
  EXPECT_EQ(parseU32("0"), 0u);
  EXPECT_EQ(parseU32("4294967295"), 4294967295u);
  EXPECT_EQ(parseU32("0xFFFFFFFF"), 4294967295u);
  EXPECT_EQ(parseU32("0x10"), 16u);
  for (const char* text : {"4294967296", "0x100000000", "", "-1", "+1", "1.5", "12abc", " 1", "0x", "one"}) {
    EXPECT_FALSE(parseU32(text)) << text;
  }
}

}  // namespace
}  // namespace kestrelctl
