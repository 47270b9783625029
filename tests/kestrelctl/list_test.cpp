// kestrelctl list and show on the default machine and on small described ones, as text and as
// JSON: the compact line, -v, -s, -d, -t, and device texts that try to reach the terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "machines.h"
#include "runKestrelctl.h"
#include "simwin/kestrelDriver.h"

namespace kestrelctl_test {
namespace {

// Keeps the order of the listing, so comparing the result checks the order as well as the set of
// devices.
std::vector<std::string> identifiers(const nlohmann::json& result) {
  std::vector<std::string> out;
  for (const auto& device : result["devices"]) out.push_back(device["identifier"]);
  return out;
}

TEST(KestrelctlList, DefaultMachineAsJson) {
  Outcome outcome = kestrelctl({"list", "--json"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  nlohmann::json result = outcome.json();
  const auto& devices = result["devices"];
  ASSERT_GE(devices.size(), 3u) << outcome.out;
  // Holds the last identifier plus one, so that the starting 0 lets an identifier of 0 pass as the
  // first. A repeated identifier would compare equal and fail.
  unsigned previous = 0;
  for (const auto& device : devices) {
    // Base 16 lets stoul accept the "0x" in front.
    unsigned id = std::stoul(device["identifier"].get<std::string>(), nullptr, 16);
    EXPECT_GT(id + 1, previous) << "identifiers ascend";
    previous = id + 1;
    // The identifier packs the PCI address: 0x8011 is bus 0x80 (128), device 2 and function 1,
    // since 0x11 = 2 x 8 + 1.
    EXPECT_EQ(id, device["bus"].get<unsigned>() * 256 + device["device"].get<unsigned>() * 8 +
                      device["function"].get<unsigned>());
    char location[16];
    // The same packing taken apart: the bus is above bit 8, the device in five bits above bit 3,
    // and the function in the lowest three, so 0x8011 prints as 80:02.1.
    std::snprintf(location, sizeof location, "%02x:%02x.%x", id >> 8, (id >> 3) & 0x1f, id & 7);
    EXPECT_EQ(device["location"], location);
    const auto& attributes = device["attributes"];
    EXPECT_EQ(attributes["serial-number"].get<std::string>().rfind("KS", 0), 0u) << attributes;
    EXPECT_NE(attributes["model-name"], "");
    EXPECT_NE(attributes["firmware-version"], "");
    // A plain number in JSON; the hexadecimal form belongs to the text output.
    EXPECT_EQ(attributes["vendor-id"], 0x1E7A);
    EXPECT_EQ(attributes["link-state"], simwin::linkState::kUp);
    EXPECT_EQ(attributes["alias"], "");
  }
  EXPECT_EQ(result["columns"].size(), 13u) << "every catalogue attribute is readable on the simulated driver";
  // The slot paths of doc/simwin-machine.md's built-in machine.
  std::map<std::string, std::string> slots;
  for (const auto& device : devices) slots[device["identifier"]] = device["slotPath"];
  // Indexing the map with an absent identifier yields an empty string, so a missing device fails
  // the comparison instead of throwing.
  EXPECT_EQ(slots["0x0100"], "0000:00:E0:00");
  EXPECT_EQ(slots["0x0010"], "0000:00:10");
  EXPECT_EQ(slots["0x8011"], "0000:01:11");
  expectNothingOpen(outcome);
}

TEST(KestrelctlList, DefaultMachineIsOneCompactLinePerDeviceWithin100Columns) {
  // The JSON listing serves as the reference for the text, so the test does not repeat the
  // devices' details. Here --json stands before the command, which must work as well as after it.
  nlohmann::json listed = kestrelctl({"--json", "list"}).json();
  Outcome text = kestrelctl({"list"});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  std::vector<std::string> rows = lines(text.out);
  // One row more than devices, for the heading. Fatal, because the loop pairs row i with device i
  // - 1.
  ASSERT_EQ(rows.size(), listed["devices"].size() + 1);
  EXPECT_EQ(rows[0].rfind("DEVICE  LOCATION  SLOT", 0), 0u) << rows[0];
  for (const char* heading : {"MODEL", "SERIAL", "FIRMWARE"}) EXPECT_NE(rows[0].find(heading), std::string::npos);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& device = listed["devices"][i - 1];
    EXPECT_LE(columns(rows[i]), 100u) << rows[i];
    EXPECT_EQ(rows[i].rfind(device["identifier"].get<std::string>() + "  " + device["location"].get<std::string>(), 0),
              0u)
        << rows[i];
    // The values must appear whole: on the default machine nothing may be cut to reach the width.
    for (const std::string& value : {device["slotPath"].get<std::string>(), device["attributes"]["model-name"].get<std::string>(),
                                    device["attributes"]["serial-number"].get<std::string>(),
                                    device["attributes"]["firmware-version"].get<std::string>()}) {
      EXPECT_NE(rows[i].find(value), std::string::npos) << value << " in " << rows[i];
    }
  }
  expectNothingOpen(text);
}

TEST(KestrelctlList, TheLongestTextsAreCutToFit100Columns) {
  // Both texts are at the driver's limit at once, the widest row these two columns can be asked to
  // hold.
  std::string model(simwin::kMaxTextLength, 'M'), serial(simwin::kMaxTextLength, 'S');
  std::string machine = writeFile("long.json", devicesMachine({{model, serial}, {"Short", "KST-1"}}));
  Outcome text = kestrelctl({"list"}, machine);
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  std::vector<std::string> rows = lines(text.out);
  ASSERT_EQ(rows.size(), 3u) << text.out;
  for (const auto& row : rows) EXPECT_LE(columns(row), 100u) << row;
  // The escaped bytes are the UTF-8 ellipsis. Eight letters in front of it are enough for a match,
  // so the exact place of the cut is left open.
  EXPECT_NE(rows[1].find("MMMMMMMM\xe2\x80\xa6"), std::string::npos) << "cut with an ellipsis: " << rows[1];
  // The second device shows that cutting one row leaves the short texts of another whole.
  EXPECT_NE(rows[2].find("Short"), std::string::npos) << rows[2];
  EXPECT_NE(rows[2].find("KST-1"), std::string::npos) << rows[2];
  // JSON keeps the whole texts.
  nlohmann::json result = kestrelctl({"list", "--json"}, machine).json();
  // Cutting is a matter of the text layout alone; a script reading JSON gets the full value.
  EXPECT_EQ(result["devices"][0]["attributes"]["model-name"], model);
}

TEST(KestrelctlList, VerboseAndShowGiveEveryAttributeWithUnitAndDescription) {
  std::string machine = writeFile("verbose.json", oneDeviceMachine("KST-0001", "Bench adapter"));
  // list -v and show must agree on the attribute rows, so one table of expectations is applied to
  // both outputs.
  Outcome verbose = kestrelctl({"list", "-v"}, machine);
  Outcome show = kestrelctl({"show", "0500"}, machine);
  for (const Outcome* outcome : {&verbose, &show}) {
    ASSERT_EQ(outcome->exitStatus, 0) << outcome->err;
    // The degree sign is split from its "C" because a hexadecimal escape takes in as many
    // hexadecimal digits as follow, and C is one. An empty text is shown as a pair of quotes, so
    // it does not look like a missing value.
    struct Expected {
      const char* name;
      const char* value;
      const char* description;
    } expected[] = {
        {"serial-number", "KST-0001", "Serial number of the device"},
        {"vendor-id", "0x1e7a", "PCI vendor identifier"},
        {"device-id", "0x0016", "PCI device identifier"},
        {"link-speed", "16 GT/s", "Link speed"},
        {"link-width", "16 lanes", "Link width"},
        {"temperature", "42 \xc2\xb0" "C", "Device temperature"},
        {"alias", "\"\"", "User-given name"},
        {"staged-firmware-size", "0 bytes", "Size of the staged firmware image"},
    };
    for (const auto& e : expected) {
      std::vector<std::string> all = lines(outcome->out);
      // The spaces around the name keep it from matching as part of a longer word.
      auto found = std::find_if(all.begin(), all.end(),
                                [&](const std::string& l) { return l.find(std::string(" ") + e.name + " ") != std::string::npos; });
      // Fatal, since `found` is dereferenced next.
      ASSERT_NE(found, all.end()) << e.name << " in\n" << outcome->out;
      std::size_t value = found->find(e.value);
      EXPECT_NE(value, std::string::npos) << *found;
      // Fixes the order within the row: the description comes after the value.
      EXPECT_GT(found->find(e.description), value) << *found;
    }
    // 7802 is the decimal form of 0x1e7a.
    EXPECT_EQ(outcome->out.find("7802"), std::string::npos) << "IDs in hex";
    expectNothingOpen(*outcome);
  }
  EXPECT_EQ(lines(show.out)[0], "0x0500  05:00.0  0000:00:E0:00");
  Outcome unknown = kestrelctl({"show", "0x0600"}, machine);
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_EQ(unknown.err.rfind("kestrelctl: open device 0x0600: -388839 KESTREL_E_UNKNOWN_DEVICE", 0), 0u) << unknown.err;
  nlohmann::json json = kestrelctl({"show", "05:00.0", "--json"}, machine).json();
  EXPECT_EQ(json["device"]["slotPath"], "0000:00:E0:00");
  // A bare number, without the "lanes" that the text output adds.
  EXPECT_EQ(json["device"]["attributes"]["link-width"], 16);
}

TEST(KestrelctlList, FiltersBySlotAndByIdsAsLspciDoes) {
  struct Case {
    std::vector<std::string> filter;
    std::vector<std::string> listed;
  } cases[] = {
      {{}, {"0x0010", "0x0100", "0x8011"}},
      {{"-s", "80:"}, {"0x8011"}},
      {{"-s", "01:00.0"}, {"0x0100"}},
      {{"-s", "02"}, {"0x0010", "0x8011"}},
      {{"-s", ".1"}, {"0x8011"}},
      {{"-s", "*:*.0"}, {"0x0010", "0x0100"}},
      {{"-s", "7f:"}, {}},
      {{"-d", "1e7a:0016"}, {"0x0010", "0x0100", "0x8011"}},
      {{"-d", "1E7A:"}, {"0x0010", "0x0100", "0x8011"}},
      {{"-d", ":16", "-s", "00:"}, {"0x0010"}},
      {{"-d", "8086:"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"list", "--json"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    Outcome outcome = kestrelctl(args);
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(identifiers(outcome.json()), c.listed) << (c.filter.empty() ? "" : c.filter[0] + " " + c.filter[1]);
    expectNothingOpen(outcome);
  }
  Outcome none = kestrelctl({"list", "-s", "7f:"});
  EXPECT_EQ(none.out, "no devices match\n");
  for (std::vector<std::string> bad : {std::vector<std::string>{"-s", "100:"}, {"-s", "03:20"}, {"-d", "1e7a"}}) {
    Outcome outcome = kestrelctl({"list", bad[0], bad[1]});
    EXPECT_EQ(outcome.exitStatus, 2) << bad[1];
    EXPECT_NE(outcome.err.find("malformed " + bad[0] + " '" + bad[1] + "'"), std::string::npos) << outcome.err;
  }
}

TEST(KestrelctlList, TreeOfSlotPaths) {
  Outcome tree = kestrelctl({"list", "-t"});
  ASSERT_EQ(tree.exitStatus, 0) << tree.err;
  // The slot path's last parts are split into device and function: E0 is 1c.0, since 0xE0 / 8 =
  // 0x1c with no remainder, and 11 is 02.1. Slot 1c.0 has no device of its own here, so its branch
  // stands bare with the adapter below it.
  EXPECT_EQ(tree.out,
            "[0000:00]\n"
            " +-02.0  0x0010  00:02.0  Kestrel X8 Cable Host Adapter  KST2419A00412  3.2.1\n"
            " \\-1c.0\n"
            "    \\-00.0  0x0100  01:00.0  Kestrel X16 Cable Host Adapter  KST2419A00137  3.2.1\n"
            "[0000:01]\n"
            " \\-02.1  0x8011  80:02.1  Kestrel X4 Cable Host Adapter  KST2502B00021  3.1.0\n");
  Outcome filtered = kestrelctl({"list", "-t", "-s", "80:"});
  // Roots without a matching device disappear, so no empty branches are left behind.
  EXPECT_EQ(filtered.out, "[0000:01]\n \\-02.1  0x8011  80:02.1  Kestrel X4 Cable Host Adapter  KST2502B00021  3.1.0\n");
  expectNothingOpen(tree);
}

TEST(KestrelctlList, NoDevicesFoundSaysWhetherTheDriverIsThere) {
  // No driver: no interface of its class was ever registered. Devices away: registered, not present.
  std::string noDriver = writeFile("empty.json", emptyMachine());
  nlohmann::json away = nlohmann::json::parse(oneDeviceMachine("KST-AWAY", "Away adapter"));
  away["devices"][0]["children"][0]["children"][0]["present"] = false;  // root bridge, root port, device
  std::string devicesAway = writeFile("away.json", away.dump());
  struct Case {
    std::string machine;
    long registered;
    std::string says;
  } cases[] = {
      {noDriver, 0,
       "No interface of the kestrel driver's class {18fa3e16-aa1a-43df-bef5-c5c9198fc205} is registered on this "
       "machine:\n  the kestrel driver is not installed"},
      {devicesAway, 1,
       "1 interface(s) of the kestrel driver's class {18fa3e16-aa1a-43df-bef5-c5c9198fc205} are registered on this\n"
       "  machine, none present now: the driver is installed, its devices are not there."},
  };
  for (const auto& c : cases) {
    Outcome text = kestrelctl({"list"}, c.machine);
    EXPECT_EQ(text.exitStatus, 0) << text.err;
    EXPECT_EQ(text.out.rfind("no devices found\n", 0), 0u) << text.out;
    EXPECT_NE(text.out.find(c.says), std::string::npos) << text.out;
    Outcome json = kestrelctl({"list", "--json"}, c.machine);
    EXPECT_EQ(json.exitStatus, 0);
    EXPECT_TRUE(json.json()["devices"].empty());
    EXPECT_EQ(json.json()["driver"]["registeredInterfaces"], c.registered) << json.out;
    EXPECT_EQ(json.json()["driver"]["interfaceClass"], "{18fa3e16-aa1a-43df-bef5-c5c9198fc205}");
    expectNothingOpen(text);
    expectNothingOpen(json);
  }
}

TEST(KestrelctlList, DescribedDeviceAndOwnCatalogue) {
  std::string machine = writeFile("one.json", oneDeviceMachine("KST-0001", "Bench adapter"));
  // Only the attributes the catalogue names, and of those only the ones the device answers; a
  // catalogue that names no roles gets them all as columns.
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
  // The device does not answer id 77, so the attribute is absent, with no null and no error in its
  // place.
  EXPECT_EQ(result["devices"][0]["attributes"], (nlohmann::json{{"serial", "KST-0001"}, {"lanes", 16}}));
  // The unanswered attribute is missing from the columns too, and the rest keep the catalogue's
  // order.
  EXPECT_EQ(result["columns"], (nlohmann::json{"serial", "lanes"}));
  EXPECT_EQ(result["catalogue"], catalogue);

  Outcome text = kestrelctl({"list", "--catalogue", catalogue}, machine);
  // The headings for catalogue attributes use the names as the catalogue spells them, and columns
  // are padded to the longest entry.
  EXPECT_EQ(text.out,
            "DEVICE  LOCATION  SLOT           serial    lanes\n"
            "0x0500  05:00.0   0000:00:E0:00  KST-0001  16\n");
  // This catalogue is a bare array without roles, so nothing says which attributes hold the vendor
  // and device IDs, and -d is refused instead of matching nothing.
  Outcome ids = kestrelctl({"list", "--catalogue", catalogue, "-d", "1e7a:"}, machine);
  EXPECT_EQ(ids.exitStatus, 2);
  EXPECT_NE(ids.err.find("-d needs the vendor and device ID attributes"), std::string::npos) << ids.err;
  expectNothingOpen(outcome);
  expectNothingOpen(text);
}

TEST(KestrelctlList, DeviceTextsCannotReachTheTerminal) {
  // The serial holds ESC and BEL; the model holds ESC and U+009B, a single control character that
  // terminals may take for ESC [. The literal is split before "31m" because the digits would
  // otherwise be read as part of the escape.
  std::string machine = writeFile("hostile.json", oneDeviceMachine("KS\x1b]0;pwned\x07", "Model\x1b[2J\xc2\x9b" "31m"));
  // Covers the different ways a device text is printed: in columns, attribute rows, the tree and a
  // single value.
  for (std::vector<std::string> args : {std::vector<std::string>{"list"}, {"list", "-v"}, {"list", "-t"}, {"show", "0500"},
                                        {"get", "0500", "serial-number"}, {"get", "0500", "model-name"}}) {
    Outcome outcome = kestrelctl(args, machine);
    ASSERT_EQ(outcome.exitStatus, 0) << args[0] << ": " << outcome.err;
    for (char control : {'\x1b', '\x07'}) EXPECT_EQ(outcome.out.find(control), std::string::npos) << args[0] << " " << outcome.out;
    // U+009B is two bytes in UTF-8, so a filter that looks for ASCII control characters alone
    // would let it pass.
    EXPECT_EQ(outcome.out.find("\xc2\x9b"), std::string::npos) << args[0];
    EXPECT_NE(outcome.out.find(args[0] == "get" && args[2] == "model-name" ? "Model\\x1b[2J\\u009b31m" : "KS\\x1b]0;pwned\\x07"),
              std::string::npos)
        << args[0] << " " << outcome.out;
  }
  // JSON escapes them itself, and keeps the value whole.
  nlohmann::json result = kestrelctl({"get", "0500", "serial-number", "--json"}, machine).json();
  // The parsed value equals the original bytes, so no second layer of escapes was added.
  EXPECT_EQ(result["value"], "KS\x1b]0;pwned\x07");
}

TEST(KestrelctlList, SessionFailureIsOneLineWithCodeNameMeaningAndHint) {
  std::string machine = writeFile("broken.json", brokenMachine());
  // Both output forms are run, because the error line on standard error must be the same with and
  // without --json.
  for (bool json : {false, true}) {
    Outcome outcome = json ? kestrelctl({"list", "--json"}, machine) : kestrelctl({"list"}, machine);
    EXPECT_EQ(outcome.exitStatus, 1);
    // One line break means one line: nothing is printed before or after the error.
    ASSERT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("kestrelctl: open session: -52006 KESTREL_E_NOT_FOUND (not found", 0), 0u)
        << outcome.err;
    EXPECT_NE(outcome.err.find("; try: "), std::string::npos) << outcome.err;
    // With --json the parts of the line are repeated as separate fields on standard output, so a
    // script need not take the text apart.
    if (json) {
      nlohmann::json error = outcome.json()["error"];
      EXPECT_EQ(error["operation"], "open session");
      EXPECT_EQ(error["status"], -52006);
      EXPECT_EQ(error["name"], "KESTREL_E_NOT_FOUND");
      EXPECT_EQ(error["source"], "platform");
      EXPECT_FALSE(error["hint"].get<std::string>().empty());
    } else {
      // Without --json standard output stays empty, so a pipe does not receive the error as data.
      EXPECT_EQ(outcome.out, "");
    }
    expectNothingOpen(outcome);
  }
}

}  // namespace
}  // namespace kestrelctl_test
