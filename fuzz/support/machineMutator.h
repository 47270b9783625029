// Random simwin machines and one-step changes to them, on simwin's own description type, so
// that every machine a target runs is one that SIMWIN_MACHINE loads as well: root bridges of
// either ACPI kind and of other enumerators, ACPI neighbours between them, chains of PCI
// bridges, kestrel devices on PCI or enumerated by ROOT, present or not, without a hardware key
// or with their interface not enabled, interface paths of any length, bus properties of other
// registry types and sizes, property stores left out, and the driver's state (texts up to the
// limit, staged firmware, latency).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/random.h"
#include "simwin/machine.h"

namespace kestrelFuzz {

struct MachineTraits {
  std::size_t maxNodes = 24;
  std::size_t maxKestrels = 8;
  bool readWrite = false;    // kestrel drivers that take reads and writes
  bool slowDevices = true;   // request latency and firmware load rates
  bool oddTrees = true;      // root bridges of other enumerators, kestrels enumerated by ROOT
};

// A machine from scratch.
simwin::MachineSpec randomMachine(Random& random, const MachineTraits& traits);
// One change; false when none could be made. The result is always a machine simwin takes.
bool mutateMachine(simwin::MachineSpec& machine, Random& random, const MachineTraits& traits);

// The description on one line of JSON (the SIMWIN_MACHINE format), and back.
std::string machineLine(const simwin::MachineSpec& machine);
std::optional<simwin::MachineSpec> parseMachineLine(const std::string& line);

// Indices of the kestrel nodes, in interface order.
std::vector<std::size_t> kestrelNodes(const simwin::MachineSpec& machine);

}  // namespace kestrelFuzz
