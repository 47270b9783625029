// The live machine: the device tree, each device's registry keys, its interface and driver.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simwin/driver/driver.h"
#include "simwin/machine.h"

namespace simwin {
namespace detail {

// Registry names compare without regard to ASCII case, whatever the process's locale.
inline char foldCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// A registry key. Every key and value of the registry is guarded by registryMutex(). Names are
// kept as first written; look-ups ignore case and take logarithmic time, so a store of 100,000
// values builds quickly.
struct RegKey {
  std::string name;
  std::map<std::string, std::shared_ptr<RegKey>, NoCaseLess> subkeys;
  std::map<std::string, RegValue, NoCaseLess> values;

  std::shared_ptr<RegKey> subkey(const std::string& name) const;  // case-insensitive
  std::shared_ptr<RegKey> addSubkey(const std::string& name);     // existing or new
  RegValue* value(const std::string& name);
  bool removeValue(const std::string& name);
  bool removeSubkey(const std::string& name);
};
std::mutex& registryMutex();

// The last requests that reached a driver, in a fixed ring allocated on first use.
class RequestRing {
 public:
  void add(DWORD code, const void* input, DWORD inputSize, DWORD outputSize);
  std::vector<LoggedRequest> snapshot() const;
  void clear();

 private:
  static constexpr std::size_t kInputBytes = 64;
  struct Entry {
    DWORD code, inputSize, outputSize;
    uint8_t input[kInputBytes];
  };
  mutable std::mutex mutex_;
  std::unique_ptr<Entry[]> entries_;
  std::size_t next_ = 0;
  std::size_t size_ = 0;
};
extern std::atomic<bool> gRequestLogging;
// A log entry of a request: its first input bytes and the caller's status field where it has one.
LoggedRequest loggedRequest(DWORD code, const uint8_t* input, DWORD inputSize, DWORD outputSize);

struct Device {
  DEVINST devInst = 0;
  std::string instanceId;
  std::string enumerator;  // upper case, as in the instance ID
  NodeKind kind = NodeKind::other;
  bool pci = false;  // enumerated by PCI: has a bus address
  uint32_t bus = 0, device = 0, function = 0, secondaryBus = 0;
  DEVINST parent = 0;  // 0 only for the tree root
  std::vector<DEVINST> children;
  std::string description, service, className, location;
  std::string hardwareIds;  // REG_MULTI_SZ, with both NULs
  std::shared_ptr<RegKey> hardwareKey;  // "Device Parameters"; null: none
  std::shared_ptr<RegKey> driverKey;

  // kestrel devices
  bool isKestrel = false;
  std::string interfacePath;
  bool interfaceEnabled = false;
  std::atomic<bool> present{true};
  std::atomic<uint32_t> generation{0};  // bumped by every unplug
  std::shared_ptr<KestrelDriver> driver;
  RequestRing log;

  bool interfaceActive() const { return isKestrel && interfaceEnabled && present.load(); }
};

struct Machine {
  std::vector<std::shared_ptr<Device>> devices;  // devices[i].devInst == firstDevInst + i
  DEVINST firstDevInst = 1;
  std::vector<std::shared_ptr<Device>> kestrels;  // interface order

  Device* find(DEVINST devInst) const;
  std::shared_ptr<Device> findById(const std::string& instanceId) const;  // case-insensitive
};

// The current machine; on first use it is SIMWIN_MACHINE's file or the default machine.
std::shared_ptr<Machine> currentMachine();
// The requests pending in the process's machine: in the server for a process on the shared
// machine (its own), else in the drivers of the process's machine (none before it is built).
std::size_t pendingRequests();
// Builds a live machine (throws std::invalid_argument when the description is inconsistent).
std::shared_ptr<Machine> buildMachine(const MachineSpec& description);
// The same with the devices numbered from firstDevInst (0: the next free numbers), as a replica
// of a server's machine keeps the server's numbers.
std::shared_ptr<Machine> buildMachine(const MachineSpec& description, DEVINST firstDevInst);

// What buildMachine derives when a description leaves it out; descriptions of the live machine
// (machine_snapshot.cpp) leave out what equals it.
std::string generatedInstanceId(NodeKind kind, const std::string& parentId, uint32_t device, uint32_t function);
std::string defaultInterfacePath(const std::string& instanceId);
// The values a device's hardware key holds before the description's own.
void addDefaultValues(RegKey& key, const NodeSpec& node, uint32_t bus);
// driver_description.cpp: a kestrel driver's state and a machine description's kestrel node;
// these take the driver's lock themselves. describedStateProblem: what the driver cannot hold
// ("" if nothing).
std::string describedStateProblem(const NodeSpec& node);
void applyDescribedState(DriverState& state, const NodeSpec& node);
// Fills the node's driver members where the state differs from what a driver at `location`
// starts with.
void describeState(const DriverState& state, const DriverIdentity& location, NodeSpec& node, bool withImage = true);
// snapshotMachine() of this process's own machine; withImages false leaves each staged image's
// bytes out (its version and checksum stay), which costs nothing however large the image is.
MachineSpec describeMachine(bool withImages);
// The devices buildMachine adds above every description's own (the tree root and ACPI).
constexpr std::size_t kBuiltInDevices = 3;

// The system setup class every simulated device belongs to.
extern const GUID kSystemClassGuid;
extern const GUID kKestrelInterfaceGuid;

bool equalsNoCase(const std::string& a, const std::string& b);
bool equalsNoCase(const char* a, const std::string& b);
bool guidEqual(const GUID& a, const GUID& b);

}  // namespace detail
}  // namespace simwin
