#include "fuzz/slotPath/tree.h"

#include <cctype>
#include <set>

namespace kestrelFuzz {
namespace slotPath {

namespace {

using simwin::NodeKind;
using simwin::NodeSpec;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string enumeratorOfId(const std::string& id) { return upper(id.substr(0, id.find('\\'))); }

}  // namespace

int Tree::parentOf(int node) const {
  if (node == kTreeRoot) return kTreeRoot;  // none
  if (node == kAcpiHal) return kTreeRoot;
  if (node == kAcpiRoot) return kAcpiHal;
  const TreeNode& n = nodes[static_cast<std::size_t>(node)];
  if (n.parent >= 0) return n.parent;
  return n.enumerator == "ACPI" ? kAcpiRoot : kTreeRoot;
}

std::vector<int> Tree::childrenOf(int node) const {
  std::vector<int> out;
  if (node == kTreeRoot) out.push_back(kAcpiHal);
  if (node == kAcpiHal) out.push_back(kAcpiRoot);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const int index = static_cast<int>(i);
    if (parentOf(index) == node && nodes[i].present && index != node) out.push_back(index);
  }
  return out;
}

std::string Tree::idOf(int node) const {
  switch (node) {
    case kTreeRoot: return "HTREE\\ROOT\\0";
    case kAcpiHal: return "ROOT\\ACPI_HAL\\0000";
    case kAcpiRoot: return "ACPI_HAL\\PNP0C08\\0";
    default: return nodes[static_cast<std::size_t>(node)].id;
  }
}

std::string Tree::enumeratorOf(int node) const {
  return node < 0 ? enumeratorOfId(idOf(node)) : nodes[static_cast<std::size_t>(node)].enumerator;
}

std::optional<Tree> buildTree(FuzzedDataProvider& in) {
  Tree tree;
  simwin::MachineSpec& m = tree.machine;
  std::set<uint32_t> buses;
  std::set<std::string> ids;
  auto freeBus = [&]() -> uint32_t {
    uint32_t bus = in.ConsumeIntegralInRange<uint32_t>(0, 15);
    while (buses.count(bus)) bus = (bus + 1) % 256;
    buses.insert(bus);
    return bus;
  };
  auto uniqueId = [&](std::string id) {
    while (ids.count(upper(id))) id += "1";
    ids.insert(upper(id));
    return id;
  };
  // Bus owners (root bridges, PCI bridges) by index, for PCI functions to sit on.
  std::vector<std::size_t> owners, others;
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(1, 14);
  for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    NodeSpec n;
    const int kind = in.ConsumeIntegralInRange<int>(0, 7);
    const unsigned suffix = in.ConsumeIntegralInRange<unsigned>(0, 3);
    auto under = [&](const std::vector<std::size_t>& from) -> std::optional<std::size_t> {
      if (from.empty()) return std::nullopt;
      return from[in.ConsumeIntegralInRange<std::size_t>(0, from.size() - 1)];
    };
    if (kind == 0 || (owners.empty() && kind >= 2 && kind <= 5)) {
      static const char* const kHeads[] = {"ACPI\\PNP0A08\\", "ACPI\\PNP0A03\\", "acpi\\pnp0a03\\", "PCI\\ROOTBUS\\",
                                           "ROOT\\PCIROOT\\", "ACPI\\PNP0A0300\\", "ACPI\\PNP0A0\\", "Acpi\\Pnp0a08\\"};
      n.kind = NodeKind::rootBridge;
      n.instanceId = uniqueId(std::string(kHeads[in.ConsumeIntegralInRange<int>(0, 7)]) + std::to_string(suffix));
      n.bus = freeBus();
      if (in.ConsumeIntegralInRange<int>(0, 4) == 0) n.parent = under(others);
      owners.push_back(m.nodes.size());
    } else if (kind == 1) {
      static const char* const kHeads[] = {"ACPI\\PNP0C0C\\", "ACPI\\PNP0A0300\\", "ACPI\\PNP0A08X", "ROOT\\SYSTEM\\"};
      n.kind = NodeKind::other;
      n.instanceId = uniqueId(std::string(kHeads[in.ConsumeIntegralInRange<int>(0, 3)]) + std::to_string(suffix));
      if (in.ConsumeIntegralInRange<int>(0, 3) == 0) n.parent = under(others);
      others.push_back(m.nodes.size());
    } else if (kind == 2 || kind == 3 || kind == 4 || kind == 5) {
      n.kind = kind == 2 ? NodeKind::pciBridge : kind == 3 ? NodeKind::pciDevice : NodeKind::kestrel;
      n.parent = under(owners);
      n.device = in.ConsumeBool() ? in.PickValueInArray({0u, 2u, 0x1Cu, 0x1Fu}) : in.ConsumeIntegralInRange<uint32_t>(0, 31);
      n.function = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<uint32_t>(0, 7);
      if (n.kind == NodeKind::pciBridge) {
        n.bus = freeBus();
        owners.push_back(m.nodes.size());
      }
    } else {
      // Enumerated by ROOT: no PCI function, so no slot path.
      n.kind = NodeKind::kestrel;
      n.instanceId = uniqueId("ROOT\\KESTREL\\000" + std::to_string(suffix));
      n.device = 1;
      if (in.ConsumeBool()) n.parent = under(owners.empty() ? others : owners);
    }
    if (n.kind == NodeKind::kestrel) n.present = in.ConsumeIntegralInRange<int>(0, 5) != 0;
    m.nodes.push_back(std::move(n));
  }
  // Parents come first by construction; the rest (buses, slots) simwin checks.
  try {
    (void)simwin::parseMachineJson(simwin::formatMachineJson(m));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < m.nodes.size(); ++i) {
    const NodeSpec& n = m.nodes[i];
    TreeNode t;
    t.kind = n.kind;
    t.id = n.instanceId;
    t.device = n.device;
    t.function = n.function;
    t.parent = n.parent ? static_cast<int>(*n.parent) : -1;
    t.present = n.present;
    const bool pciFunction = n.kind == NodeKind::pciBridge || n.kind == NodeKind::pciDevice ||
                             (n.kind == NodeKind::kestrel && n.instanceId.empty());
    t.pci = pciFunction;
    t.enumerator = pciFunction ? "PCI" : enumeratorOfId(n.instanceId);
    tree.nodes.push_back(t);
    if (n.kind == NodeKind::kestrel) tree.kestrels.push_back(static_cast<int>(i));
  }
  return tree;
}

}  // namespace slotPath
}  // namespace kestrelFuzz
