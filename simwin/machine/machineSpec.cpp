// Machine descriptions: RegValue helpers and the MachineSpec builder.
#include <cstdio>
#include <stdexcept>

#include "simwin/machine.h"

namespace simwin {

RegValue RegValue::dword(uint32_t value) {
  RegValue v;
  v.type = REG_DWORD;
  v.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
  return v;
}

RegValue RegValue::text(const std::string& value) {
  RegValue v;
  v.type = REG_SZ;
  v.data.assign(value.begin(), value.end());
  v.data.push_back(0);
  return v;
}

RegValue RegValue::binary(std::vector<uint8_t> bytes, DWORD type) {
  RegValue v;
  v.type = type;
  v.data = std::move(bytes);
  return v;
}

NodeSpec& NodeRef::described() const { return spec_->nodes.at(index_); }

NodeRef& NodeRef::instanceId(const std::string& id) {
  described().instanceId = id;
  return *this;
}
NodeRef& NodeRef::interfacePath(const std::string& path) {
  described().interfacePath = path;
  return *this;
}
NodeRef& NodeRef::interfacePresent(bool present) {
  described().interfacePresent = present;
  return *this;
}
NodeRef& NodeRef::hardwareKey(bool exists) {
  described().hardwareKey = exists;
  return *this;
}
NodeRef& NodeRef::present(bool present) {
  described().present = present;
  return *this;
}
NodeRef& NodeRef::serialNumber(const std::string& value) {
  described().serialNumber = value;
  return *this;
}
NodeRef& NodeRef::model(const std::string& value) {
  described().model = value;
  return *this;
}
NodeRef& NodeRef::linkWidth(uint32_t lanes) {
  described().linkWidth = lanes;
  return *this;
}

NodeRef& NodeRef::firmwareVersion(const std::string& value) {
  described().firmwareVersion = value;
  return *this;
}
NodeRef& NodeRef::vendorId(uint32_t value) {
  described().vendorId = value;
  return *this;
}
NodeRef& NodeRef::deviceId(uint32_t value) {
  described().deviceId = value;
  return *this;
}
NodeRef& NodeRef::linkSpeed(uint32_t gigatransfers) {
  described().linkSpeed = gigatransfers;
  return *this;
}
NodeRef& NodeRef::linkState(uint32_t state) {
  described().linkState = state;
  return *this;
}
NodeRef& NodeRef::temperature(uint32_t celsius) {
  described().temperature = celsius;
  return *this;
}
NodeRef& NodeRef::alias(const std::string& value) {
  described().alias = value;
  return *this;
}
NodeRef& NodeRef::beacon(uint32_t on) {
  described().beacon = on;
  return *this;
}
NodeRef& NodeRef::stagedFirmware(uint32_t version, std::vector<uint8_t> image, uint32_t checksum) {
  StagedFirmware staged;
  staged.version = version;
  staged.checksum = checksum;
  staged.image = std::move(image);
  described().stagedFirmware = std::move(staged);
  return *this;
}
NodeRef& NodeRef::appliedFirmwareCount(uint64_t count) {
  described().appliedFirmwareCount = count;
  return *this;
}
NodeRef& NodeRef::requestLatencyUs(uint32_t microseconds) {
  described().requestLatencyUs = microseconds;
  return *this;
}
NodeRef& NodeRef::firmwareLoadRate(uint32_t bytesPerSecond) {
  described().firmwareLoadRate = bytesPerSecond;
  return *this;
}
NodeRef& NodeRef::store(const std::string& store) {
  described().stores.push_back(store);
  return *this;
}
NodeRef& NodeRef::value(const std::string& store, const std::string& name, const RegValue& value) {
  described().values.push_back({store, name, value});
  return *this;
}
NodeRef& NodeRef::removeValue(const std::string& store, const std::string& name) {
  described().values.push_back({store, name, std::nullopt});
  return *this;
}
NodeRef& NodeRef::removeStore(const std::string& store) {
  described().removedStores.push_back(store);
  return *this;
}

NodeRef MachineSpec::add(NodeSpec node) {
  if (node.parent && *node.parent >= nodes.size()) throw std::invalid_argument("simwin: parent node does not exist");
  nodes.push_back(std::move(node));
  return NodeRef(this, nodes.size() - 1);
}

NodeRef MachineSpec::rootBridge(const std::string& instanceId, uint32_t bus) {
  NodeSpec n;
  n.kind = NodeKind::rootBridge;
  n.instanceId = instanceId;
  n.bus = bus;
  return add(std::move(n));
}

NodeRef MachineSpec::rootBridge(const std::string& instanceId, uint32_t bus, NodeRef parent) {
  NodeRef r = rootBridge(instanceId, bus);
  r.described().parent = parent.index();
  return r;
}

NodeRef MachineSpec::pciBridge(NodeRef parent, uint32_t device, uint32_t function, uint32_t secondaryBus) {
  NodeSpec n;
  n.kind = NodeKind::pciBridge;
  n.parent = parent.index();
  n.device = device;
  n.function = function;
  n.bus = secondaryBus;
  return add(std::move(n));
}

NodeRef MachineSpec::pciDevice(NodeRef parent, uint32_t device, uint32_t function) {
  NodeSpec n;
  n.kind = NodeKind::pciDevice;
  n.parent = parent.index();
  n.device = device;
  n.function = function;
  return add(std::move(n));
}

NodeRef MachineSpec::kestrel(NodeRef parent, uint32_t device, uint32_t function) {
  NodeSpec n;
  n.kind = NodeKind::kestrel;
  n.parent = parent.index();
  n.device = device;
  n.function = function;
  return add(std::move(n));
}

NodeRef MachineSpec::kestrelOffBus(const std::string& instanceId, uint32_t bus, uint32_t device, uint32_t function,
                                   std::optional<NodeRef> parent) {
  NodeSpec n;
  n.kind = NodeKind::kestrel;
  n.instanceId = instanceId;
  n.bus = bus;
  n.device = device;
  n.function = function;
  if (parent) n.parent = parent->index();
  return add(std::move(n));
}

NodeRef MachineSpec::other(const std::string& instanceId, std::optional<NodeRef> parent) {
  NodeSpec n;
  n.kind = NodeKind::other;
  n.instanceId = instanceId;
  if (parent) n.parent = parent->index();
  return add(std::move(n));
}

std::string interfacePathOfLength(std::size_t length, unsigned tag) {
  static const std::string kHead = "\\\\?\\root#kestrel#";
  static const std::string kTail = "#{18fa3e16-aa1a-43df-bef5-c5c9198fc205}";
  char number[16];
  std::snprintf(number, sizeof number, "%08x", tag);
  std::string path = kHead + number;
  if (length < path.size() + kTail.size()) throw std::invalid_argument("simwin: interface path length too small");
  path.append(length - path.size() - kTail.size(), 'x');
  return path + kTail;
}

}  // namespace simwin
