#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/simwin/machine/helpers.h"

namespace simwin {
namespace {

// There is no machine() override here, so tests that need a particular machine install it with
// setMachine.
class Json : public SimwinFixture {};

TEST_F(Json, TheDocumentedExampleLoads) {
  MachineSpec description = loadMachineFile(SIMWIN_EXAMPLE_MACHINE);
  setMachine(description);
  const std::vector<std::string> ids = kestrelDevices();
  // The counts, ids and texts in this test come from the example file, so a change to that file
  // must be matched here. The probe test also relies on its four devices.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[3], "ROOT\\KESTREL\\0000");
  std::string serial;
  EXPECT_TRUE(driver(ids[0]).attributeText(1, serial));
  EXPECT_EQ(serial, "KST2419A00137");
  std::string alias;
  EXPECT_TRUE(driver(ids[2]).attributeText(0x000A, alias));
  EXPECT_EQ(alias, "bench 2");
  EXPECT_EQ(driver(ids[2]).stagedFirmwareSize(), 8u);
  EXPECT_EQ(driver(ids[2]).appliedFirmwareCount(), 1u);
}

TEST_F(Json, BadDescriptionsNameTheFileAndTheProblem) {
  struct Case {
    const char* text;
    // This is matched as a part of the error message, so an entry may give the full location or
    // just the telling words.
    const char* problem;
  };
  // Backslashes are escaped twice, once for C++ and once for JSON, so four of them stand for one
  // in the id. In the last entry the id begins with ACPI, a backslash and X, which fill offsets 0
  // to 5, so the NUL sits at offset 6.
  const Case cases[] = {
      {"{ \"devices\": [ ", "not valid JSON"},
      {"[]", "expected an object"},
      {"{\"devices\": [{\"type\": \"toaster\"}]}", "devices[0].type: unknown type \"toaster\""},
      {"{\"devices\": [{\"type\": \"rootBridge\", \"instanceId\": \"ACPI\\\\PNP0A08\\\\0\"}]}", "missing \"bus\""},
      {"{\"devices\": [{\"type\": \"rootBridge\", \"instanceId\": \"ACPI\\\\PNP0A08\\\\0\", \"bus\": 0, \"children\": "
       "[{\"type\": \"kestrel\", \"device\": 40, \"function\": 0}]}]}",
       "devices[0].children[0].device: 40 is out of range 0..31"},
      {"{\"devices\": [{\"type\": \"rootBridge\", \"instanceId\": \"ACPI\\\\A\\\\0\", \"bus\": 0},"
       "{\"type\": \"rootBridge\", \"instanceId\": \"ACPI\\\\B\\\\0\", \"bus\": 0}]}",
       "devices[1]: bus 0 is used twice"},
      {"{\"devices\": [{\"type\": \"device\", \"instanceId\": \"ACPI\\\\X\\\\0\"},"
       "{\"type\": \"device\", \"instanceId\": \"acpi\\\\x\\\\0\"}]}",
       "is used twice"},
      {"{\"devices\": [{\"type\": \"kestrel\", \"device\": 0, \"function\": 0}]}", "needs a root bridge or PCI bridge"},
      {"{\"devices\": [{\"type\": \"device\", \"instanceId\": \"ACPI\\\\X\\\\0\", \"colour\": 1}]}",
       "unknown member \"colour\""},
      {"{\"devices\": [], \"extra\": 1}", "unknown member \"extra\""},
      // A key given twice is refused where it stands, not settled by the last one.
      {"{\"devices\": [], \"devices\": []}", "top level: \"devices\" is given twice"},
      {"{\"devices\": [{\"type\": \"rootBridge\", \"instanceId\": \"ACPI\\\\A\\\\0\", \"bus\": 0, \"children\": ["
       "{\"type\": \"pciDevice\", \"device\": 1, \"function\": 0},"
       "{\"type\": \"pciDevice\", \"device\": 2, \"function\": 0, \"device\": 3}]}]}",
       "devices[0].children[1]: \"device\" is given twice"},
      {"{\"devices\": [{\"type\": \"device\", \"instanceId\": \"ACPI\\\\X\\\\0\", \"registry\": "
       "{\"Props\": {\"a\": 1}, \"PROPS\": {\"b\": 2}}}]}",
       "devices[0].registry: \"PROPS\" is given twice (registry names ignore case)"},
      {"{\"devices\": [{\"type\": \"device\", \"instanceId\": \"ACPI\\\\X\\\\0\", \"registry\": "
       "{\"Props\": {\"label\": \"a\", \"Label\": \"b\"}}}]}",
       "devices[0].registry.Props: \"Label\" is given twice (registry names ignore case)"},
      {"{\"devices\": [{\"type\": \"device\", \"instanceId\": \"ACPI\\\\X\\u00000\"}]}",
       "devices[0].instanceId: has a NUL character at offset 6"},
  };
  for (const Case& c : cases) {
    try {
      parseMachineJson(c.text, "bad.json");
      // Reached only if the parser took the bad text. The text goes into the failure message
      // because the loop gives no other sign of which case it was.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const MachineFileError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("machine file 'bad.json'"), std::string::npos) << what;
      EXPECT_NE(what.find(c.problem), std::string::npos) << what;
    }
  }
  // A file that cannot be opened is reported with the same exception type as one with bad content.
  EXPECT_THROW(loadMachineFile("/no/such/machine.json"), MachineFileError);
}

// A file of this test process's own in the temporary folder: test runs side by side (two builds'
// suites at once) must not share one.
std::string tempFile(const std::string& name) {
  return ::testing::TempDir() + "simwin_" + std::to_string(getpid()) + "_" + name;
}

// SIMWIN_MACHINE is read at first use, so a fresh process is needed. mend: a file the probe
// copies over the machine file after its first call, before it calls again.
std::string runProbe(const std::string& machineFile, int& status, const std::string& mend = "") {
  const std::string output = tempFile("probe.out");
  const std::string command = "SIMWIN_MACHINE='" + machineFile + "' '" SIMWIN_MACHINE_PROBE "' " +
                              (mend.empty() ? "" : "'" + mend + "' ") + ">'" + output + "' 2>&1";
  status = std::system(command.c_str());
  std::ifstream in(output);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(output.c_str());
  return text;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A file that cannot be used fails the calls that need the machine (ERROR_NOT_READY, 21), says
// why once, naming the variable and the file, and the next call after the mend finds the machine.
TEST_F(Json, SimwinMachineSelectsTheFileOrFailsTheCallsUntilItIsMended) {
  int status = 0;
  EXPECT_EQ(runProbe(SIMWIN_EXAMPLE_MACHINE, status), "4\n");
  EXPECT_EQ(status, 0);
  const std::string bad = tempFile("bad_machine.json");
  const std::string missing = tempFile("no_such_machine.json");
  struct Case {
    const char* what;
    std::string file;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a bad description", bad, "simwin: SIMWIN_MACHINE: machine file '" + bad + "': devices[0]: missing \"device\""},
      {"a missing file", missing, "simwin: SIMWIN_MACHINE: machine file '" + missing + "'"},
  };
  for (const Case& c : cases) {
    std::remove(missing.c_str());
    std::ofstream(bad) << "{\"devices\": [{\"type\": \"pciDevice\"}]}";
    const std::string message = runProbe(c.file, status, SIMWIN_EXAMPLE_MACHINE);
    ASSERT_TRUE(WIFEXITED(status)) << c.what << ": " << message;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.what << ": " << message;
    EXPECT_NE(message.find("error 21\n"), std::string::npos) << c.what << ": " << message;
    EXPECT_NE(message.find("\n4\n"), std::string::npos) << c.what << ": the call after the mend: " << message;
    EXPECT_EQ(occurrences(message, c.said), 1u) << c.what << ": " << message;
  }
  std::remove(bad.c_str());
  std::remove(missing.c_str());
}

// count devices, each the only child of the one before.
std::string nested(std::size_t count) {
  std::string text = "{\"devices\": [";
  for (std::size_t i = 0; i < count; ++i) {
    text += "{\"type\": \"device\", \"instanceId\": \"ACPI\\\\X\\\\" + std::to_string(i) + "\", \"children\": [";
  }
  // Each pass closes one children array and its device, and the final return closes the devices
  // array and the top object. For a count of 2 the text ends in three such pairs.
  for (std::size_t i = 0; i < count; ++i) text += "]}";
  return text + "]}";
}

TEST_F(Json, NestingDeeperThanSimwinTakesIsRefusedWithItsDepth) {
  // The parsed nodes form one flat list, so a chain at the limit yields exactly as many nodes as
  // it has levels.
  EXPECT_EQ(parseMachineJson(nested(kMaxDeviceDepth)).nodes.size(), kMaxDeviceDepth);
  const std::string limit = "devices nested deeper than " + std::to_string(kMaxDeviceDepth) + " levels";
  // One level too many tests the exact limit, while 100000 levels shows that the parser stops in
  // good order long before recursion could exhaust the stack.
  for (std::size_t depth : {kMaxDeviceDepth + 1, std::size_t(100000)}) {
    try {
      parseMachineJson(nested(depth), "deep.json");
      ADD_FAILURE() << "accepted " << depth << " levels";
    } catch (const MachineFileError& e) {
      EXPECT_NE(std::string(e.what()).find("machine file 'deep.json': devices[0]: " + limit), std::string::npos)
          << e.what();
    }
  }
  // The JSON itself may not nest without end either, wherever it does.
  const std::string deepText = "{\"description\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"devices\": []}";
  // The brackets balance and sit outside the devices list, so only a limit on the JSON nesting
  // itself can refuse this text.
  EXPECT_THROW(parseMachineJson(deepText), MachineFileError);

  // A machine built in C++ keeps to the same depth.
  MachineSpec m;
  std::optional<NodeRef> parent;
  // The empty parent makes the first node a top-level device, and each later one hangs under the
  // node before it. Because the loop includes kMaxDeviceDepth, it builds one level more than is
  // allowed.
  for (std::size_t i = 0; i <= kMaxDeviceDepth; ++i) parent = m.other("ACPI\\X\\" + std::to_string(i), parent);
  try {
    // Adding the nodes is accepted, and the depth is checked only when the machine is installed.
    setMachine(m);
    ADD_FAILURE() << "setMachine took " << kMaxDeviceDepth + 1 << " levels";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("nested " + std::to_string(kMaxDeviceDepth + 1) + " deep"), std::string::npos)
        << e.what();
  }
}

TEST_F(Json, ADeeplyNestedMachineFileFailsTheCallWithAMessage) {
  const std::string deep = tempFile("deep_machine.json");
  std::ofstream(deep) << nested(2500);
  int status = 0;
  const std::string message = runProbe(deep, status);
  std::remove(deep.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << message;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(message.find("error 21\n"), std::string::npos) << message;
  EXPECT_NE(message.find("simwin: SIMWIN_MACHINE: machine file '" + deep + "': devices[0]: devices nested deeper than"),
            std::string::npos)
      << message;
}

TEST_F(Json, TheDefaultMachinePlacesThreeDevicesApart) {
  setMachine(defaultMachine());
  ASSERT_EQ(kestrelDevices().size(), 3u);
  test::DevSet set;
  std::vector<std::string> parents;
  for (DWORD i = 0; i < 3; ++i) {
    SP_DEVINFO_DATA device;
    ASSERT_TRUE(set.deviceAt(i, device));
    DEVINST parent = 0;
    // The parent is found through the device instance that deviceAt filled in, which ties each
    // interface to its place in the device tree.
    ASSERT_EQ(CM_Get_Parent(&parent, device.DevInst, 0), CR_SUCCESS);
    char id[MAX_DEVICE_ID_LEN];
    ASSERT_EQ(CM_Get_Device_IDA(parent, id, sizeof id, 0), CR_SUCCESS);
    parents.push_back(id);
  }
  // Only the first device sits behind another PCI device. The other two hang directly under
  // different root bridges.
  EXPECT_EQ(parents[0].substr(0, 4), "PCI\\");  // the root port
  EXPECT_EQ(parents[1], "ACPI\\PNP0A08\\0");
  EXPECT_EQ(parents[2], "ACPI\\PNP0A03\\1");
}

TEST_F(Json, DescribedIdentitiesReachTheDriver) {
  // Link width (attribute 7) follows the adapter model; without one the driver says 16.
  setMachine(defaultMachine());
  const std::vector<std::string> ids = kestrelDevices();
  ASSERT_EQ(ids.size(), 3u);
  std::vector<uint32_t> widths;
  for (const std::string& id : ids) {
    uint32_t lanes = 0;
    ASSERT_TRUE(driver(id).attributeU32(7, lanes));
    widths.push_back(lanes);
  }
  // The widths follow the order of kestrelDevices, so this also fixes which adapter comes first.
  EXPECT_EQ(widths, (std::vector<uint32_t>{16, 8, 4}));

  // The first device states its link width and the second leaves it out, so they must report 2 and
  // the driver's own 16.
  setMachine(parseMachineJson(
      "{\"devices\": [{\"type\": \"rootBridge\", \"instanceId\": \"ACPI\\\\PNP0A08\\\\0\", \"bus\": 0, \"children\": ["
      "{\"type\": \"kestrel\", \"device\": 2, \"function\": 0, \"linkWidth\": 2},"
      "{\"type\": \"kestrel\", \"device\": 3, \"function\": 0}]}]}",
      "widths.json"));
  const std::vector<std::string> described = kestrelDevices();
  ASSERT_EQ(described.size(), 2u);
  uint32_t lanes = 0;
  ASSERT_TRUE(driver(described[0]).attributeU32(7, lanes));
  EXPECT_EQ(lanes, 2u);
  // The ASSERT matters because lanes still holds 2 from the first device, and a failed read could
  // otherwise leave that value in place.
  ASSERT_TRUE(driver(described[1]).attributeU32(7, lanes));
  EXPECT_EQ(lanes, 16u);
}

}  // namespace
}  // namespace simwin
