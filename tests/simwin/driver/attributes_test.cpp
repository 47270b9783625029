// Attributes of the simulated driver: defaults, the get size rules and the set rules.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/simwin/driver/driverRequests.h"

namespace {

using namespace driverTest;
class DriverAttributes : public NothingLeftOpen {};
namespace attr = simwin::attribute;
namespace st = simwin::driverStatus;

struct TextDefault {
  uint32_t id;
  const char* value;
};

TEST_F(DriverAttributes, TextDefaultsOfAPlainDevice) {
  // Bus 3 and device 0x1C are nonzero so that the location shows in the expected serial number, as
  // the digits 031C.
  KestrelDriver driver(identityAt(3, 0x1C, 0));
  const TextDefault cases[] = {
      {attr::kSerialNumber, "KS031C000992"},
      {attr::kModelName, "Kestrel KX16 Cable Adapter"},
      {attr::kFirmwareVersion, "2.4.0"},
      {attr::kAlias, ""},
      {attr::kPendingFirmwareVersion, ""},
  };
  for (const TextDefault& c : cases) {
    SCOPED_TRACE(c.id);
    // An empty text still has to arrive as one NUL byte: getText rejects a reported size of 0, so
    // the "" cases check that too.
    EXPECT_EQ(getText(driver, c.id), c.value);
  }
}

TEST_F(DriverAttributes, NumberDefaultsOfAPlainDevice) {
  KestrelDriver driver(identityAt(0, 0, 0));
  const std::pair<uint32_t, uint32_t> cases[] = {
      {attr::kVendorId, 0x1E7A}, {attr::kDeviceId, 0x16},   {attr::kLinkSpeed, 16},
      {attr::kLinkWidth, 16},    {attr::kLinkState, 1},     {attr::kTemperature, 42},
      {attr::kBeacon, 0},        {attr::kStagedFirmwareSize, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(getU32(driver, c.first), c.second);
  }
}

TEST_F(DriverAttributes, SerialNumbersDifferByLocationAndIdentityOverrides) {
  KestrelDriver a(identityAt(1, 0, 0));
  // The two devices differ in the function number alone, the smallest difference in location.
  KestrelDriver b(identityAt(1, 0, 1));
  EXPECT_NE(getText(a, attr::kSerialNumber), getText(b, attr::kSerialNumber));

  simwin::detail::DriverIdentity identity = identityAt(1, 0, 0);
  // Strings given in the identity take the place of the defaults the driver otherwise reports.
  identity.serialNumber = "SN-0042";
  identity.model = "Bench Adapter";
  identity.firmwareVersion = "9.1.3";
  KestrelDriver given(identity);
  EXPECT_EQ(getText(given, attr::kSerialNumber), "SN-0042");
  EXPECT_EQ(getText(given, attr::kModelName), "Bench Adapter");
  EXPECT_EQ(getText(given, attr::kFirmwareVersion), "9.1.3");
}

// The two-call size protocol at its boundary: the model name "Kestrel KX16 Cable Adapter" is 26
// bytes, 27 with its NUL.
TEST_F(DriverAttributes, TextGetSizeRules) {
  KestrelDriver driver(identityAt(0, 0, 0));
  const uint32_t needed = 27;
  struct Case {
    bool nullBuffer;
    uint32_t size;
    int32_t status;
    bool written;
  };
  const Case cases[] = {
      {true, 0, st::kBufferTooSmall, false},   // size query
      {true, 64, st::kNullBuffer, false},      // null address with a size
      {false, 0, st::kBufferTooSmall, false},  // empty buffer
      {false, needed - 1, st::kBufferTooSmall, false},
      {false, needed, st::kOk, true},
      {false, 200, st::kOk, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "null " << c.nullBuffer << " size " << c.size);
    char buffer[256];
    // The fill byte exposes a stray write, both past the value on success and at the start of the
    // buffer on failure.
    std::memset(buffer, 0xCC, sizeof buffer);
    const GetResult r = get(driver, attr::kModelName, c.nullBuffer ? nullptr : buffer, c.size);
    EXPECT_EQ(r.call.calls, 1);
    // A bad buffer is not a failed request. The request succeeds with a full reply, and the
    // refusal is in the reply's status.
    EXPECT_EQ(r.call.error, 0u);
    EXPECT_EQ(r.call.bytes, sizeof(kestrelGetAttributeReply));
    EXPECT_EQ(r.status, c.status);
    // The needed size is reported in each case, even for a null address, so a caller can learn it
    // from a failed get.
    EXPECT_EQ(r.size, needed);
    if (c.written) {
      EXPECT_STREQ(buffer, "Kestrel KX16 Cable Adapter");
      EXPECT_EQ(static_cast<unsigned char>(buffer[needed]), 0xCC) << "wrote past the value";
    } else {
      EXPECT_EQ(static_cast<unsigned char>(buffer[0]), 0xCC) << "wrote on failure";
    }
  }
}

// Unlike text, a number does not accept a larger buffer: 8 bytes fail just as 3 do. The size is
// judged before the address, so null with size 0 is kWrongSize and null with size 4 is
// kNullBuffer.
TEST_F(DriverAttributes, NumberGetNeedsExactlyFourBytes) {
  KestrelDriver driver(identityAt(0, 0, 0));
  struct Case {
    bool nullBuffer;
    uint32_t size;
    int32_t status;
  };
  const Case cases[] = {
      {false, 0, st::kWrongSize}, {false, 3, st::kWrongSize}, {false, 5, st::kWrongSize},
      {false, 8, st::kWrongSize}, {true, 0, st::kWrongSize},  {true, 4, st::kNullBuffer},
      {false, 4, st::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "null " << c.nullBuffer << " size " << c.size);
    unsigned char buffer[8];
    std::memset(buffer, 0xCC, sizeof buffer);
    const GetResult r = get(driver, attr::kLinkWidth, c.nullBuffer ? nullptr : buffer, c.size);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.size, 4u);
    if (c.status == st::kOk) {
      // The value 16 is stored low byte first in four bytes, and the other four must keep their
      // fill.
      const unsigned char expected[8] = {16, 0, 0, 0, 0xCC, 0xCC, 0xCC, 0xCC};
      EXPECT_EQ(std::memcmp(buffer, expected, sizeof buffer), 0);
    } else {
      EXPECT_EQ(buffer[0], 0xCC);
    }
  }
}

TEST_F(DriverAttributes, UnknownIdentifiersReportNothing) {
  KestrelDriver driver(identityAt(0, 0, 0));
  // The identifiers lie just outside the valid range and far beyond it. The reported size is 0,
  // whereas a known attribute reports its needed size even when the get fails.
  for (uint32_t id : {0u, attr::kLast + 1, 0x100u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    uint32_t value = 0;
    const GetResult r = get(driver, id, &value, sizeof value);
    EXPECT_EQ(r.status, st::kUnknownAttribute);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(setU32(driver, id, 1).status, st::kUnknownAttribute);
  }
}

TEST_F(DriverAttributes, EveryReadOnlyAttributeRefusesASetAndKeepsItsValue) {
  KestrelDriver driver(identityAt(0, 0, 0));
  for (uint32_t id = attr::kFirst; id <= attr::kLast; ++id) {
    // The alias and the beacon are the two writable attributes and have their own tests.
    if (id == attr::kAlias || id == attr::kBeacon) continue;
    SCOPED_TRACE(id);
    std::string before;
    uint32_t number = 0;
    // attributeText returns false for a number, which tells the type apart; attributeU32 then runs
    // for numbers alone and fills number.
    const bool text = driver.attributeText(id, before);
    ASSERT_TRUE(text || driver.attributeU32(id, number));
    // Both kinds of set are tried whatever the attribute's type. One of them has the wrong type,
    // yet the status must still be kReadOnly, so access is judged before the value.
    EXPECT_EQ(setU32(driver, id, 77).status, st::kReadOnly);
    EXPECT_EQ(setText(driver, id, "x").status, st::kReadOnly);
    if (text) {
      EXPECT_EQ(getText(driver, id), before);
    } else {
      EXPECT_EQ(getU32(driver, id), number);
    }
  }
}

TEST_F(DriverAttributes, AliasSetRules) {
  KestrelDriver driver(identityAt(0, 0, 0));
  // The longest alias is accepted and one character more is refused, which pins the limit from
  // both sides.
  const std::string longest(simwin::kMaxAliasLength, 'a');
  EXPECT_EQ(setText(driver, attr::kAlias, longest).status, st::kOk);
  EXPECT_EQ(getText(driver, attr::kAlias), longest);
  EXPECT_EQ(setText(driver, attr::kAlias, longest + "b").status, st::kTextTooLong);
  EXPECT_EQ(getText(driver, attr::kAlias), longest) << "a refused set changed the value";

  // The text ends at its first NUL; the NUL itself may or may not be sent.
  EXPECT_EQ(set(driver, attr::kAlias, "rack-7\0junk", 11).status, st::kOk);
  EXPECT_EQ(getText(driver, attr::kAlias), "rack-7");
  // Seven bytes include the NUL, while the previous set sent other bytes. Both reduce to rack-7,
  // so the driver must compare the texts and not the raw buffers.
  EXPECT_EQ(set(driver, attr::kAlias, "rack-7", 7).status, st::kValueUnchanged);
  // A long buffer whose text ends in time is accepted.
  std::string padded = "short";
  // setText sends the full 200 bytes, of which 5 are text.
  padded.resize(200, '\0');
  EXPECT_EQ(setText(driver, attr::kAlias, padded).status, st::kOk);
  EXPECT_EQ(getText(driver, attr::kAlias), "short");

  // A null address is an error when a size comes with it; with size 0 it is a valid way to clear
  // the alias.
  EXPECT_EQ(set(driver, attr::kAlias, nullptr, 5).status, st::kNullBuffer);
  EXPECT_EQ(set(driver, attr::kAlias, nullptr, 0).status, st::kOk);
  EXPECT_EQ(getText(driver, attr::kAlias), "");
}

TEST_F(DriverAttributes, BeaconSetRules) {
  KestrelDriver driver(identityAt(0, 0, 0));
  const uint64_t eight = 1;
  struct Case {
    const void* value;
    uint32_t size;
    int32_t status;
    uint32_t after;
  };
  const uint32_t one = 1, two = 2;
  // The cases share one driver and depend on their order: the first turns the beacon on, the
  // second repeats it, and the later ones must leave it at 1. Null with size 0 gives kWrongSize
  // because the size is judged before the address.
  const Case cases[] = {
      {&one, 4, st::kOk, 1},           {&one, 4, st::kValueUnchanged, 1}, {&two, 4, st::kInvalidValue, 1},
      {&eight, 8, st::kWrongSize, 1},  {&one, 3, st::kWrongSize, 1},      {nullptr, 4, st::kNullBuffer, 1},
      {nullptr, 0, st::kWrongSize, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " status " << c.status);
    const StatusResult r = set(driver, attr::kBeacon, c.value, c.size);
    EXPECT_EQ(r.call.error, 0u);
    EXPECT_EQ(r.call.bytes, sizeof(kestrelStatusReply));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(getU32(driver, attr::kBeacon), c.after);
  }
}

TEST_F(DriverAttributes, TestHooksReachEveryAttributeOfTheirType) {
  KestrelDriver driver(identityAt(0, 0, 0));
  // The hooks bypass the access rule: both attributes are read-only to a set request.
  driver.setAttributeU32(attr::kLinkState, simwin::linkState::kDown);
  driver.setAttributeText(attr::kSerialNumber, std::string(100, 's'));
  EXPECT_EQ(getU32(driver, attr::kLinkState), simwin::linkState::kDown);
  // The hook cuts an overlong text to kMaxTextLength instead of refusing it, unlike a set of the
  // alias.
  EXPECT_EQ(getText(driver, attr::kSerialNumber), std::string(simwin::kMaxTextLength, 's'));
  std::string text;
  uint32_t number = 0;
  // A reader for the wrong type, or for an unknown identifier, returns false.
  EXPECT_FALSE(driver.attributeText(attr::kLinkState, text));
  EXPECT_FALSE(driver.attributeU32(attr::kSerialNumber, number));
  EXPECT_FALSE(driver.attributeU32(0, number));
}

// The command-line tool's catalogue describes exactly the driver's attributes.
TEST_F(DriverAttributes, CatalogueMatchesTheDriver) {
  std::ifstream file(KESTREL_SOURCE_DIR "/tools/catalogue/simulated-driver.json");
  ASSERT_TRUE(file.good());
  const nlohmann::json document = nlohmann::json::parse(file);
  ASSERT_TRUE(document.is_object());  // doc/catalogue.md: the attributes are its "attributes"
  const nlohmann::json& catalogue = document.at("attributes");
  ASSERT_TRUE(catalogue.is_array());
  // The identifiers from kFirst to kLast have no gaps, so their span gives the expected number of
  // entries.
  EXPECT_EQ(catalogue.size(), simwin::attribute::kLast - simwin::attribute::kFirst + 1);
  KestrelDriver driver(identityAt(0, 0, 0));
  for (const nlohmann::json& entry : catalogue) {
    const uint32_t id = entry.at("id").get<uint32_t>();
    SCOPED_TRACE(entry.at("name").get<std::string>());
    std::string text;
    uint32_t number = 0;
    const std::string type = entry.at("type").get<std::string>();
    // The comparison works in both directions: an entry called text must be readable as text, and
    // one called anything else must not be.
    EXPECT_EQ(type == "text", driver.attributeText(id, text));
    EXPECT_EQ(type == "u32", driver.attributeU32(id, number));
    // Writability is probed with a set of 0. For the alias that is four NUL bytes, an empty text,
    // and for the beacon its default, so neither answers kReadOnly.
    const bool writable = setU32(driver, id, 0).status != st::kReadOnly;
    EXPECT_EQ(entry.at("access").get<std::string>(), writable ? "read-write" : "read");
    EXPECT_FALSE(entry.at("description").get<std::string>().empty());
  }
}

}  // namespace
