// The firmware load values as the shipped catalogue's rules work them out, checked against the
// simulated driver's own definitions of the version and the checksum.
#include "firmware_values.h"

#include <gtest/gtest.h>

#include "errors.h"
#include "simwin/kestrelDriver.h"

namespace kestrelctl {
namespace {

// Read from disk on each call, so a mistake in the catalogue that users get fails these tests.
Catalogue shipped() { return Catalogue::load(KESTRELCTL_CATALOGUE_FILE); }

// Gives no raw values, so the rules have to work them out, and returns the UsageError's text.
// "(accepted)" stands for a call that did not throw, which lets a wrongly accepted input show up
// as a plain mismatch.
std::string usageMessage(const Catalogue& catalogue, const std::vector<uint8_t>& image, const std::string& version) {
  try {
    workOutLoadValues(catalogue, image, std::nullopt, version);
  } catch (const UsageError& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(FirmwareValues, TheShippedRulesAreTheSimulatedDriversVersionAndChecksum) {
  Catalogue catalogue = shipped();
  // The second row uses the largest version, and its sum is 70000 x 255 = 17850000. The {0} row
  // has a byte sum of 0 and the smallest version that does not pack to 0.
  struct Case {
    std::vector<uint8_t> image;
    const char* version;
    uint32_t major, minor, patch;
  } cases[] = {
      {{1, 2, 3}, "2.5.0", 2, 5, 0},
      {std::vector<uint8_t>(70000, 0xFF), "65535.255.255", 65535, 255, 255},  // the sum passes 2^24
      {{0}, "0.0.1", 0, 0, 1},
      {{0x80}, "1.0.0", 1, 0, 0},
  };
  for (const auto& c : cases) {
    LoadValues values = workOutLoadValues(catalogue, c.image, std::nullopt, c.version);
    // Two separate definitions meet here: the catalogue's rules on the left and the driver's
    // functions on the right. A change to one side only fails the test.
    EXPECT_EQ(values.values[0], simwin::firmware::version(c.major, c.minor, c.patch)) << c.version;
    EXPECT_EQ(values.values[1], simwin::firmware::checksum(c.image.data(), c.image.size())) << c.version;
    EXPECT_TRUE(values.problems.empty()) << c.version;
    EXPECT_EQ(values.sources[0]["from"], "version");
    EXPECT_EQ(values.sources[1]["from"], "image");
  }
}

TEST(FirmwareValues, ByteSumWrapsAtItsWidth) {
  std::vector<uint8_t> image(300, 0xFF);
  // 300 x 255 = 76500 fits in 32 bits. At 16 bits 10964 is left, and at 8 bits 212.
  EXPECT_EQ(byteSum(image, 32), 300u * 255u);
  EXPECT_EQ(byteSum(image, 16), (300u * 255u) % 65536u);
  EXPECT_EQ(byteSum(image, 8), (300u * 255u) % 256u);
  EXPECT_EQ(byteSum({}, 32), 0u);
}

TEST(FirmwareValues, AMissingOrMalformedVersionSaysWhichValueAndHowToGiveIt) {
  Catalogue catalogue = shipped();
  std::vector<uint8_t> image{1, 2, 3};
  // An empty version means that none was given, which earns a different message from a malformed
  // one.
  EXPECT_EQ(usageMessage(catalogue, image, ""),
            "the driver needs value1, the image's version, which only you know: give it with --firmware-version "
            "MAJOR.MINOR.PATCH, for example --firmware-version 2.5.0");
  // The limits are those of the packed number: 255 is the last minor that fits in 8 bits, and
  // 65535 the last major that fits in 16. An empty part, as in "2..0", is refused and not read as
  // 0.
  struct Case {
    const char* version;
    const char* message;
  } cases[] = {
      {"2.5", "'2.5' is not a version MAJOR.MINOR.PATCH"},
      {"2.5.0.1", "is not a version MAJOR.MINOR.PATCH"},
      {"2.256.0", "minor must be a number from 0 to 255"},
      {"65536.0.0", "major must be a number from 0 to 65535"},
      {"2.x.0", "minor must be a number"},
      {"2..0", "minor must be a number"},
      {"-1.0.0", "major must be a number"},
      {"0.0.0", "packs to 0, which the driver refuses"},
  };
  for (const auto& c : cases) {
    std::string message = usageMessage(catalogue, image, c.version);
    EXPECT_NE(message.find(c.message), std::string::npos) << c.version << ": " << message;
  }
}

TEST(FirmwareValues, GivenValuesGoAsTheyAreAndTheRulesSayWhatTheDriverWillThink) {
  Catalogue catalogue = shipped();
  std::vector<uint8_t> image{10, 20};
  uint32_t version = simwin::firmware::version(2, 5, 0);
  // The bytes 10 and 20 add up to 30, so 30 is right and 31 (0x1f) is one off. kNoChecksum raises
  // no problem although it is not the sum.
  struct Case {
    std::array<uint32_t, 2> given;
    std::size_t problems;
    const char* first;
  } cases[] = {
      {{version, 30}, 0, ""},
      {{version, simwin::firmware::kNoChecksum}, 0, ""},
      {{0, 30}, 1, "value1 (version) is 0, which the driver refuses"},
      {{version, 31}, 1, "value2 (checksum) is 0x0000001f, but the image's byte-sum is 0x0000001e"},
  };
  for (const auto& c : cases) {
    LoadValues values = workOutLoadValues(catalogue, image, c.given, "");
    // Values that raise a problem are still returned as given: they are reported, not corrected,
    // and the caller decides what to do.
    EXPECT_EQ(values.values, c.given);
    // Fatal, so that problems[0] is read only when it exists.
    ASSERT_EQ(values.problems.size(), c.problems) << c.given[0] << " " << c.given[1];
    if (c.problems) {
      EXPECT_EQ(values.problems[0], c.first);
    }
  }
  // One byte over the limit. The bytes are all 0, so the sum is 0 as well and agrees with the
  // given 0, which leaves the size as the single problem.
  std::vector<uint8_t> tooLarge(simwin::firmware::kMaxImageSize + 1, 0);
  LoadValues large = workOutLoadValues(catalogue, tooLarge, std::array<uint32_t, 2>{version, 0}, "");
  ASSERT_EQ(large.problems.size(), 1u);
  EXPECT_EQ(large.problems[0], "the image has 16777217 bytes; the driver takes at most 16777216");
}

TEST(FirmwareValues, ACatalogueWithoutRulesAsksForRawValues) {
  Catalogue bare = Catalogue::parse(R"([{"name": "a", "id": 1, "type": "u32"}])", "bare.json");
  // The message names the catalogue by the name given to parse, so the user knows which one lacks
  // the rules.
  EXPECT_EQ(usageMessage(bare, {1}, ""),
            "catalogue bare.json does not say how this driver's firmware load values are worked out: give them with "
            "--values A B");
  // Both values are 0, which the shipped rules would object to in value1; without rules no
  // objection can be made.
  LoadValues given = workOutLoadValues(bare, {1}, std::array<uint32_t, 2>{0, 0}, "");
  EXPECT_TRUE(given.problems.empty()) << "nothing to judge them by";
  Catalogue noVersion = Catalogue::parse(R"({"attributes": [], "firmware": {"load": {
      "value1": {"name": "kind", "from": "constant", "value": 7},
      "value2": {"name": "sum", "from": "image", "rule": "byte-sum", "bits": 8}}}})",
                                         "fixed.json");
  LoadValues fixed = workOutLoadValues(noVersion, {200, 100}, std::nullopt, "");
  // The constant is passed through, and 200 + 100 = 300 leaves 44 at 8 bits.
  EXPECT_EQ(fixed.values, (std::array<uint32_t, 2>{7, 44}));
  // A version that no value would use is refused instead of being dropped silently.
  EXPECT_NE(usageMessage(noVersion, {1}, "1.0.0").find("takes no firmware version"), std::string::npos);
}

}  // namespace
}  // namespace kestrelctl
