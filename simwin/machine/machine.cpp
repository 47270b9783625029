// Building the live machine from a description, and the control API over it.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "simwin/driver/driver_state.h"
#include "simwin/machine/model.h"
#include "simwin/machine/remote.h"

namespace simwin {
namespace detail {

const GUID kSystemClassGuid = {0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID kKestrelInterfaceGuid = {0x18fa3e16, 0xaa1a, 0x43df, {0xbe, 0xf5, 0xc5, 0xc9, 0x19, 0x8f, 0xc2, 0x05}};

bool equalsNoCase(const char* a, const std::string& b) {
  std::size_t i = 0;
  for (; a[i] != 0; ++i) {
    if (i >= b.size() || std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return i == b.size();
}
bool equalsNoCase(const std::string& a, const std::string& b) { return a.size() == b.size() && equalsNoCase(a.c_str(), b); }
bool guidEqual(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

Device* Machine::find(DEVINST devInst) const {
  if (devInst < firstDevInst || devInst - firstDevInst >= devices.size()) return nullptr;
  return devices[devInst - firstDevInst].get();
}

std::shared_ptr<Device> Machine::findById(const std::string& instanceId) const {
  for (const auto& d : devices) {
    if (equalsNoCase(d->instanceId, instanceId)) return d;
  }
  return nullptr;
}

namespace {

std::atomic<DEVINST> gNextDevInst{1};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

[[noreturn]] void inconsistent(std::size_t node, const std::string& what) {
  throw std::invalid_argument("node " + std::to_string(node) + ": " + what);
}

uint32_t fnv(const std::string& s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return h;
}

struct PciIds {
  uint16_t vendor, device;
  uint32_t subsystem;
  uint8_t revision;
};

PciIds idsOf(NodeKind kind) {
  switch (kind) {
    case NodeKind::kestrel: return {0x1D7A, 0x4B31, 0x00011D7A, 0x02};
    case NodeKind::pciBridge: return {0x8086, 0xA110, 0x00000000, 0xF0};
    default: return {0x8086, 0x3E30, 0x86721043, 0x0A};
  }
}

std::string pciHardwareIds(const PciIds& ids) {
  char text[160];
  int n = std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X%cPCI\\VEN_%04X&DEV_%04X%c",
                        ids.vendor, ids.device, ids.subsystem, ids.revision, 0, ids.vendor, ids.device, 0);
  return std::string(text, static_cast<std::size_t>(n)) + '\0';
}

std::shared_ptr<Device> addDevice(Machine& m, const std::string& id, NodeKind kind, DEVINST parent) {
  auto d = std::make_shared<Device>();
  d->devInst = m.firstDevInst + static_cast<DEVINST>(m.devices.size());
  d->instanceId = id;
  d->enumerator = upper(id.substr(0, id.find('\\')));
  d->kind = kind;
  d->parent = parent;
  d->className = "System";
  if (Device* p = m.find(parent)) p->children.push_back(d->devInst);
  m.devices.push_back(d);
  return d;
}

void setValue(RegKey& key, const std::string& store, const std::string& name, const RegValue& value) {
  key.addSubkey(store)->values[name] = value;
}

std::string nulProblem(const std::string& text, const char* what) {
  const std::size_t at = text.find('\0');
  if (at == std::string::npos) return std::string();
  return std::string(what) + " has a NUL character at offset " + std::to_string(at);
}

}  // namespace

std::string generatedInstanceId(NodeKind kind, const std::string& parentId, uint32_t device, uint32_t function) {
  const PciIds ids = idsOf(kind);
  char text[96];
  std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X\\3&%08x&0&%02X", ids.vendor, ids.device,
                ids.subsystem, ids.revision, fnv(parentId) & 0x0FFFFFFF, device * 8 + function);
  return text;
}

std::string defaultInterfacePath(const std::string& instanceId) {
  std::string path = "\\\\?\\" + lower(instanceId);
  for (std::size_t i = 4; i < path.size(); ++i) {
    if (path[i] == '\\') path[i] = '#';
  }
  return path + "#{18fa3e16-aa1a-43df-bef5-c5c9198fc205}";
}

void addDefaultValues(RegKey& key, const NodeSpec& node, uint32_t bus) {
  if (node.kind != NodeKind::kestrel) return;
  setValue(key, "BusProperties", "pciBusNumber", RegValue::dword(bus));
  setValue(key, "BusProperties", "pciDeviceNumber", RegValue::dword(node.device));
  setValue(key, "BusProperties", "pciFunctionNumber", RegValue::dword(node.function));
  key.addSubkey("DeviceProperties");
  if (node.serialNumber) setValue(key, "DeviceProperties", "serialNumber", RegValue::text(*node.serialNumber));
  if (node.model) setValue(key, "DeviceProperties", "model", RegValue::text(*node.model));
}

std::shared_ptr<Machine> buildMachine(const MachineSpec& description) { return buildMachine(description, 0); }

std::shared_ptr<Machine> buildMachine(const MachineSpec& description, DEVINST firstDevInst) {
  auto m = std::make_shared<Machine>();
  const std::size_t total = description.nodes.size() + kBuiltInDevices;
  m->firstDevInst = firstDevInst != 0 ? firstDevInst : gNextDevInst.fetch_add(static_cast<DEVINST>(total));
  m->devices.reserve(total);
  addDevice(*m, "HTREE\\ROOT\\0", NodeKind::other, 0)->description = "Root of the device tree";
  addDevice(*m, "ROOT\\ACPI_HAL\\0000", NodeKind::other, m->firstDevInst)->description = "ACPI x64-based PC";
  auto acpi = addDevice(*m, "ACPI_HAL\\PNP0C08\\0", NodeKind::other, m->firstDevInst + 1);
  acpi->description = "Microsoft ACPI-Compliant System";
  const DEVINST treeRoot = m->firstDevInst;

  std::vector<DEVINST> devInstOf(description.nodes.size());
  std::vector<std::size_t> depthOf(description.nodes.size());
  std::map<uint32_t, std::size_t> busOwner;  // bus number -> node
  std::set<std::string> ids, paths;
  for (std::size_t i = 0; i < description.nodes.size(); ++i) {
    const NodeSpec& n = description.nodes[i];
    if (n.parent && *n.parent >= i) inconsistent(i, "its parent must come before it");
    depthOf[i] = n.parent ? depthOf[*n.parent] + 1 : 1;
    if (depthOf[i] > kMaxDeviceDepth) {
      inconsistent(i, "devices nested " + std::to_string(depthOf[i]) + " deep; simwin takes at most " +
                          std::to_string(kMaxDeviceDepth) + " levels");
    }
    const NodeSpec* parent = n.parent ? &description.nodes[*n.parent] : nullptr;
    const bool offBus = n.kind == NodeKind::kestrel && !n.instanceId.empty() &&
                        upper(n.instanceId.substr(0, n.instanceId.find('\\'))) != "PCI";
    const bool onPci = n.kind == NodeKind::pciBridge || n.kind == NodeKind::pciDevice ||
                       (n.kind == NodeKind::kestrel && !offBus);
    uint32_t bus = n.bus;
    if (onPci) {
      if (!parent || (parent->kind != NodeKind::rootBridge && parent->kind != NodeKind::pciBridge)) {
        inconsistent(i, "a PCI function needs a root bridge or PCI bridge as parent");
      }
      bus = parent->bus;
    }
    if (n.kind == NodeKind::rootBridge || n.kind == NodeKind::pciBridge || onPci || offBus) {
      if (bus > 255) inconsistent(i, "bus " + std::to_string(bus) + " is out of range 0..255");
      if (n.device > 31) inconsistent(i, "device " + std::to_string(n.device) + " is out of range 0..31");
      if (n.function > 7) inconsistent(i, "function " + std::to_string(n.function) + " is out of range 0..7");
    }
    if (n.kind == NodeKind::rootBridge || n.kind == NodeKind::pciBridge) {
      if (!busOwner.emplace(n.bus, i).second) inconsistent(i, "bus " + std::to_string(n.bus) + " is used twice");
    }
    if (n.kind == NodeKind::rootBridge || n.kind == NodeKind::other || offBus) {
      if (n.instanceId.empty()) inconsistent(i, "needs an instance ID");
    }
    std::string id = n.instanceId;
    const DEVINST parentDevInst = n.parent ? devInstOf[*n.parent] : 0;
    if (id.empty()) id = generatedInstanceId(n.kind, m->find(parentDevInst)->instanceId, n.device, n.function);
    if (id.size() >= MAX_DEVICE_ID_LEN) inconsistent(i, "instance ID longer than 199 characters");
    if (!nulProblem(id, "instance ID").empty()) inconsistent(i, nulProblem(id, "instance ID"));
    if (id.find('\\') == 0 || id.find('\\') == std::string::npos) {
      inconsistent(i, "instance ID \"" + id + "\" must look like ENUMERATOR\\DEVICE\\INSTANCE");
    }
    if (!ids.insert(upper(id)).second) inconsistent(i, "instance ID \"" + id + "\" is used twice");
    DEVINST under = parentDevInst;
    if (!n.parent) under = upper(id.substr(0, id.find('\\'))) == "ACPI" ? acpi->devInst : treeRoot;
    if (onPci) {
      for (DEVINST sibling : m->find(under)->children) {
        Device* s = m->find(sibling);
        if (s->pci && s->device == n.device && s->function == n.function) {
          inconsistent(i, "device " + std::to_string(n.device) + " function " + std::to_string(n.function) +
                              " is taken on bus " + std::to_string(bus));
        }
      }
    }
    auto d = addDevice(*m, id, n.kind, under);
    devInstOf[i] = d->devInst;
    d->pci = onPci;
    d->bus = bus;
    d->device = n.device;
    d->function = n.function;
    if (n.kind == NodeKind::rootBridge || n.kind == NodeKind::pciBridge) d->secondaryBus = n.bus;
    if (onPci) {
      d->hardwareIds = pciHardwareIds(idsOf(n.kind));
      char location[64];
      std::snprintf(location, sizeof location, "PCI bus %u, device %u, function %u", bus, n.device, n.function);
      d->location = location;
      d->service = n.kind == NodeKind::kestrel ? "kestrel" : n.kind == NodeKind::pciBridge ? "pci" : "";
    } else {
      std::string hw = id.substr(0, id.rfind('\\'));
      d->hardwareIds = hw + '\0' + '\0';
      if (n.kind == NodeKind::rootBridge) d->service = "pci";
    }
    switch (n.kind) {
      case NodeKind::rootBridge:
        d->description = id.find("PNP0A08") != std::string::npos ? "PCI Express Root Complex" : "PCI Bus";
        break;
      case NodeKind::pciBridge: d->description = "PCI Express Root Port"; break;
      case NodeKind::pciDevice: d->description = "PCI Device"; break;
      case NodeKind::kestrel: d->description = "Kestrel PCIe Cable Host Adapter"; break;
      case NodeKind::other: d->description = "System device"; break;
    }
    if (n.hardwareKey) {
      d->hardwareKey = std::make_shared<RegKey>();
      d->hardwareKey->name = "Device Parameters";
    }
    d->driverKey = std::make_shared<RegKey>();
    d->driverKey->name = "Driver";
    if (n.kind == NodeKind::kestrel) {
      d->isKestrel = true;
      d->interfacePath = n.interfacePath.empty() ? defaultInterfacePath(id) : n.interfacePath;
      if (!nulProblem(d->interfacePath, "interface path").empty()) {
        inconsistent(i, nulProblem(d->interfacePath, "interface path"));
      }
      if (d->interfacePath.size() < 5) inconsistent(i, "interface path \"" + d->interfacePath + "\" is too short");
      const std::string problem = describedStateProblem(n);
      if (!problem.empty()) inconsistent(i, problem);
      if (!paths.insert(upper(d->interfacePath)).second) {
        inconsistent(i, "interface path \"" + d->interfacePath + "\" is used twice");
      }
      d->interfaceEnabled = n.interfacePresent;
      d->present.store(n.present);
      DriverIdentity identity;
      identity.bus = bus;
      identity.device = n.device;
      identity.function = n.function;
      identity.readWrite = n.readWrite;
      if (d->hardwareKey) addDefaultValues(*d->hardwareKey, n, bus);
      d->driver = std::make_shared<KestrelDriver>(identity);
      applyDescribedState(d->driver->state(), n);
      m->kestrels.push_back(d);
    }
    if (!n.stores.empty() || !n.values.empty() || !n.removedStores.empty()) {
      if (!d->hardwareKey) inconsistent(i, "registry values given for a device without a hardware key");
      for (const std::string& store : n.stores) {
        if (store.empty()) inconsistent(i, "a registry store needs a name");
        d->hardwareKey->addSubkey(store);
      }
      for (const NodeSpec::Value& v : n.values) {
        if (v.store.empty()) inconsistent(i, "registry value needs a store");
        if (v.value) {
          setValue(*d->hardwareKey, v.store, v.name, *v.value);
        } else if (auto sub = d->hardwareKey->subkey(v.store)) {
          sub->removeValue(v.name);
        }
      }
      for (const std::string& store : n.removedStores) d->hardwareKey->removeSubkey(store);
    }
  }
  return m;
}

namespace {

struct Current {
  std::mutex mutex;
  std::shared_ptr<Machine> machine;
};

Current*& currentPointer() {
  static Current* c = new Current;  // reached from static destructors of the library
  return c;
}
// Made at load: a fork's child replaces it, and would wait for ever on a first use that a thread
// it lost at the fork had begun (the first session, while another thread forks).
[[maybe_unused]] const bool kCurrentMadeAtLoad = currentPointer() != nullptr;

Current& current() { return *currentPointer(); }

// The machine a process of its own starts with; throws MachineFileError naming SIMWIN_MACHINE.
std::shared_ptr<Machine> initialMachine() {
  const char* path = std::getenv("SIMWIN_MACHINE");
  if (path == nullptr || *path == 0) return buildMachine(defaultMachine());
  try {
    return buildMachine(loadMachineFile(path));
  } catch (const std::exception& e) {
    throw MachineFileError("SIMWIN_MACHINE: " + std::string(e.what()));
  }
}

void retire(Machine& old) {
  for (const auto& d : old.kestrels) {
    d->present.store(false);
    d->generation.fetch_add(1);
    d->driver->removeAll();
  }
}

std::shared_ptr<Device> liveDevice(const std::string& instanceId, bool kestrelOnly) {
  std::shared_ptr<Device> d = currentMachine()->findById(instanceId);
  if (!d) throw std::invalid_argument("simwin: no device \"" + instanceId + "\" in the machine");
  if (kestrelOnly && !d->isKestrel) throw std::invalid_argument("simwin: \"" + instanceId + "\" is not a kestrel device");
  return d;
}

std::shared_ptr<RegKey> liveHardwareKey(const std::string& instanceId) {
  std::shared_ptr<Device> d = liveDevice(instanceId, false);
  if (!d->hardwareKey) throw std::invalid_argument("simwin: \"" + instanceId + "\" has no hardware key");
  return d->hardwareKey;
}

}  // namespace

std::shared_ptr<Machine> currentMachine() {
  if (remote::isClient()) return remote::replica();
  Current& c = current();
  std::lock_guard<std::mutex> guard(c.mutex);
  if (!c.machine) c.machine = initialMachine();
  return c.machine;
}

bool ensureOwnMachine(std::string& problem) {
  Current& c = current();
  std::lock_guard<std::mutex> guard(c.mutex);
  if (c.machine) return true;
  try {
    c.machine = initialMachine();
    return true;
  } catch (const std::exception& e) {
    problem = e.what();
    return false;
  }
}

std::size_t pendingRequests() {
  if (remote::isClient()) return remote::client().pendingCount();  // this process's, in the server
  // Without a machine yet (one that cannot be set up, say) nothing can be pending.
  std::shared_ptr<Machine> m;
  {
    Current& own = current();
    std::lock_guard<std::mutex> guard(own.mutex);
    m = own.machine;
  }
  std::size_t pending = 0;
  if (m) {
    for (const auto& d : m->kestrels) pending += d->driver->pendingCount();
  }
  return pending;
}

void forgetMachineAfterFork(std::vector<void*>& kept) {
  kept.push_back(currentPointer());
  currentPointer() = new Current;
}

}  // namespace detail

using namespace detail;

namespace {

// What acts on a machine of the process's own is refused on the shared machine.
void ownMachineOnly(const char* function) {
  if (remote::isClient()) {
    throw std::logic_error(remote::sharedMachineNote(std::string(function) +
                                                     " works on a machine of this process's own (SIMWIN_SERVER=off)"));
  }
}

}  // namespace

void setMachine(const MachineSpec& description) {
  ownMachineOnly("setMachine");
  std::shared_ptr<Machine> next;
  try {
    next = buildMachine(description);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("simwin: inconsistent machine: ") + e.what());
  }
  std::shared_ptr<Machine> old;
  {
    Current& c = current();
    std::lock_guard<std::mutex> guard(c.mutex);
    old = std::move(c.machine);
    c.machine = std::move(next);
  }
  if (old) retire(*old);
}

void setEmptyMachine() { setMachine(MachineSpec()); }

std::vector<std::string> kestrelDevices() {
  std::vector<std::string> ids;
  for (const auto& d : currentMachine()->kestrels) ids.push_back(d->instanceId);
  return ids;
}

std::string interfacePath(const std::string& instanceId) { return liveDevice(instanceId, true)->interfacePath; }

void setRegistryValue(const std::string& instanceId, const std::string& store, const std::string& name,
                      const RegValue& value) {
  ownMachineOnly("setRegistryValue");
  if (store.empty()) throw std::invalid_argument("simwin: a registry store needs a name");
  std::shared_ptr<RegKey> key = liveHardwareKey(instanceId);
  std::lock_guard<std::mutex> guard(registryMutex());
  setValue(*key, store, name, value);
}

bool removeRegistryValue(const std::string& instanceId, const std::string& store, const std::string& name) {
  ownMachineOnly("removeRegistryValue");
  std::shared_ptr<RegKey> key = liveHardwareKey(instanceId);
  std::lock_guard<std::mutex> guard(registryMutex());
  std::shared_ptr<RegKey> sub = key->subkey(store);
  return sub && sub->removeValue(name);
}

bool removeRegistryStore(const std::string& instanceId, const std::string& store) {
  ownMachineOnly("removeRegistryStore");
  std::shared_ptr<RegKey> key = liveHardwareKey(instanceId);
  std::lock_guard<std::mutex> guard(registryMutex());
  return key->removeSubkey(store);
}

void corruptRegistryValue(const std::string& instanceId, const std::string& store, const std::string& name,
                          std::size_t size) {
  ownMachineOnly("corruptRegistryValue");
  std::shared_ptr<RegKey> key = liveHardwareKey(instanceId);
  std::lock_guard<std::mutex> guard(registryMutex());
  std::shared_ptr<RegKey> sub = key->subkey(store);
  RegValue* v = sub ? sub->value(name) : nullptr;
  if (v == nullptr) throw std::invalid_argument("simwin: no value " + store + "\\" + name + " on \"" + instanceId + "\"");
  v->data.resize(size, 0);
}

void unplug(const std::string& instanceId) {
  if (remote::isClient()) {
    wire::Unplug request;
    request.device = instanceId;
    remote::client().ask<wire::Unplug, wire::Done>(request);
    return;
  }
  std::shared_ptr<Device> d = liveDevice(instanceId, true);
  if (!d->present.exchange(false)) return;
  d->generation.fetch_add(1);
  d->driver->removeAll();
}

void plug(const std::string& instanceId) {
  if (remote::isClient()) {
    wire::Plug request;
    request.device = instanceId;
    remote::client().ask<wire::Plug, wire::Done>(request);
    return;
  }
  liveDevice(instanceId, true)->present.store(true);
}

DriverControl driver(const std::string& instanceId) {
  ownMachineOnly("driver");
  return DriverControl(liveDevice(instanceId, true)->driver);
}

void DriverControl::scriptReply(int32_t status, uint32_t reportedSize) { driver_->scriptReply(status, reportedSize); }
void DriverControl::scriptCallFailure(DWORD error) { driver_->scriptCallFailure(error); }
void DriverControl::clearScript() { driver_->clearScript(); }
bool DriverControl::attributeText(uint32_t attribute, std::string& value) const {
  return driver_->attributeText(attribute, value);
}
bool DriverControl::attributeU32(uint32_t attribute, uint32_t& value) const {
  return driver_->attributeU32(attribute, value);
}
void DriverControl::setAttributeText(uint32_t attribute, const std::string& value) {
  driver_->setAttributeText(attribute, value);
}
void DriverControl::setAttributeU32(uint32_t attribute, uint32_t value) { driver_->setAttributeU32(attribute, value); }
std::size_t DriverControl::stagedFirmwareSize() const { return driver_->stagedFirmwareSize(); }
uint64_t DriverControl::appliedFirmwareCount() const { return driver_->appliedFirmwareCount(); }
std::size_t DriverControl::pendingCount() const { return driver_->pendingCount(); }
void DriverControl::holdRequests(bool hold) { driver_->holdRequests(hold); }
std::size_t DriverControl::heldRequests() const { return driver_->heldRequests(); }

std::vector<LoggedRequest> requestLog(const std::string& instanceId) {
  if (remote::isClient()) {
    wire::Log request;
    request.device = instanceId;
    std::vector<LoggedRequest> out;
    for (const wire::LogEntry& e : remote::client().ask<wire::Log, wire::LogReply>(request).entries) {
      out.push_back(loggedRequest(e.code, e.input.data(), e.inputSize, e.outputSize));
    }
    return out;
  }
  return liveDevice(instanceId, true)->log.snapshot();
}

void clearRequestLogs() {
  ownMachineOnly("clearRequestLogs");
  for (const auto& d : currentMachine()->kestrels) d->log.clear();
}

void setRequestLogging(bool enabled) { gRequestLogging.store(enabled); }

std::size_t OpenCounts::total() const {
  return files + events + threads + registryKeys + deviceInfoSets + criticalSections + pendingRequests;
}

bool OpenCounts::operator==(const OpenCounts& o) const {
  return files == o.files && events == o.events && threads == o.threads && registryKeys == o.registryKeys &&
         deviceInfoSets == o.deviceInfoSets && criticalSections == o.criticalSections &&
         pendingRequests == o.pendingRequests;
}

std::string OpenCounts::toString() const {
  std::ostringstream out;
  out << "files " << files << ", events " << events << ", threads " << threads << ", registry keys " << registryKeys
      << ", device info sets " << deviceInfoSets << ", critical sections " << criticalSections
      << ", pending requests " << pendingRequests;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const OpenCounts& counts) { return out << counts.toString(); }

}  // namespace simwin
