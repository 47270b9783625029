// The live machine written as a description and loaded again answers as before: enumeration,
// device tree, registry, driver attributes, firmware and presence.
#include <sstream>

#include "simwin/kestrelDriver.h"
#include "tests/simwin/machine/deviceRequests.h"

namespace simwin {
namespace {

// Each test installs its own machine with setMachine, so nothing is set up here.
class Snapshot : public SimwinFixture {};

// Every kind of node, a device path given, an interface not enabled, a device without a hardware
// key, one off the PCI bus, a slow one, registry values of the description's own.
const char* const kMachine = R"({"devices": [
  {"type": "rootBridge", "instanceId": "ACPI\\PNP0A08\\0", "bus": 0, "children": [
    {"type": "pciDevice", "device": 0, "function": 0},
    {"type": "pciBridge", "device": 28, "function": 0, "secondaryBus": 1, "children": [
      {"type": "kestrel", "device": 0, "function": 0, "serialNumber": "KST-A", "model": "Kestrel X16"}]},
    {"type": "kestrel", "device": 2, "function": 0, "serialNumber": "KST-B",
     "registry": {"DeviceProperties": {"label": "rack 4", "calibration": {"type": "REG_BINARY", "hex": "0a0b"}}}},
    {"type": "kestrel", "device": 3, "function": 0, "interfacePath": "\\\\?\\kestrel#given#{18fa3e16-aa1a-43df-bef5-c5c9198fc205}"},
    {"type": "kestrel", "device": 4, "function": 0, "interfacePresent": false},
    {"type": "kestrel", "device": 5, "function": 0, "hardwareKey": false, "requestLatencyUs": 1, "firmwareLoadRate": 1000000000}]},
  {"type": "device", "instanceId": "ACPI\\PNP0C0C\\2&daba3ff&0", "registry": {"Power": {"state": 1}}},
  {"type": "rootBridge", "instanceId": "ACPI\\PNP0A03\\1", "bus": 128, "children": [
    {"type": "kestrel", "device": 2, "function": 1, "serialNumber": "KST-C"}]},
  {"type": "kestrel", "instanceId": "ROOT\\KESTREL\\0000", "bus": 9, "device": 0, "function": 0}
]})";

// Registry names the machine above and the changes below use.
const char* const kStores[] = {"BusProperties", "DeviceProperties", "Power", "Empty", "Added"};
// Stores and values are read by these names and not enumerated, so a name used in a test but left
// out here is not compared. The empty name reads a key's default value.
const char* const kValues[] = {"pciBusNumber", "pciDeviceNumber", "pciFunctionNumber", "serialNumber", "model", "label",
                               "calibration", "state", "list", "wide", ""};

// Two lower-case digits for each byte, so the bytes 10 and 11 give "0a0b". Printing bytes instead
// of text keeps embedded NULs and invalid UTF-8 visible in the comparison.
std::string hex(const uint8_t* data, DWORD size) {
  std::string out;
  char two[3];
  for (DWORD i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", data[i]);
    out += two;
  }
  return out;
}

// Prints one line for each store that opens, holding the type and bytes of the values found. A
// store that exists without any listed value still prints its name, which tells it apart from a
// store that is gone. A device without a hardware key prints the error code instead.
void observeRegistry(HDEVINFO set, SP_DEVINFO_DATA& device, std::ostream& out) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
    out << "  no hardware key (" << GetLastError() << ")\n";
    return;
  }
  for (const char* store : kStores) {
    HKEY sub = nullptr;
    if (RegOpenKeyExA(key, store, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    out << "  " << store << ":";
    for (const char* name : kValues) {
      uint8_t data[256];
      // The call takes size as the capacity and overwrites it with the value's length, so it has
      // to be set afresh for each name.
      DWORD type = 0, size = sizeof data;
      if (RegQueryValueExA(sub, name, nullptr, &type, data, &size) == ERROR_SUCCESS) {
        out << " " << name << "=" << type << ":" << hex(data, size);
      }
    }
    out << "\n";
    RegCloseKey(sub);
  }
  RegCloseKey(key);
}

// Walks the tree depth first, indenting each level by two spaces, so a changed parent or sibling
// order changes the text. It writes to a stream and returns void because ASSERT_EQ can only be
// used in a function without a return value.
void observeTree(DEVINST node, int depth, std::ostream& out) {
  char id[MAX_DEVICE_ID_LEN];
  ASSERT_EQ(CM_Get_Device_IDA(node, id, sizeof id, 0), CR_SUCCESS);
  out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << id << "\n";
  DEVINST child = 0;
  if (CM_Get_Child(&child, node, 0) != CR_SUCCESS) return;
  do {
    // The call reads child as the current node and replaces it with the next one. The walk of this
    // level ends at the first result other than CR_SUCCESS.
    observeTree(child, depth + 1, out);
  } while (CM_Get_Sibling(&child, child, 0) == CR_SUCCESS);
}

void observeAttributes(const std::string& id, std::ostream& out) {
  test::DeviceRequests device(id);
  for (uint32_t a = attribute::kFirst; a <= attribute::kLast; ++a) {
    std::string text;
    uint32_t number = 0;
    if (device.ok()) {
      // The type of an attribute is not known here, so it is read as text first and as a number if
      // that fails. A text attribute prints its number as 0, such as "left rack/0" for an alias;
      // "?" means that both reads failed.
      const int32_t status = device.getText(a, text) == driverStatus::kOk ? driverStatus::kOk : device.getU32(a, number);
      out << " " << a << "=" << (status == driverStatus::kOk ? text + "/" + std::to_string(number) : "?");
    } else {  // unplugged or not enabled: its driver still holds the state
      const bool isText = driver(id).attributeText(a, text);
      if (!isText) driver(id).attributeU32(a, number);
      out << " " << a << "=" << text << "/" << number;
    }
  }
  // The count comes from the driver object in either case, whether or not the device could be
  // opened.
  out << " applied=" << driver(id).appliedFirmwareCount() << "\n";
}

// What the machine answers: the interfaces (present or not) with their paths, registry values
// and driver attributes, and the device tree as CM_Get_Child/CM_Get_Sibling walk it.
std::string observe() {
  std::ostringstream out;
  // DIGCF_PRESENT is left out on purpose: unplugged devices and interfaces that are not enabled
  // must be listed too, and are marked "inactive" below.
  test::DevSet set(test::kKestrelGuid, DIGCF_DEVICEINTERFACE);
  DEVINST root = 0;
  SP_DEVICE_INTERFACE_DATA data;
  for (DWORD i = 0; set.interfaceAt(i, data); ++i) {
    std::vector<char> buffer(512);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set.get(), &data, detail, 512, nullptr, &device));
    char id[MAX_DEVICE_ID_LEN];
    EXPECT_EQ(CM_Get_Device_IDA(device.DevInst, id, sizeof id, 0), CR_SUCCESS);
    out << id << " " << detail->DevicePath << ((data.Flags & SPINT_ACTIVE) ? " active" : " inactive") << "\n";
    observeRegistry(set.get(), device, out);
    observeAttributes(id, out);
    // Any device will do as the starting point for the climb to the top of the tree; the last one
    // listed is kept.
    root = device.DevInst;
  }
  SP_DEVINFO_DATA button = {};
  button.cbSize = sizeof button;
  // The power button has no kestrel interface, so the loop above does not reach it and it is
  // opened by instance ID. If it were lost, its lines would vanish from the text and the
  // comparison would fail.
  if (SetupDiOpenDeviceInfoA(set.get(), "ACPI\\PNP0C0C\\2&daba3ff&0", nullptr, 0, &button)) {
    out << "power button\n";
    observeRegistry(set.get(), button, out);
  }
  // The work is done in the loop header: each step moves root to its parent, until a node has
  // none. The tree is then printed from the top, including nodes that are not kestrel devices.
  for (DEVINST up = root; CM_Get_Parent(&up, root, 0) == CR_SUCCESS; root = up) {
  }
  observeTree(root, 0, out);
  return out.str();
}

// The content depends only on size and seed, so the same call later rebuilds the same image.
// Values wrap at 256: with seed 1, byte 1 is 8 and byte 37 is 1 + 259 = 260, stored as 4.
std::vector<uint8_t> image(std::size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

TEST_F(Snapshot, AChangedMachineWrittenAndLoadedAgainAnswersTheSame) {
  setMachine(parseMachineJson(kMachine, "machine.json"));
  const std::vector<std::string> ids = kestrelDevices();
  // All seven kestrel entries count, including the one whose interface is not present.
  ASSERT_EQ(ids.size(), 7u);

  // Changes through requests, as applications make them.
  {
    test::DeviceRequests a(ids[0]);
    EXPECT_EQ(a.setText(attribute::kAlias, "left rack"), driverStatus::kOk);
    EXPECT_EQ(a.setU32(attribute::kBeacon, 1), driverStatus::kOk);
    const std::vector<uint8_t> staged = image(300, 1);
    // This image is staged and deliberately not applied, so that the written description has to
    // carry its 300 bytes.
    EXPECT_EQ(a.load(firmware::version(3, 3, 0), firmware::checksum(staged.data(), staged.size()), staged),
              driverStatus::kOk);
    test::DeviceRequests c(ids[5]);
    // This device ends with one applied image and another one staged on top of it, so both facts
    // have to be written.
    EXPECT_EQ(c.load(firmware::version(4, 0, 1), 0, image(40, 9)), driverStatus::kOk);
    EXPECT_EQ(c.apply(firmware::kApplyNow), driverStatus::kOk);
    EXPECT_EQ(c.load(firmware::version(4, 0, 2), 0, image(20, 3)), driverStatus::kOk);
    EXPECT_EQ(c.setText(attribute::kAlias, std::string("\xff\xfe", 2)), driverStatus::kOk);  // not UTF-8
  }
  // Changes through the control API, as a test engineer makes them.
  unplug(ids[1]);
  driver(ids[2]).setAttributeU32(attribute::kTemperature, 88);
  driver(ids[2]).setAttributeU32(attribute::kLinkState, linkState::kDown);
  setRegistryValue(ids[1], "DeviceProperties", "label", RegValue::text("moved"));
  removeRegistryValue(ids[1], "DeviceProperties", "calibration");
  corruptRegistryValue(ids[0], "BusProperties", "pciBusNumber", 8);
  removeRegistryValue(ids[0], "BusProperties", "pciFunctionNumber");
  removeRegistryStore(ids[5], "DeviceProperties");
  // Two strings, "a" and "b", each with its NUL, and the NUL that closes the list. Writing it as
  // plain text up to the first NUL would lose the second string.
  setRegistryValue(ids[6], "Added", "list", RegValue::binary({'a', 0, 'b', 0, 0}, REG_MULTI_SZ));
  setRegistryValue(ids[6], "Added", "wide", RegValue::binary({0xff, 0xfe, 0}, REG_SZ));  // not UTF-8
  setRegistryValue(ids[6], "Added", "", RegValue::dword(5));                             // the default value
  // Adding a value and taking it away again exercises a store with nothing left in it, which
  // observeRegistry shows as a bare name.
  setRegistryValue(ids[6], "Empty", "gone", RegValue::dword(1));
  removeRegistryValue(ids[6], "Empty", "gone");
  setRegistryValue("ACPI\\PNP0C0C\\2&daba3ff&0", "Power", "state", RegValue::dword(3));

  // The answers have to be collected before setMachine below replaces the machine they describe.
  const std::string before = observe();
  const std::string text = formatMachineJson(snapshotMachine());
  setMachine(parseMachineJson(text, "saved.json"));
  EXPECT_EQ(observe(), before) << text;
  // Writing the loaded machine must give the same text again. This also covers state that
  // observe() does not print.
  EXPECT_EQ(formatMachineJson(snapshotMachine()), text);

  // The staged firmware came along byte for byte, and applies.
  const std::vector<std::string> loaded = kestrelDevices();
  test::DeviceRequests a(loaded[0]);
  const std::vector<uint8_t> staged = image(300, 1);
  // Loading the identical image is answered with kImageAlreadyStaged only if version, checksum and
  // bytes all came through the description.
  EXPECT_EQ(a.load(firmware::version(3, 3, 0), firmware::checksum(staged.data(), staged.size()), staged),
            driverStatus::kImageAlreadyStaged);
  EXPECT_EQ(a.apply(firmware::kApplyNow), driverStatus::kOk);
  EXPECT_EQ(driver(loaded[0]).appliedFirmwareCount(), 1u);
  // Nothing was applied to this device after loading, so the count of 1 was restored from the
  // description, as were the 20 staged bytes.
  EXPECT_EQ(driver(loaded[5]).appliedFirmwareCount(), 1u);
  EXPECT_EQ(driver(loaded[5]).stagedFirmwareSize(), 20u);
}

TEST_F(Snapshot, AnUnchangedMachineIsWrittenAsBriefAsItsDescription) {
  setMachine(defaultMachine());
  const std::string text = formatMachineJson(snapshotMachine());
  // The searched text includes the quote, colon and space that the writer puts between key and
  // value, so it has to follow the writer's layout.
  EXPECT_EQ(text.find("instanceId\": \"PCI"), std::string::npos) << text;  // generated names stay generated
  EXPECT_EQ(text.find("registry"), std::string::npos) << text;            // no value differs from the default
  EXPECT_EQ(text.find("interfacePath"), std::string::npos) << text;
  const MachineSpec again = parseMachineJson(text);
  setMachine(again);
  EXPECT_EQ(formatMachineJson(snapshotMachine()), text);
}

TEST_F(Snapshot, WhatJsonCannotCarryIsRefused) {
  MachineSpec outOfOrder;
  NodeRef first = outOfOrder.rootBridge("ACPI\\PNP0A08\\0", 0);
  NodeRef second = outOfOrder.rootBridge("ACPI\\PNP0A08\\1", 1);
  // JSON nests devices under their bridge, so the first bridge's device would be read back before
  // this one. The order of addition cannot be expressed, and the writer throws instead of silently
  // changing it.
  outOfOrder.kestrel(second, 0, 0);
  outOfOrder.kestrel(first, 0, 0);  // listed after, but first in the tree
  EXPECT_THROW(formatMachineJson(outOfOrder), std::invalid_argument);

  MachineSpec latin1;
  // A lone 0xE9 is an accented e in Latin-1. In UTF-8 it would have to be followed by continuation
  // bytes, and a backslash is not one.
  latin1.other("ACPI\\CAF\xE9\\0");
  EXPECT_THROW(formatMachineJson(latin1), std::invalid_argument);
}

}  // namespace
}  // namespace simwin
