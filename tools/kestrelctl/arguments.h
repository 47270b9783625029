// The command line: what the user asked for, checked as far as it can be without the catalogue.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "address.h"

namespace kestrelctl {

enum class Command { list, show, get, set, firmwareLoad, firmwareApply, watch, complete };

// --u32 / --text, or neither (the catalogue decides).
enum class TypeChoice { catalogue, u32, text };

struct Invocation {
  Command command = Command::list;
  std::string commandName;  // "list", "firmware load", ... for messages
  bool json = false;
  std::string cataloguePath;  // --catalogue; empty: the default one
  DeviceAddress device;
  // list
  bool verbose = false;  // -v: every readable attribute with its description and unit
  bool tree = false;     // -t: the tree of PCI slot paths
  std::optional<LocationFilter> slotFilter;  // -s
  std::optional<IdFilter> idFilter;          // -d
  // get, set
  std::string attribute;  // a number or a catalogue name
  TypeChoice type = TypeChoice::catalogue;
  bool raw = false;   // --raw: the type flag holds even where the catalogue says otherwise
  std::string value;  // set: as typed (checked once the type is known)
  // firmware load, firmware apply
  std::string file;
  std::optional<std::array<uint32_t, 2>> givenValues;  // --values A B
  std::string firmwareVersion;                         // --firmware-version 2.5.0
  bool dryRun = false;
  bool applyAfterLoad = false;          // firmware load --apply: apply in the same session
  std::optional<uint32_t> applyValue;   // none: the catalogue's default (else 0)
  // watch
  uint32_t intervalMs = 1000;
  // __complete (for the shell's completion): "devices" or "attributes"
  std::string completeWhat;
};

// What parsing came to: run the invocation, or stop with this exit status (help, version, usage).
struct ParseResult {
  std::optional<Invocation> invocation;
  int exitStatus = 0;
};

// Parses argv; prints help, version or a usage message itself when parsing ends there.
ParseResult parseArguments(int argc, const char* const* argv);

// The usage line of a command ("Usage: kestrelctl get [OPTIONS] DEVICE ATTRIBUTE").
std::string usageOf(const std::string& commandName);

}  // namespace kestrelctl
