// The live machine as a description (snapshotMachine): each device as it is now, with what a
// description would derive by itself (generated names, default values, the driver's starting
// state) left out, so that the description reads as one written by hand.
#include "simwin/driver/driver_state.h"
#include "simwin/machine/model.h"
#include "simwin/machine/remote.h"

namespace simwin {
namespace detail {
namespace {

// The registry members that turn a hardware key holding `start` into one holding `live`.
void describeRegistry(const RegKey& start, const RegKey& live, NodeSpec& n) {
  for (const auto& store : start.subkeys) {
    if (!live.subkey(store.first)) n.removedStores.push_back(store.first);
  }
  for (const auto& store : live.subkeys) {
    const std::shared_ptr<RegKey> before = start.subkey(store.first);
    if (!before) n.stores.push_back(store.first);
    if (before) {
      for (const auto& value : before->values) {
        if (!store.second->values.count(value.first)) n.values.push_back({store.first, value.first, std::nullopt});
      }
    }
    for (const auto& value : store.second->values) {
      const auto was = before ? before->values.find(value.first) : store.second->values.end();
      if (!before || was == before->values.end() || !(was->second == value.second)) {
        n.values.push_back({store.first, value.first, value.second});
      }
    }
  }
}

NodeSpec describeDevice(const Machine& m, const Device& d, bool withImage) {
  NodeSpec n;
  n.kind = d.kind;
  const std::size_t parent = d.parent - m.firstDevInst;
  if (parent >= kBuiltInDevices) n.parent = parent - kBuiltInDevices;
  n.instanceId = d.instanceId;
  if (d.pci && d.instanceId == generatedInstanceId(d.kind, m.find(d.parent)->instanceId, d.device, d.function)) {
    n.instanceId.clear();
  }
  if (d.kind == NodeKind::rootBridge || d.kind == NodeKind::pciBridge) n.bus = d.secondaryBus;
  if (d.kind == NodeKind::kestrel && !d.pci) n.bus = d.bus;
  if (d.pci || d.kind == NodeKind::kestrel) {
    n.device = d.device;
    n.function = d.function;
  }
  if (d.isKestrel) {
    if (d.interfacePath != defaultInterfacePath(d.instanceId)) n.interfacePath = d.interfacePath;
    n.interfacePresent = d.interfaceEnabled;
    n.present = d.present.load();
    DriverIdentity location;
    location.bus = d.bus;
    location.device = d.device;
    location.function = d.function;
    describeState(d.driver->state(), location, n, withImage);
    n.readWrite = d.driver->state().readWrite;
  }
  n.hardwareKey = d.hardwareKey != nullptr;
  if (d.hardwareKey) {
    RegKey start;
    addDefaultValues(start, n, d.bus);
    std::lock_guard<std::mutex> guard(registryMutex());
    describeRegistry(start, *d.hardwareKey, n);
  }
  return n;
}

}  // namespace

MachineSpec describeMachine(bool withImages) {
  const std::shared_ptr<Machine> m = currentMachine();
  MachineSpec description;
  description.nodes.reserve(m->devices.size() - kBuiltInDevices);
  for (std::size_t i = kBuiltInDevices; i < m->devices.size(); ++i) {
    description.nodes.push_back(describeDevice(*m, *m->devices[i], withImages));
  }
  return description;
}

}  // namespace detail

MachineSpec snapshotMachine() {
  if (detail::remote::isClient()) {
    // The driver's state is the server's: its snapshot, not the replica's.
    std::string text;
    uint64_t structure = 0;
    uint32_t first = 0;
    if (!detail::remote::client().snapshot(text, structure, first, true)) {
      throw detail::remote::ServerGone("simwin: the machine server on " + detail::remote::client().socket() + " is gone");
    }
    return parseMachineJson(text, "the machine server's snapshot");
  }
  return detail::describeMachine(true);
}

}  // namespace simwin
