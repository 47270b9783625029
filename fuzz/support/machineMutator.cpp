#include "fuzz/support/machineMutator.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "simwin/kestrelDriver.h"

namespace kestrelFuzz {

namespace {

using simwin::MachineSpec;
using simwin::NodeKind;
using simwin::NodeSpec;
using simwin::RegValue;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool sameName(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

bool isBusOwner(const NodeSpec& n) { return n.kind == NodeKind::rootBridge || n.kind == NodeKind::pciBridge; }

bool isOffBus(const NodeSpec& n) {
  return n.kind == NodeKind::kestrel && !n.instanceId.empty() && upper(n.instanceId.substr(0, 4)) != "PCI\\";
}

std::vector<std::size_t> children(const MachineSpec& m, std::optional<std::size_t> parent) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < m.nodes.size(); ++i) {
    if (m.nodes[i].parent == parent) out.push_back(i);
  }
  return out;
}

// One past the last node of the subtree at `index` (a description in tree order keeps a subtree
// together).
std::size_t subtreeEnd(const MachineSpec& m, std::size_t index) {
  std::size_t end = index + 1;
  while (end < m.nodes.size()) {
    std::optional<std::size_t> up = m.nodes[end].parent;
    bool inside = false;
    while (up) {
      if (*up == index) {
        inside = true;
        break;
      }
      up = m.nodes[*up].parent;
    }
    if (!inside) break;
    ++end;
  }
  return end;
}

// Adds a node as the last child of its parent, keeping tree order; returns its index.
std::size_t insertNode(MachineSpec& m, NodeSpec node) {
  const std::size_t at = node.parent ? subtreeEnd(m, *node.parent) : m.nodes.size();
  for (NodeSpec& n : m.nodes) {
    if (n.parent && *n.parent >= at) ++*n.parent;
  }
  m.nodes.insert(m.nodes.begin() + static_cast<std::ptrdiff_t>(at), std::move(node));
  return at;
}

void removeSubtree(MachineSpec& m, std::size_t index) {
  const std::size_t end = subtreeEnd(m, index);
  const std::size_t gone = end - index;
  m.nodes.erase(m.nodes.begin() + static_cast<std::ptrdiff_t>(index), m.nodes.begin() + static_cast<std::ptrdiff_t>(end));
  for (NodeSpec& n : m.nodes) {
    if (n.parent && *n.parent >= end) *n.parent -= gone;
  }
}

std::set<std::string> usedIds(const MachineSpec& m) {
  std::set<std::string> ids;
  for (const NodeSpec& n : m.nodes) ids.insert(upper(n.instanceId));
  return ids;
}

std::string freshId(const MachineSpec& m, Random& r, const std::string& head) {
  const std::set<std::string> ids = usedIds(m);
  for (;;) {
    char tail[16];
    std::snprintf(tail, sizeof tail, r.coin() ? "%u" : "%X", static_cast<unsigned>(r.below(r.coin() ? 4 : 4096)));
    const std::string id = head + tail;
    if (!ids.count(upper(id))) return id;
  }
}

std::optional<uint32_t> freeBus(const MachineSpec& m, Random& r) {
  std::set<uint32_t> taken;
  for (const NodeSpec& n : m.nodes) {
    if (isBusOwner(n)) taken.insert(n.bus);
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    const uint32_t bus = r.chance(70) ? static_cast<uint32_t>(r.below(8)) : static_cast<uint32_t>(r.below(256));
    if (!taken.count(bus)) return bus;
  }
  for (uint32_t bus = 0; bus < 256; ++bus) {
    if (!taken.count(bus)) return bus;
  }
  return std::nullopt;
}

// A free device and function on the bus of `parent`.
std::optional<std::pair<uint32_t, uint32_t>> freeSlot(const MachineSpec& m, std::size_t parent, Random& r) {
  std::set<uint32_t> taken;
  for (std::size_t c : children(m, parent)) {
    const NodeSpec& n = m.nodes[c];
    if (n.kind == NodeKind::pciBridge || n.kind == NodeKind::pciDevice || (n.kind == NodeKind::kestrel && !isOffBus(n))) {
      taken.insert(n.device * 8 + n.function);
    }
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    const uint32_t device = r.chance(60) ? static_cast<uint32_t>(r.pick({0, 1, 2, 0x1C, 0x1F})) : static_cast<uint32_t>(r.below(32));
    const uint32_t function = r.chance(70) ? 0 : static_cast<uint32_t>(r.below(8));
    if (!taken.count(device * 8 + function)) return std::make_pair(device, function);
  }
  return std::nullopt;
}

std::vector<std::size_t> nodesOf(const MachineSpec& m, std::initializer_list<NodeKind> kinds) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < m.nodes.size(); ++i) {
    if (std::find(kinds.begin(), kinds.end(), m.nodes[i].kind) != kinds.end()) out.push_back(i);
  }
  return out;
}

std::size_t kestrelCount(const MachineSpec& m) { return nodesOf(m, {NodeKind::kestrel}).size(); }

bool addRootBridge(MachineSpec& m, Random& r, const MachineTraits& traits) {
  const std::optional<uint32_t> bus = freeBus(m, r);
  if (!bus) return false;
  NodeSpec n;
  n.kind = NodeKind::rootBridge;
  n.bus = *bus;
  const unsigned kind = static_cast<unsigned>(r.below(traits.oddTrees ? 7 : 4));
  static const char* const kHeads[] = {"ACPI\\PNP0A08\\", "ACPI\\PNP0A03\\", "acpi\\pnp0a08\\", "ACPI\\PNP0A03",
                                       "PCI\\ROOTBUS\\", "ROOT\\PCIROOT\\", "ACPI\\PNP0A0"};
  n.instanceId = freshId(m, r, kHeads[kind]);
  // Below the ACPI root unless the enumerator says otherwise; sometimes below another device.
  if (r.chance(15)) {
    const std::vector<std::size_t> others = nodesOf(m, {NodeKind::other});
    if (!others.empty()) n.parent = r.pick(others);
  }
  insertNode(m, std::move(n));
  return true;
}

bool addBridge(MachineSpec& m, Random& r) {
  const std::vector<std::size_t> owners = nodesOf(m, {NodeKind::rootBridge, NodeKind::pciBridge});
  if (owners.empty()) return false;
  const std::size_t parent = r.pick(owners);
  const auto slot = freeSlot(m, parent, r);
  const std::optional<uint32_t> bus = freeBus(m, r);
  if (!slot || !bus) return false;
  NodeSpec n;
  n.kind = NodeKind::pciBridge;
  n.parent = parent;
  n.device = slot->first;
  n.function = slot->second;
  n.bus = *bus;
  insertNode(m, std::move(n));
  return true;
}

bool addOther(MachineSpec& m, Random& r) {
  NodeSpec n;
  const unsigned kind = static_cast<unsigned>(r.below(4));
  if (kind == 3) {
    const std::vector<std::size_t> owners = nodesOf(m, {NodeKind::rootBridge, NodeKind::pciBridge});
    if (owners.empty()) return false;
    n.kind = NodeKind::pciDevice;
    n.parent = r.pick(owners);
    const auto slot = freeSlot(m, *n.parent, r);
    if (!slot) return false;
    n.device = slot->first;
    n.function = slot->second;
  } else {
    n.kind = NodeKind::other;
    static const char* const kHeads[] = {"ACPI\\PNP0C0C\\", "ACPI\\PNP0A0300\\", "ROOT\\SYSTEM\\"};
    n.instanceId = freshId(m, r, kHeads[kind]);
  }
  insertNode(m, std::move(n));
  return true;
}

bool addKestrel(MachineSpec& m, Random& r, const MachineTraits& traits) {
  if (kestrelCount(m) >= traits.maxKestrels) return false;
  NodeSpec n;
  n.kind = NodeKind::kestrel;
  const std::vector<std::size_t> owners = nodesOf(m, {NodeKind::rootBridge, NodeKind::pciBridge});
  if (owners.empty() || (traits.oddTrees && r.chance(30))) {
    // Enumerated by ROOT: its bus properties say whatever the description gives, duplicates too.
    n.instanceId = freshId(m, r, r.coin() ? "ROOT\\KESTREL\\000" : "ROOT\\KESTREL\\");
    n.bus = static_cast<uint32_t>(r.pick({0, 1, 3, 255}));
    n.device = static_cast<uint32_t>(r.pick({0, 2, 15, 31}));
    n.function = static_cast<uint32_t>(r.pick({0, 1, 7}));
    if (r.chance(20) && !owners.empty()) n.parent = r.pick(owners);
  } else {
    n.parent = r.pick(owners);
    const auto slot = freeSlot(m, *n.parent, r);
    if (!slot) return false;
    n.device = slot->first;
    n.function = slot->second;
  }
  n.readWrite = traits.readWrite && r.chance(80);
  insertNode(m, std::move(n));
  return true;
}

void setValue(NodeSpec& n, const std::string& store, const std::string& name, std::optional<RegValue> value) {
  n.values.erase(std::remove_if(n.values.begin(), n.values.end(),
                                [&](const NodeSpec::Value& v) { return sameName(v.store, store) && sameName(v.name, name); }),
                 n.values.end());
  n.values.push_back({store, name, std::move(value)});
}

RegValue oddValue(Random& r) {
  switch (r.below(7)) {
    case 0: return RegValue::dword(r.edgy32());
    case 1: return RegValue::dword(static_cast<uint32_t>(r.below(8)));
    case 2: return RegValue::text(r.pick<std::string>({"", "1", "12", "300"}));
    case 3: return RegValue::binary(std::vector<uint8_t>(r.below(9), static_cast<uint8_t>(r.below(4))), REG_BINARY);
    case 4: return RegValue::binary({}, REG_DWORD);
    case 5: return RegValue::binary(std::vector<uint8_t>{static_cast<uint8_t>(r.below(4)), 0, 0, 0, 0, 0, 0, 0}, REG_QWORD);
    default: return RegValue::binary(std::vector<uint8_t>(r.between(1, 4), static_cast<uint8_t>(r.next())), REG_DWORD);
  }
}

bool changeRegistry(NodeSpec& n, Random& r) {
  if (!n.hardwareKey) return false;
  static const char* const kProperties[] = {"pciBusNumber", "pciDeviceNumber", "pciFunctionNumber"};
  switch (r.below(7)) {
    case 0:
    case 1:
    case 2: setValue(n, r.chance(85) ? "BusProperties" : "BUSPROPERTIES", kProperties[r.below(3)], oddValue(r)); break;
    case 3: setValue(n, "BusProperties", kProperties[r.below(3)], std::nullopt); break;
    case 4: n.removedStores = {r.pick<std::string>({"BusProperties", "DeviceProperties"})}; break;
    case 5: setValue(n, "DeviceProperties", r.pick<std::string>({"serialNumber", "model", "location"}), RegValue::text(r.text(20))); break;
    default:
      if (n.values.empty() && n.removedStores.empty()) return false;
      n.values.clear();
      n.removedStores.clear();
      n.stores.clear();
      break;
  }
  return true;
}

std::string longText(Random& r) {
  const std::size_t length = r.chance(50) ? r.pick<std::size_t>({0, 1, 2, 3, 4, 62, 63, 64, 80}) : r.below(70);
  return r.text(0) + std::string(length, static_cast<char>('a' + r.below(26)));
}

bool changeKestrel(NodeSpec& n, Random& r, const MachineTraits& traits) {
  switch (r.below(16)) {
    case 0: n.present = !n.present; return true;
    case 1: n.interfacePresent = !n.interfacePresent; return true;
    case 2:
      n.hardwareKey = !n.hardwareKey;
      if (!n.hardwareKey) {
        n.values.clear();
        n.stores.clear();
        n.removedStores.clear();
      }
      return true;
    case 3: {
      static const std::size_t kLengths[] = {70, 250, 251, 252, 253, 255, 256, 300};
      const std::size_t length = r.chance(80) ? kLengths[r.below(8)] : r.between(70, 400);
      n.interfacePath = r.chance(15) ? std::string() : simwin::interfacePathOfLength(length, static_cast<unsigned>(r.next()));
      return true;
    }
    case 4:
    case 5:
    case 6: return changeRegistry(n, r);
    case 7: n.alias = longText(r).substr(0, simwin::kMaxAliasLength); return true;
    case 8: (r.coin() ? n.serialNumber : n.model) = longText(r); return true;
    case 9: n.firmwareVersion = r.chance(60) ? r.pick<std::string>({"2.4.0", "1.0.0", "0.0.1", "255.255.255"}) : longText(r); return true;
    case 10: {
      if (r.chance(20)) {
        n.stagedFirmware.reset();
        return true;
      }
      simwin::StagedFirmware staged;
      staged.version = r.chance(50) ? simwin::firmware::version(2, 4, 0) : static_cast<uint32_t>(r.between(1, 0xFFFFFF));
      staged.image = r.bytes(40);
      if (staged.image.empty()) staged.image.push_back(1);
      staged.checksum = r.coin() ? simwin::firmware::checksum(staged.image.data(), staged.image.size()) : 0;
      n.stagedFirmware = std::move(staged);
      return true;
    }
    case 11:
      if (!traits.slowDevices) return false;
      n.requestLatencyUs = r.chance(50) ? 0 : static_cast<uint32_t>(r.below(20));
      if (r.coin()) n.firmwareLoadRate = r.chance(50) ? 0 : static_cast<uint32_t>(r.between(1u << 20, 1u << 30));
      return true;
    case 12: n.beacon = static_cast<uint32_t>(r.below(2)); return true;
    case 13: n.linkState = static_cast<uint32_t>(r.below(3)); n.linkWidth = static_cast<uint32_t>(r.below(33)); return true;
    case 14: n.temperature = r.edgy32(); n.vendorId = r.edgy32(); return true;
    default: n.readWrite = traits.readWrite && !n.readWrite; return traits.readWrite;
  }
}

// Moves a node (and its subtree) to the end of its parent's children: a new interface order.
bool reorder(MachineSpec& m, Random& r) {
  if (m.nodes.size() < 2) return false;
  const std::size_t index = r.below(m.nodes.size());
  const std::size_t end = subtreeEnd(m, index);
  const std::vector<NodeSpec> moved(m.nodes.begin() + static_cast<std::ptrdiff_t>(index),
                                    m.nodes.begin() + static_cast<std::ptrdiff_t>(end));
  removeSubtree(m, index);
  std::optional<std::size_t> parent = moved.front().parent;
  if (parent && *parent >= end) *parent -= end - index;
  // In tree order each node becomes the last child of its parent, which keeps siblings in order.
  std::vector<std::size_t> placed(moved.size());
  for (std::size_t k = 0; k < moved.size(); ++k) {
    NodeSpec n = moved[k];
    n.parent = k == 0 ? parent : std::optional<std::size_t>(placed[*moved[k].parent - index]);
    placed[k] = insertNode(m, std::move(n));
  }
  return true;
}

bool valid(const MachineSpec& m) {
  try {
    (void)simwin::parseMachineJson(simwin::formatMachineJson(m));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool mutateOnce(MachineSpec& m, Random& r, const MachineTraits& traits) {
  const std::vector<std::size_t> kestrels = kestrelNodes(m);
  const bool full = m.nodes.size() >= traits.maxNodes;
  switch (r.below(12)) {
    case 0: return !full && addRootBridge(m, r, traits);
    case 1: return !full && addBridge(m, r);
    case 2: return !full && addOther(m, r);
    case 3:
    case 4: return !full && addKestrel(m, r, traits);
    case 5:
      if (m.nodes.empty()) return false;
      removeSubtree(m, r.below(m.nodes.size()));
      return true;
    case 6: return reorder(m, r);
    default:
      if (kestrels.empty()) return !full && addKestrel(m, r, traits);
      return changeKestrel(m.nodes[r.pick(kestrels)], r, traits);
  }
}

}  // namespace

std::vector<std::size_t> kestrelNodes(const MachineSpec& machine) { return nodesOf(machine, {NodeKind::kestrel}); }

MachineSpec randomMachine(Random& random, const MachineTraits& traits) {
  MachineSpec m;
  addRootBridge(m, random, traits);
  if (random.chance(40)) addRootBridge(m, random, traits);
  if (random.chance(40)) addBridge(m, random);
  const std::size_t devices = random.below(std::min<std::size_t>(traits.maxKestrels, 4) + 1);
  for (std::size_t i = 0; i < devices; ++i) addKestrel(m, random, traits);
  for (int i = random.below(3); i > 0; --i) mutateMachine(m, random, traits);
  if (!valid(m)) return MachineSpec();
  return m;
}

bool mutateMachine(MachineSpec& machine, Random& random, const MachineTraits& traits) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    MachineSpec changed = machine;
    if (!mutateOnce(changed, random, traits) || !valid(changed)) continue;
    machine = std::move(changed);
    return true;
  }
  return false;
}

std::string machineLine(const MachineSpec& machine) {
  return nlohmann::json::parse(simwin::formatMachineJson(machine)).dump();
}

std::optional<MachineSpec> parseMachineLine(const std::string& line) {
  try {
    return simwin::parseMachineJson(line, "input");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kestrelFuzz
