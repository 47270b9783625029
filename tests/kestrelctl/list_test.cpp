// kestrelctl list on the default machine and on small described ones, as text and as JSON.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "machines.h"
#include "runKestrelctl.h"
#include "simwin/kestrelDriver.h"

namespace kestrelctl_test {
namespace {

TEST(KestrelctlList, DefaultMachineAsJson) {
  Outcome outcome = kestrelctl({"list", "--json"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  nlohmann::json result = outcome.json();
  const auto& devices = result["devices"];
  ASSERT_GE(devices.size(), 3u) << outcome.out;
  unsigned previous = 0;
  for (const auto& device : devices) {
    unsigned id = std::stoul(device["identifier"].get<std::string>(), nullptr, 16);
    EXPECT_GT(id + 1, previous) << "identifiers ascend";
    previous = id + 1;
    EXPECT_EQ(id, device["bus"].get<unsigned>() * 256 + device["device"].get<unsigned>() * 8 +
                      device["function"].get<unsigned>());
    char location[16];
    std::snprintf(location, sizeof location, "%02x:%02x.%x", id >> 8, (id >> 3) & 0x1f, id & 7);
    EXPECT_EQ(device["location"], location);
    const auto& attributes = device["attributes"];
    EXPECT_EQ(attributes["serial-number"].get<std::string>().rfind("KS", 0), 0u) << attributes;
    EXPECT_NE(attributes["model-name"], "");
    EXPECT_NE(attributes["firmware-version"], "");
    EXPECT_EQ(attributes["vendor-id"], 0x1E7A);
    EXPECT_EQ(attributes["link-state"], simwin::linkState::kUp);
    EXPECT_EQ(attributes["alias"], "");
  }
  EXPECT_EQ(result["columns"].size(), 13u) << "every catalogue attribute is readable on the simulated driver";
  expectNothingOpen(outcome);
}

TEST(KestrelctlList, DefaultMachineAsTextIsOneRowPerDevice) {
  nlohmann::json listed = kestrelctl({"--json", "list"}).json();
  Outcome text = kestrelctl({"list"});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  std::istringstream lines(text.out);
  std::string header;
  std::getline(lines, header);
  EXPECT_EQ(header.rfind("DEVICE  LOCATION  serial-number  ", 0), 0u) << header;
  std::size_t rows = 0;
  for (std::string line; std::getline(lines, line); ++rows) {
    const auto& device = listed["devices"][rows];
    EXPECT_EQ(line.rfind(device["identifier"].get<std::string>() + "  " + device["location"].get<std::string>(), 0),
              0u)
        << line;
    EXPECT_NE(line.find(device["attributes"]["serial-number"].get<std::string>()), std::string::npos) << line;
  }
  EXPECT_EQ(rows, listed["devices"].size());
  expectNothingOpen(text);
}

TEST(KestrelctlList, NoDevicesFound) {
  std::string machine = writeFile("empty.json", emptyMachine());
  Outcome text = kestrelctl({"list"}, machine);
  EXPECT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_EQ(text.out, "no devices found\n");
  Outcome json = kestrelctl({"list", "--json"}, machine);
  EXPECT_EQ(json.exitStatus, 0);
  EXPECT_TRUE(json.json()["devices"].empty());
  expectNothingOpen(text);
  expectNothingOpen(json);
}

TEST(KestrelctlList, DescribedDeviceAndOwnCatalogue) {
  std::string machine = writeFile("one.json", oneDeviceMachine("KST-0001", "Bench adapter"));
  // Only the attributes the catalogue names, and of those only the ones the device answers.
  std::string catalogue = writeFile("catalogue.json", R"([
    {"name": "serial", "id": 1, "type": "text", "access": "read", "description": ""},
    {"name": "unknown-to-driver", "id": 77, "type": "u32", "access": "read", "description": ""},
    {"name": "lanes", "id": 7, "type": "u32", "access": "read", "description": ""}
  ])");
  Outcome outcome = kestrelctl({"--json", "--catalogue", catalogue, "list"}, machine);
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  nlohmann::json result = outcome.json();
  ASSERT_EQ(result["devices"].size(), 1u);
  EXPECT_EQ(result["devices"][0]["identifier"], "0x0500");
  EXPECT_EQ(result["devices"][0]["location"], "05:00.0");
  EXPECT_EQ(result["devices"][0]["attributes"], (nlohmann::json{{"serial", "KST-0001"}, {"lanes", 16}}));
  EXPECT_EQ(result["columns"], (nlohmann::json{"serial", "lanes"}));
  EXPECT_EQ(result["catalogue"], catalogue);

  Outcome text = kestrelctl({"list", "--catalogue", catalogue}, machine);
  EXPECT_EQ(text.out, "DEVICE  LOCATION  serial    lanes\n0x0500  05:00.0   KST-0001  16\n");
  expectNothingOpen(outcome);
  expectNothingOpen(text);
}

TEST(KestrelctlList, SessionFailureIsOneLineWithCodeNameMeaningAndHint) {
  std::string machine = writeFile("broken.json", brokenMachine());
  for (bool json : {false, true}) {
    Outcome outcome = json ? kestrelctl({"list", "--json"}, machine) : kestrelctl({"list"}, machine);
    EXPECT_EQ(outcome.exitStatus, 1);
    ASSERT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("kestrelctl: open session: -52006 KESTREL_E_NOT_FOUND (not found", 0), 0u)
        << outcome.err;
    EXPECT_NE(outcome.err.find("; try: "), std::string::npos) << outcome.err;
    if (json) {
      nlohmann::json error = outcome.json()["error"];
      EXPECT_EQ(error["operation"], "open session");
      EXPECT_EQ(error["status"], -52006);
      EXPECT_EQ(error["name"], "KESTREL_E_NOT_FOUND");
      EXPECT_FALSE(error["hint"].get<std::string>().empty());
    } else {
      EXPECT_EQ(outcome.out, "");
    }
    expectNothingOpen(outcome);
  }
}

}  // namespace
}  // namespace kestrelctl_test
