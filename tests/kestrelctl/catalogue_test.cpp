#include "catalogue.h"

#include <gtest/gtest.h>

#include "errors.h"

namespace kestrelctl {
namespace {

const char* const sample = R"([
  {"name": "serial-number", "id": 1, "type": "text", "access": "read", "description": "Serial"},
  {"name": "beacon", "id": "0xB", "type": "u32", "access": "read-write"},
  {"name": "secret", "id": 99, "type": "u32", "access": "write"}
])";

TEST(Catalogue, ParsesNamesIdsTypesAndAccess) {
  Catalogue catalogue = Catalogue::parse(sample, "sample");
  ASSERT_EQ(catalogue.attributes().size(), 3u);
  const Attribute* beacon = catalogue.byName("beacon");
  ASSERT_TRUE(beacon);
  EXPECT_EQ(beacon->id, 11u);
  EXPECT_EQ(beacon->type, ValueType::u32);
  EXPECT_TRUE(beacon->readable());
  EXPECT_TRUE(beacon->writable());
  EXPECT_EQ(catalogue.byId(1)->type, ValueType::text);
  EXPECT_FALSE(catalogue.byId(1)->writable());
  EXPECT_FALSE(catalogue.byName("secret")->readable());
  EXPECT_EQ(catalogue.byName("nothing"), nullptr);
  EXPECT_EQ(catalogue.byId(2), nullptr);
}

TEST(Catalogue, RefusesMalformedEntriesNamingThem) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"{", "not valid JSON"},
      {"{}", "expected an array"},
      {R"([{"id": 1, "type": "u32"}])", "entry 1: \"name\" is missing"},
      {R"([{"name": "a", "type": "u32"}])", "entry 1: \"id\" is missing"},
      {R"([{"name": "a", "id": -1, "type": "u32"}])", "\"id\" must be a number"},
      {R"([{"name": "a", "id": 4294967296, "type": "u32"}])", "\"id\" must be a number"},
      {R"([{"name": "a", "id": 1, "type": "float"}])", "\"type\" must be \"text\" or \"u32\""},
      {R"([{"name": "12", "id": 1, "type": "u32"}])", "must not be a number"},
      {R"([{"name": "a", "id": 1, "type": "u32"}, {"name": "a", "id": 2, "type": "u32"}])", "entry 2: name \"a\" used twice"},
      {R"([{"name": "a", "id": 1, "type": "u32"}, {"name": "b", "id": 1, "type": "u32"}])", "entry 2: id 1 used twice"},
  };
  for (const auto& c : cases) {
    try {
      Catalogue::parse(c.text, "bad.json");
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("bad.json"), std::string::npos) << error.what();
    }
  }
}

TEST(Catalogue, MissingFileIsAUsageError) {
  EXPECT_THROW(Catalogue::load("/nonexistent/catalogue.json"), UsageError);
}

}  // namespace
}  // namespace kestrelctl
