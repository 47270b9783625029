// simwin control API: the machine that the simulated Win32 calls answer for.
//
// A test builds a machine in a few lines and installs it:
//
//   simwin::MachineSpec m;
//   auto port = m.pciBridge(m.rootBridge("ACPI\\PNP0A08\\0", 0), 0x1C, 0, 1);
//   m.kestrel(port, 0, 0).serialNumber("KST-0001");
//   simwin::setMachine(m);
//
// Live devices are then named by their device instance ID (kestrelDevices() lists the kestrel
// ones in interface order). Every function here is thread-safe. Functions that are handed an
// unknown device or function name throw std::invalid_argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "simwin/windows.h"

namespace simwin {

namespace detail {
class KestrelDriver;
}

// ---------------------------------------------------------------------------------------------
// Machine descriptions

// A registry value: its type and raw bytes.
struct SIMWIN_API RegValue {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  static RegValue dword(uint32_t value);
  static RegValue text(const std::string& value);  // REG_SZ, stored with its NUL
  static RegValue binary(std::vector<uint8_t> bytes, DWORD type = REG_BINARY);
  bool operator==(const RegValue& other) const { return type == other.type && data == other.data; }
};

// Firmware a kestrel driver holds staged, as a load request left it.
struct SIMWIN_API StagedFirmware {
  uint32_t version = 0;        // firmware::version(major, minor, patch); not 0
  uint32_t checksum = 0;       // firmware::checksum of the image, or firmware::kNoChecksum
  std::vector<uint8_t> image;  // 1 .. firmware::kMaxImageSize bytes
  // Set: in JSON the image is this file (a name, beside the description) instead of its hex.
  std::string imageFile;
};

// Devices nest at most this deep (a top-level device is at depth 1).
constexpr std::size_t kMaxDeviceDepth = 256;

enum class NodeKind {
  rootBridge,  // a PCI root bridge (host bridge); its instance ID decides the enumerator
  pciBridge,   // a PCI-to-PCI bridge or root port, with a secondary bus
  pciDevice,   // any other PCI function
  kestrel,     // a device of the kestrel driver (PCI unless its instance ID says otherwise)
  other,       // any other device (ACPI or not), not on a PCI bus
};

// One device of a description. Built through MachineSpec; fields are public for the loader
// and for tests that want to look.
struct SIMWIN_API NodeSpec {
  NodeKind kind = NodeKind::other;
  std::optional<std::size_t> parent;  // index into MachineSpec::nodes; none: below the tree root
  std::string instanceId;             // empty: generated
  uint32_t bus = 0;                   // rootBridge: its bus; pciBridge: its secondary bus
  uint32_t device = 0;                // PCI kinds: device number 0..31
  uint32_t function = 0;              // PCI kinds: function number 0..7
  // kestrel only
  std::string interfacePath;          // empty: derived from the instance ID
  bool interfacePresent = true;       // false: the interface is registered but not enabled
  bool hardwareKey = true;            // false: SetupDiOpenDevRegKey fails (ERROR_KEY_DOES_NOT_EXIST)
  bool present = true;                // false: starts unplugged
  // The driver's state (attribute identifiers of simwin/kestrelDriver.h); none: its default.
  std::optional<std::string> serialNumber;     // 0x0001; default: derived from the location
  std::optional<std::string> model;            // 0x0002
  std::optional<std::string> firmwareVersion;  // 0x0003; the version running
  std::optional<uint32_t> vendorId, deviceId;  // 0x0004, 0x0005
  std::optional<uint32_t> linkSpeed;           // 0x0006, GT/s
  std::optional<uint32_t> linkWidth;           // 0x0007, lanes (0..32)
  std::optional<uint32_t> linkState;           // 0x0008, linkState::k*
  std::optional<uint32_t> temperature;         // 0x0009, degrees Celsius
  std::optional<std::string> alias;            // 0x000A, at most kMaxAliasLength bytes
  std::optional<uint32_t> beacon;              // 0x000B, 0 or 1
  std::optional<StagedFirmware> stagedFirmware;  // none: nothing staged
  uint64_t appliedFirmwareCount = 0;             // applies the driver has done
  // How slow the simulated device is: every request waits requestLatencyUs in the device, a
  // firmware load also its size / firmwareLoadRate seconds, one request at a time. 0: no wait.
  uint32_t requestLatencyUs = 0;
  uint32_t firmwareLoadRate = 0;  // bytes per second
  bool readWrite = false;         // the driver takes ReadFile and WriteFile
  // Values below the hardware key, store name -> (value name, value). For kestrel devices
  // "BusProperties" gets pciBusNumber/pciDeviceNumber/pciFunctionNumber unless set here.
  // Applied in this order: stores made, values set or removed, stores left out.
  struct Value {
    std::string store, name;        // an empty name is the store's default (unnamed) value
    std::optional<RegValue> value;  // none: the value is removed (also a default one)
  };
  std::vector<std::string> stores;  // stores made even when they hold no value
  std::vector<Value> values;
  std::vector<std::string> removedStores;  // stores left out entirely (also "BusProperties")
};

class MachineSpec;

// A node being described; setters chain. Valid while its MachineSpec lives.
class SIMWIN_API NodeRef {
 public:
  NodeRef(MachineSpec* machine, std::size_t index) : spec_(machine), index_(index) {}
  std::size_t index() const { return index_; }
  NodeSpec& described() const;

  NodeRef& instanceId(const std::string& id);
  NodeRef& interfacePath(const std::string& path);
  NodeRef& interfacePresent(bool present);
  NodeRef& hardwareKey(bool exists);
  NodeRef& present(bool present);
  NodeRef& serialNumber(const std::string& value);
  NodeRef& model(const std::string& value);
  NodeRef& firmwareVersion(const std::string& value);
  NodeRef& linkWidth(uint32_t lanes);
  NodeRef& vendorId(uint32_t value);
  NodeRef& deviceId(uint32_t value);
  NodeRef& linkSpeed(uint32_t gigatransfers);
  NodeRef& linkState(uint32_t state);
  NodeRef& temperature(uint32_t celsius);
  NodeRef& alias(const std::string& value);
  NodeRef& beacon(uint32_t on);
  NodeRef& stagedFirmware(uint32_t version, std::vector<uint8_t> image, uint32_t checksum = 0);
  NodeRef& appliedFirmwareCount(uint64_t count);
  NodeRef& requestLatencyUs(uint32_t microseconds);
  NodeRef& firmwareLoadRate(uint32_t bytesPerSecond);
  NodeRef& store(const std::string& store);  // made even if it holds no value
  NodeRef& value(const std::string& store, const std::string& name, const RegValue& value);
  NodeRef& removeValue(const std::string& store, const std::string& name);
  NodeRef& removeStore(const std::string& store);

 private:
  MachineSpec* spec_;
  std::size_t index_;
};

class SIMWIN_API MachineSpec {
 public:
  std::vector<NodeSpec> nodes;  // parents come before their children

  // A PCI root bridge below the ACPI root (or any other parent), e.g. "ACPI\\PNP0A08\\0".
  NodeRef rootBridge(const std::string& instanceId, uint32_t bus);
  NodeRef rootBridge(const std::string& instanceId, uint32_t bus, NodeRef parent);
  NodeRef pciBridge(NodeRef parent, uint32_t device, uint32_t function, uint32_t secondaryBus);
  NodeRef pciDevice(NodeRef parent, uint32_t device, uint32_t function);
  // A kestrel device on the bus of parent (a root bridge or PCI bridge).
  NodeRef kestrel(NodeRef parent, uint32_t device, uint32_t function);
  // A kestrel device that is not a PCI function (e.g. "ROOT\\KESTREL\\0000"); its BusProperties
  // still say bus/device/function.
  NodeRef kestrelOffBus(const std::string& instanceId, uint32_t bus, uint32_t device, uint32_t function,
                        std::optional<NodeRef> parent = std::nullopt);
  // Any other device, e.g. "ACPI\\PNP0C0C\\2&daba3ff&0".
  NodeRef other(const std::string& instanceId, std::optional<NodeRef> parent = std::nullopt);

  NodeRef node(std::size_t index) { return NodeRef(this, index); }

 private:
  NodeRef add(NodeSpec node);
};

// A device path of exactly `length` characters, unique by `tag` ("\\?\kestrel#...#{guid}").
SIMWIN_API std::string interfacePathOfLength(std::size_t length, unsigned tag = 0);

// The built-in machine: three kestrel devices (behind root port 0x1C.0 of the first root
// bridge, directly on bus 0, under the second root bridge) plus the usual neighbours.
SIMWIN_API MachineSpec defaultMachine();

// JSON descriptions (doc/simwin-machine.md). Errors name the file and the problem.
class SIMWIN_API MachineFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
SIMWIN_API MachineSpec loadMachineFile(const std::string& path);
SIMWIN_API MachineSpec parseMachineJson(const std::string& text, const std::string& name = "<text>");
// The JSON text of a description, which parseMachineJson reads back as the same machine. Throws
// std::invalid_argument for what JSON cannot carry (a name that is not UTF-8 text) and for kestrel
// devices that are not in tree order (JSON nests children, so its devices are in tree order).
SIMWIN_API std::string formatMachineJson(const MachineSpec& machine);

// ---------------------------------------------------------------------------------------------
// The live machine

// Replaces the machine. Devices of the old machine count as removed: open handles on them fail
// with ERROR_DEVICE_REMOVED and their pending requests finish with it. Throws
// std::invalid_argument for an inconsistent description (machine unchanged).
SIMWIN_API void setMachine(const MachineSpec& machine);
SIMWIN_API void setEmptyMachine();
// The live machine as a description: its devices as they are now (present or unplugged), their
// registry values and each kestrel driver's state (attributes, firmware staged and applied,
// timing). Installing it gives a machine that answers every call the same. Left out: what tests
// arm (scripted replies, injected failures), request logs, handles and pending requests. Each
// device is read at once; a device changed meanwhile is seen before or after the change.
SIMWIN_API MachineSpec snapshotMachine();
// Instance IDs of the kestrel devices, in interface order (present or not).
SIMWIN_API std::vector<std::string> kestrelDevices();
// The interface path of a kestrel device.
SIMWIN_API std::string interfacePath(const std::string& instanceId);

// Registry values below a device's hardware key.
SIMWIN_API void setRegistryValue(const std::string& instanceId, const std::string& store, const std::string& name,
                                 const RegValue& value);
SIMWIN_API bool removeRegistryValue(const std::string& instanceId, const std::string& store, const std::string& name);
SIMWIN_API bool removeRegistryStore(const std::string& instanceId, const std::string& store);
// Keeps the type, resizes the data to `size` bytes (zero-filled), e.g. an 8-byte "DWORD".
SIMWIN_API void corruptRegistryValue(const std::string& instanceId, const std::string& store, const std::string& name,
                                     std::size_t size);

// Surprise removal and arrival. Unplug: the interface is no longer present, open handles fail
// every request with ERROR_DEVICE_REMOVED, pending requests finish with it. Plug: present
// again; handles opened before the unplug stay dead.
SIMWIN_API void unplug(const std::string& instanceId);
SIMWIN_API void plug(const std::string& instanceId);

// A kestrel device's driver, for scripting and inspection (forwards to the simulated driver).
class SIMWIN_API DriverControl {
 public:
  explicit DriverControl(std::shared_ptr<detail::KestrelDriver> driver) : driver_(std::move(driver)) {}
  void scriptReply(int32_t status, uint32_t reportedSize = 0);
  void scriptCallFailure(DWORD error);
  void clearScript();
  bool attributeText(uint32_t attribute, std::string& value) const;
  bool attributeU32(uint32_t attribute, uint32_t& value) const;
  void setAttributeText(uint32_t attribute, const std::string& value);
  void setAttributeU32(uint32_t attribute, uint32_t value);
  std::size_t stagedFirmwareSize() const;
  uint64_t appliedFirmwareCount() const;
  std::size_t pendingCount() const;
  // While held, the four requests with a reply wait inside the driver before they are answered
  // (a slow device); heldRequests() counts those waiting. Releasing lets them go.
  void holdRequests(bool hold);
  std::size_t heldRequests() const;

 private:
  std::shared_ptr<detail::KestrelDriver> driver_;
};
SIMWIN_API DriverControl driver(const std::string& instanceId);

// Request log, per device: the last kRequestLogCapacity requests that reached the driver.
constexpr std::size_t kRequestLogCapacity = 1024;
struct LoggedRequest {
  DWORD code = 0;
  std::vector<uint8_t> input;          // the input bytes (at most the first 64)
  DWORD inputSize = 0;                 // the full input size
  DWORD outputSize = 0;
  std::optional<int32_t> callerStatus;  // offset 20 of 0x807AE004/8/C, offset 4 of 0x807AE010
};
SIMWIN_API std::vector<LoggedRequest> requestLog(const std::string& instanceId);
SIMWIN_API void clearRequestLogs();
SIMWIN_API void setRequestLogging(bool enabled);  // on by default

// Fault injection: the next `count` calls of `function` (after the first `skip` calls) fail
// the documented way with `error` (BOOL: FALSE + last error; HANDLE: INVALID_HANDLE_VALUE or
// NULL + last error; Reg*: the result; CM_*: the CONFIGRET `error`; WaitForSingleObject:
// WAIT_FAILED). A failed release call (CloseHandle, RegCloseKey, ...) releases nothing.
SIMWIN_API void injectFailure(const std::string& function, DWORD error, unsigned count = 1, unsigned skip = 0);
SIMWIN_API void clearInjectedFailures();
SIMWIN_API bool canInjectFailure(const std::string& function);  // false for void/infallible calls
// Call recorder: the names of the Win32 calls made (any thread), in order.
SIMWIN_API void startCallRecording();
SIMWIN_API std::vector<std::string> stopCallRecording();

// What is still open.
struct SIMWIN_API OpenCounts {
  std::size_t files = 0;
  std::size_t events = 0;
  std::size_t threads = 0;  // thread objects: handle open or still running
  std::size_t registryKeys = 0;
  std::size_t deviceInfoSets = 0;
  std::size_t criticalSections = 0;
  std::size_t pendingRequests = 0;  // requests a driver holds
  std::size_t total() const;
  bool operator==(const OpenCounts& o) const;
  bool operator!=(const OpenCounts& o) const { return !(*this == o); }
  std::string toString() const;  // "files 0, events 1, ..."
};
SIMWIN_API OpenCounts openCounts();
SIMWIN_API std::ostream& operator<<(std::ostream& out, const OpenCounts& counts);

}  // namespace simwin
