// doc/simulated-driver.md, the shipped catalogue and simwin/kestrelDriver.h say the same about
// the simulated driver's attributes and status codes: the tables are compared cell by cell.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "simwin/kestrelDriver.h"

namespace kestrelctl_test {
namespace {

using Row = std::vector<std::string>;

// Strips spaces only, not tabs. A cell of nothing but spaces becomes an empty string, which is how
// a blank cell in the doc compares equal to a missing unit.
std::string trim(const std::string& text) {
  std::size_t from = text.find_first_not_of(' ');
  std::size_t to = text.find_last_not_of(' ');
  return from == std::string::npos ? "" : text.substr(from, to - from + 1);
}

// The rows of the markdown table whose header line starts with `header`.
std::vector<Row> table(const std::string& path, const std::string& header) {
  std::ifstream in(path);
  std::vector<Row> rows;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      // The header line switches reading on but is not stored itself, so rows[0] is the first data
      // row.
      inside = line.rfind(header, 0) == 0;
      continue;
    }
    // The first line that does not start with a bar ends the table, so later tables in the same
    // document are not mixed in.
    if (line.empty() || line[0] != '|') break;
    if (line.rfind("|---", 0) == 0) continue;
    Row cells;
    // The leading bar is dropped, or each row would start with an empty cell. The closing bar adds
    // none, because getline finds nothing after it: "| a | b |" gives two cells.
    std::stringstream parts(line.substr(1));
    for (std::string cell; std::getline(parts, cell, '|');) cells.push_back(trim(cell));
    rows.push_back(cells);
  }
  // A renamed header would otherwise yield no rows. ASSERT cannot be used in a function that
  // returns a value, so the empty result goes back to the caller, whose size check then stops the
  // test.
  EXPECT_FALSE(rows.empty()) << "no table '" << header << "' in " << path;
  return rows;
}

nlohmann::json catalogue() {
  std::ifstream in(KESTRELCTL_SOURCE_DIR "/tools/catalogue/simulated-driver.json");
  return nlohmann::json::parse(in);
}

const std::string doc = KESTRELCTL_SOURCE_DIR "/doc/simulated-driver.md";

// Compares three sources: the doc's rows, the catalogue's entries and the driver's constants. Rows
// and entries are matched by position, so their order must agree too. A new status code has to be
// added to all three and to the map below.
TEST(CatalogueAndDoc, StatusCodesAgreeWithTheDriversConstants) {
  namespace s = simwin::driverStatus;
  const std::map<std::string, int32_t> constants = {
      {"kOk", s::kOk},
      {"kUnknownAttribute", s::kUnknownAttribute},
      {"kReadOnly", s::kReadOnly},
      {"kWrongSize", s::kWrongSize},
      {"kTextTooLong", s::kTextTooLong},
      {"kBufferTooSmall", s::kBufferTooSmall},
      {"kNullBuffer", s::kNullBuffer},
      {"kInvalidValue", s::kInvalidValue},
      {"kNothingStaged", s::kNothingStaged},
      {"kImageEmpty", s::kImageEmpty},
      {"kImageTooLarge", s::kImageTooLarge},
      {"kChecksumMismatch", s::kChecksumMismatch},
      {"kImageAlreadyStaged", s::kImageAlreadyStaged},
      {"kFirmwareUnchanged", s::kFirmwareUnchanged},
      {"kValueUnchanged", s::kValueUnchanged},
  };
  std::vector<Row> rows = table(doc, "| Code | Name |");
  // Kept in a named variable because statuses refers into it; a reference into the temporary
  // returned by catalogue() would dangle.
  const nlohmann::json shipped = catalogue();
  const nlohmann::json& statuses = shipped["statuses"];
  // Both size checks are ASSERTs because the loop uses one index for rows and statuses.
  ASSERT_EQ(rows.size(), statuses.size()) << "the doc and the catalogue list as many codes";
  ASSERT_EQ(rows.size(), constants.size()) << "and as many as the driver has";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    ASSERT_EQ(row.size(), 5u) << row[0];
    const nlohmann::json& status = statuses[i];
    int32_t code = std::stoi(row[0]);
    EXPECT_EQ(code, status["code"].get<int32_t>()) << "row " << i + 1;
    EXPECT_EQ(row[1], status["name"]) << row[0];
    EXPECT_EQ(row[3], status["meaning"]) << row[0];
    EXPECT_EQ(row[4], status["try"]) << row[0];
    // The third column holds the constant's name as text; the map turns it into the value compiled
    // into the driver.
    auto constant = constants.find(row[2]);
    ASSERT_NE(constant, constants.end()) << row[2] << " is no constant of simwin/kestrelDriver.h";
    EXPECT_EQ(constant->second, code) << row[2];
  }
}

TEST(CatalogueAndDoc, AttributesAgree) {
  std::vector<Row> rows = table(doc, "| Id | Name |");
  const nlohmann::json shipped = catalogue();
  const nlohmann::json& attributes = shipped["attributes"];
  ASSERT_EQ(rows.size(), attributes.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const nlohmann::json& attribute = attributes[i];
    // Read as base 16 with or without 0x, so 10 in the doc would mean 16.
    EXPECT_EQ(std::stoul(row[0], nullptr, 16), attribute["id"].get<uint32_t>()) << row[1];
    EXPECT_EQ(row[1], attribute["name"]);
    EXPECT_EQ(row[2], attribute["type"]) << row[1];
    EXPECT_EQ(row[3], attribute["access"]) << row[1];
    EXPECT_EQ(row[4], attribute.value("unit", "")) << row[1];
  }
  // Both ends count, hence the + 1: identifiers 1 to 3 would be three attributes. An attribute
  // added to the driver alone fails here.
  EXPECT_EQ(rows.size(), simwin::attribute::kLast - simwin::attribute::kFirst + 1);
}

}  // namespace
}  // namespace kestrelctl_test
