// The slot path target's device trees: built from the input's bytes as a simwin machine
// description, and the model's own view of the same tree (parents, children in their order,
// enumerators, instance IDs where the description gives them).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>
#include <vector>

#include "simwin/machine.h"

namespace kestrelFuzz {
namespace slotPath {

struct TreeNode {
  simwin::NodeKind kind = simwin::NodeKind::other;
  std::string id;          // the instance ID; empty for generated PCI IDs ("PCI\VEN_...")
  std::string enumerator;  // "PCI", "ACPI", "ROOT", ... as the device reports it
  bool pci = false;        // a PCI function with an address
  uint32_t device = 0, function = 0;
  int parent = -1;         // index, or one of the built-in nodes below
  bool present = true;
};

// The three nodes every simwin machine has above the description's.
constexpr int kTreeRoot = -2, kAcpiHal = -3, kAcpiRoot = -4;

struct Tree {
  simwin::MachineSpec machine;
  std::vector<TreeNode> nodes;  // the description's, in its order
  std::vector<int> kestrels;    // indices, in interface order

  // The device tree's parent of a node (a built-in one for top-level nodes).
  int parentOf(int node) const;
  // Children in CM_Get_Child / CM_Get_Sibling order, unplugged devices left out.
  std::vector<int> childrenOf(int node) const;
  // The instance ID where the model knows it (the built-in nodes' and the described ones').
  std::string idOf(int node) const;
  std::string enumeratorOf(int node) const;
};

// A tree from the input, or none when the bytes describe one simwin refuses.
std::optional<Tree> buildTree(FuzzedDataProvider& input);

}  // namespace slotPath
}  // namespace kestrelFuzz
