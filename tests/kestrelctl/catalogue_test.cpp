/*
 * Feeds JSON catalogues to Catalogue::parse and Catalogue::load and checks what comes out: lookups
 * by name, id, role and status code, the firmware rules, and the UsageError raised for a text or
 * file that cannot be used. Two raw-string catalogues serve the accepting tests, a small bare
 * array and a full object with roles, firmware and statuses. The refusing tests catch the error
 * and search its message for the problem and for the source's name. The last test passes a parsed
 * catalogue on to describeStatus and describe, which turn status codes into names, hints and one
 * line of text.
 */
#include "catalogue.h"

#include <gtest/gtest.h>

#include "errors.h"

namespace kestrelctl {
namespace {

// The bare-array form of a catalogue, with an id given once as a number and once as a hexadecimal
// string. The three entries cover the three access values, and two of them leave the description
// out, so parsing has to accept its absence.
const char* const sample = R"([
  {"name": "serial-number", "id": 1, "type": "text", "access": "read", "description": "Serial"},
  {"name": "beacon", "id": "0xB", "type": "u32", "access": "read-write"},
  {"name": "secret", "id": 99, "type": "u32", "access": "write"}
])";

TEST(Catalogue, ParsesNamesIdsTypesAndAccess) {
  Catalogue catalogue = Catalogue::parse(sample, "sample");
  ASSERT_EQ(catalogue.attributes().size(), 3u);
  const Attribute* beacon = catalogue.byName("beacon");
  // Stops the test here when the lookup fails, because the lines below dereference the pointer.
  ASSERT_TRUE(beacon);
  // The id was written as the string "0xB", so 11 shows that hexadecimal text is converted and not
  // just stored.
  EXPECT_EQ(beacon->id, 11u);
  EXPECT_EQ(beacon->type, ValueType::u32);
  EXPECT_TRUE(beacon->readable());
  EXPECT_TRUE(beacon->writable());
  EXPECT_EQ(catalogue.byId(1)->type, ValueType::text);
  EXPECT_FALSE(catalogue.byId(1)->writable());
  EXPECT_FALSE(catalogue.byName("secret")->readable());
  // A lookup that finds nothing returns null instead of throwing, both by name and by id; callers
  // have to test the pointer.
  EXPECT_EQ(catalogue.byName("nothing"), nullptr);
  EXPECT_EQ(catalogue.byId(2), nullptr);
}

TEST(Catalogue, RefusesMalformedEntriesNamingThem) {
  // Some rows sit right at a limit. Fields at shift 8 and shift 12, both 8 bits wide, share bits
  // 12 to 15. Shift 28 with 8 bits would end at 36, past 32. Shift 4294967295 with 1 bit adds up
  // to 0 in 32-bit arithmetic, so a check on the plain 32-bit sum would let it through. Code
  // 2147483648 is one above the largest int32_t, and id 4294967296 one above the largest uint32_t.
  struct Case {
    const char* text;
    // A fragment of the expected message, not the whole of it. Positions in the messages count
    // from one: "attribute 2" is the second entry of the array.
    const char* message;
  } cases[] = {
      {"{", "not valid JSON"},
      {"{}", "\"attributes\" is missing"},
      {"12", "expected an object with \"attributes\""},
      {R"([{"name": "a", "id": 1, "type": "u32"}, {"name": "A", "id": 2, "type": "u32"}])", "name \"A\" used twice"},
      {R"([{"name": "a", "id": 1, "type": "text", "unit": "V"}])", "\"display\" and \"unit\" are for numbers"},
      {R"([{"name": "a", "id": 1, "type": "u32", "display": "octal"}])", "\"display\" must be"},
      {R"({"format": 2, "attributes": []})", "format 2 is newer"},
      {R"({"attributes": [], "roles": {"model": "nothing"}})", "roles: \"model\" names \"nothing\""},
      {R"({"attributes": [], "roles": {"colour": "a"}})", "unknown role \"colour\""},
      {R"({"attributes": [], "statuses": [{"code": -1, "name": "A", "meaning": "a"}, {"code": -1, "name": "B", "meaning": "b"}]})",
       "status 2: code -1 used twice"},
      {R"({"attributes": [], "statuses": [{"code": "-1", "name": "A", "meaning": "a"}]})", "\"code\" must be a whole number"},
      {R"({"attributes": [], "firmware": {"load": {"value1": {"name": "v", "from": "image", "rule": "crc"}}}})",
       "both \"value1\" and \"value2\""},
      {R"({"attributes": [], "firmware": {"load": {"value1": {"name": "v", "from": "image", "rule": "crc32"},
          "value2": {"name": "c", "from": "constant", "value": 0}}}})", "value1: \"rule\" \"crc32\" is not one kestrelctl knows"},
      {R"({"attributes": [], "firmware": {"load": {"value1": {"name": "v", "from": "guess"},
          "value2": {"name": "c", "from": "constant", "value": 0}}}})", "\"from\" must be"},
      {R"({"attributes": [], "firmware": {"load": {"value1": {"name": "v", "from": "version", "fields": [
          {"name": "major", "shift": 8, "bits": 8}, {"name": "minor", "shift": 12, "bits": 8}]},
          "value2": {"name": "c", "from": "constant", "value": 0}}}})", "field 2: overlaps an earlier field"},
      {R"({"attributes": [], "firmware": {"load": {"value1": {"name": "v", "from": "version", "fields": [
          {"name": "major", "shift": 28, "bits": 8}]}, "value2": {"name": "c", "from": "constant", "value": 0}}}})",
       "within 32 bits"},
      {R"({"attributes": [], "firmware": {"load": {"value1": {"name": "v", "from": "version", "fields": [
          {"name": "major", "shift": 4294967295, "bits": 1}]}, "value2": {"name": "c", "from": "constant", "value": 0}}}})",
       "within 32 bits"},
      {R"({"attributes": [], "statuses": [{"code": 18446744073709551615, "name": "A", "meaning": "a"}]})",
       "\"code\" must be a whole number"},
      {R"({"attributes": [], "statuses": [{"code": 2147483648, "name": "A", "meaning": "a"}]})",
       "\"code\" must be a whole number"},
      {R"([{"id": 1, "type": "u32"}])", "attribute 1: \"name\" is missing"},
      {R"([{"name": "a", "type": "u32"}])", "attribute 1: \"id\" is missing"},
      {R"([{"name": "a", "id": -1, "type": "u32"}])", "\"id\" must be a number"},
      {R"([{"name": "a", "id": 4294967296, "type": "u32"}])", "\"id\" must be a number"},
      {R"([{"name": "a", "id": 1, "type": "float"}])", "\"type\" must be \"text\" or \"u32\""},
      {R"([{"name": "12", "id": 1, "type": "u32"}])", "must not be a number"},
      {R"([{"name": "a", "id": 1, "type": "u32"}, {"name": "a", "id": 2, "type": "u32"}])", "attribute 2: name \"a\" used twice"},
      {R"([{"name": "a", "id": 1, "type": "u32"}, {"name": "b", "id": 1, "type": "u32"}])", "attribute 2: id 1 used twice"},
  };
  // One UsageError per text is expected. An exception of another type is not caught here, so it
  // would end the test and leave the remaining rows untried.
  for (const auto& c : cases) {
    try {
      Catalogue::parse(c.text, "bad.json");
      // Reached when parse returns normally. ADD_FAILURE is not fatal, so the later rows still
      // run.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      // The second argument of parse is the name the user sees, so it has to turn up in each
      // message.
      EXPECT_NE(std::string(error.what()).find("bad.json"), std::string::npos) << error.what();
    }
  }
}

TEST(Catalogue, MissingFileIsAUsageErrorWithTheReason) {
  try {
    Catalogue::load("/nonexistent/catalogue.json");
    ADD_FAILURE() << "loaded a missing file";
  } catch (const UsageError& error) {
    // The path is quoted and followed by the system's own text for a missing file, which tells
    // this case from, say, a permission problem.
    EXPECT_NE(std::string(error.what()).find("'/nonexistent/catalogue.json': No such file or directory"), std::string::npos)
        << error.what();
  }
}

// The roles are spelled in another case than the attributes they name, "model" points at a
// write-only attribute, and the two status codes differ only in sign. The test below relies on
// each of these.
const char* const full = R"({
  "format": 1,
  "attributes": [
    {"name": "Serial", "id": 1, "type": "text", "access": "read"},
    {"name": "vendor", "id": 4, "type": "u32", "access": "read", "display": "hex"},
    {"name": "heat", "id": 9, "type": "u32", "access": "read", "unit": "°C", "description": "Temperature"},
    {"name": "secret", "id": 99, "type": "text", "access": "write"}
  ],
  "roles": {"serialNumber": "serial", "vendorId": "VENDOR", "model": "secret"},
  "firmware": {
    "maxImageSize": "0x1000",
    "load": {
      "value1": {"name": "version", "from": "version", "zeroRefused": true,
                 "fields": [{"name": "major", "shift": 8, "bits": 8}, {"name": "minor", "shift": 0, "bits": 8}]},
      "value2": {"name": "sum", "from": "image", "rule": "byte-sum", "bits": 16, "skip": 0}
    },
    "apply": {"default": 1, "values": [{"value": 1, "name": "now", "meaning": "install"}]}
  },
  "statuses": [{"code": -7, "name": "BROKEN", "meaning": "it broke", "try": "mend it"}, {"code": 7, "name": "HUM", "meaning": "a hum"}]
})";

TEST(Catalogue, ReadsUnitsRolesFirmwareRulesAndStatuses) {
  Catalogue catalogue = Catalogue::parse(full, "full");
  // Compares pointers, so both lookups must arrive at the same stored entry and not merely at
  // equal ones.
  EXPECT_EQ(catalogue.byName("SERIAL"), catalogue.byId(1)) << "names compare without case";
  EXPECT_EQ(catalogue.byName("Heat")->unit, "°C");
  EXPECT_EQ(catalogue.byName("vendor")->display, Display::hex);
  // "heat" gives no display, so this is the default.
  EXPECT_EQ(catalogue.byName("heat")->display, Display::decimal);
  // Roles keep the attribute's own spelling; an unreadable one plays no part.
  EXPECT_EQ(catalogue.roles().vendorId, "vendor");
  // byRole takes the attribute name held in the role, which is why the role is read first and then
  // looked up.
  EXPECT_EQ(catalogue.byRole(catalogue.roles().serialNumber), catalogue.byId(1));
  // "secret" can be written but not read, so its role yields null although the attribute exists.
  EXPECT_EQ(catalogue.byRole(catalogue.roles().model), nullptr);
  // The catalogue sets no firmwareVersion role; an unset role also yields null.
  EXPECT_EQ(catalogue.byRole(catalogue.roles().firmwareVersion), nullptr);

  const FirmwareRules& firmware = catalogue.firmware();
  // Fatal, since the load rules checked below mean something only when the catalogue describes a
  // load.
  ASSERT_TRUE(firmware.describesLoad);
  EXPECT_EQ(firmware.maxImageSize, 0x1000u);
  EXPECT_EQ(firmware.value1.from, LoadValueRule::Source::version);
  // The size is checked fatally before fields[0] is indexed.
  ASSERT_EQ(firmware.value1.fields.size(), 2u);
  EXPECT_EQ(firmware.value1.fields[0].shift, 8u);
  EXPECT_TRUE(firmware.value1.zeroRefused);
  EXPECT_EQ(firmware.value2.from, LoadValueRule::Source::image);
  EXPECT_EQ(firmware.value2.bits, 16u);
  EXPECT_EQ(firmware.value2.skip, 0u);
  EXPECT_EQ(firmware.applyDefault, 1u);
  ASSERT_NE(catalogue.applyChoice(1), nullptr);
  EXPECT_EQ(catalogue.applyChoice(1)->meaning, "install");
  // 0 is not among the listed values, so there is no choice to return, even though it is a number
  // the user could type.
  EXPECT_EQ(catalogue.applyChoice(0), nullptr);

  ASSERT_NE(catalogue.status(-7), nullptr);
  EXPECT_EQ(catalogue.status(-7)->hint, "mend it");
  // The sign counts: 7 and -7 are separate entries, and neither lookup may fall back to the other.
  EXPECT_EQ(catalogue.status(7)->name, "HUM");
  EXPECT_EQ(catalogue.status(-8), nullptr);
}

TEST(Catalogue, DriverCodesAreNamedFromTheCatalogueLibraryCodesFromTheHeader) {
  Catalogue catalogue = Catalogue::parse(full, "full");
  struct Case {
    int32_t code;
    // Null stands for having no catalogue at all, in which case -7 gets the general name "driver
    // code".
    const Catalogue* catalogue;
    const char* name;
    const char* source;
  } cases[] = {
      {-7, &catalogue, "BROKEN", "driver"},
      {-8, &catalogue, "driver code", "driver"},
      {-7, nullptr, "driver code", "driver"},
      {-388839, &catalogue, "KESTREL_E_UNKNOWN_DEVICE", "library"},
      {-52006, &catalogue, "KESTREL_E_NOT_FOUND", "platform"},
  };
  for (const auto& c : cases) {
    StatusDescription status = describeStatus(c.code, c.catalogue);
    EXPECT_EQ(status.name, c.name) << c.code;
    EXPECT_EQ(status.source, c.source) << c.code;
    // A hint is expected for each row, including the codes that the catalogue does not list.
    EXPECT_FALSE(status.hint.empty()) << c.code;
  }
  // The full layout of an error line: operation, code, name, meaning in brackets, then the hint
  // after "try:". The last three come from the catalogue's entry for -7.
  EXPECT_EQ(describe(ApiError("set 0x0010 heat", -7), &catalogue), "set 0x0010 heat: -7 BROKEN (it broke); try: mend it");
}

}  // namespace
}  // namespace kestrelctl
