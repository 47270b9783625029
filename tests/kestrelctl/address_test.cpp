/*
 * Checks how kestrelctl turns command-line text into device addresses, numbers and list filters,
 * and how it prints addresses back. The parsers return an optional-like result, so each table of
 * good input asserts that there is a value before looking into it, and each list of bad input
 * expects none. Device addresses and plain numbers follow different rules: 0300 is a valid hex
 * identifier, but is refused as a number.
 */
#include "address.h"

#include <gtest/gtest.h>

namespace kestrelctl {
namespace {

// A location packs into 16 bits as bus * 256 + device * 8 + function: 01:02.3 gives 0x0100 + 0x10
// + 3 = 0x0113, and ff:1f.7 fills all the bits. Bare 768 is read as 0x0768, not as decimal 0x0300.
TEST(DeviceAddress, IdentifiersAndLocations) {
  struct Case {
    const char* text;
    bool byLocation;
    uint16_t identifier;
  } cases[] = {
      // Identifiers are hex as PCI users type them, with or without 0x: never decimal.
      {"0x0300", false, 0x0300}, {"0300", false, 0x0300}, {"300", false, 0x0300}, {"768", false, 0x0768},
      {"0xffff", false, 0xffff}, {"FFFF", false, 0xffff}, {"10", false, 0x0010},  {"0", false, 0},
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
  // The limits come from the field widths: device 20 is above 1f, function 8 above 7 and bus 103
  // above ff. A domain is accepted only if it is zero, since the identifier has no room for one.
  for (const char* text : {"", "0x", "0x10000", "65536", "12345", "-1", "0x-1", "x300", "0x03 00", "03:00", "03.00:0", "03:20.0", "03:00.8",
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

TEST(Numbers, ALeadingZeroIsRefusedWithAHintNotReadAsDecimal) {
  EXPECT_EQ(parseU32("0x0300"), 0x300u);
  // A lone 0 stays valid; the refusal starts when another digit follows it.
  for (const char* text : {"0300", "00", "010", "0123456789"}) EXPECT_FALSE(parseU32(text)) << text;
  EXPECT_EQ(numberProblem("0300", UINT32_MAX), "'0300' has a leading zero: write 0x300 for hex or 300 for decimal");
  // 0a cannot be decimal, so the hint offers the hex spelling alone.
  EXPECT_EQ(numberProblem("0a", UINT32_MAX), "'0a' has a leading zero: write 0xa for hex");
  EXPECT_NE(numberProblem("12abc", UINT32_MAX).find("not a number from 0 to 4294967295"), std::string::npos);
}

// A part left out or given as * matches anything, and text without a colon or dot names a device
// on any bus. So 1c matches 0x00e0 and 0x01e0, because 0xe0 / 8 = 0x1c, but not 0x00e8, which is
// device 1d. Empty text matches everything.
TEST(Filters, SlotFiltersAsLspciTakesThem) {
  struct Case {
    const char* text;
    uint16_t identifier;
    bool matches;
  } cases[] = {
      {"03:00.0", 0x0300, true}, {"03:00.1", 0x0300, false}, {"03:", 0x0307, true},     {"04:", 0x0300, false},
      {"1c", 0x00e0, true},      {"1c", 0x01e0, true},       {"1c", 0x00e8, false},     {".1", 0x8011, true},
      {".1", 0x8010, false},     {"80:02", 0x8011, true},    {"*:02.*", 0x0010, true},  {"", 0x1234, true},
      {"0000:80:02.1", 0x8011, true}, {"3:0.0", 0x0300, true},
  };
  for (const auto& c : cases) {
    auto filter = parseLocationFilter(c.text);
    ASSERT_TRUE(filter) << c.text;
    EXPECT_EQ(filter->matches(c.identifier), c.matches) << c.text << " on " << formatLocation(c.identifier);
  }
  for (const char* text : {"100:", "20", ".8", "0001:03:00.0", "03:00.0.0", "g3:", "03:00.0x"}) {
    EXPECT_FALSE(parseLocationFilter(text)) << text;
  }
}

TEST(Filters, IdFilters) {
  auto both = parseIdFilter("1e7a:0016");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->vendor, 0x1e7au);
  EXPECT_EQ(both->device, 0x16u);
  // A side left empty or given as * stays unset, which differs from an ID of zero. The colon is
  // required, so 1e7a alone is refused, and so is empty text, unlike in a slot filter.
  auto vendor = parseIdFilter("1E7A:");
  ASSERT_TRUE(vendor);
  EXPECT_EQ(vendor->vendor, 0x1e7au);
  EXPECT_FALSE(vendor->device);
  auto device = parseIdFilter("*:16");
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->vendor);
  EXPECT_EQ(device->device, 0x16u);
  for (const char* text : {"1e7a", "1e7a:0016:0300", "10000:", "x:1", ""}) EXPECT_FALSE(parseIdFilter(text)) << text;
}

}  // namespace
}  // namespace kestrelctl
