// The command line: what the user asked for, checked as far as it can be without the catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "address.h"

namespace kestrelctl {

enum class Command { list, get, set, firmwareLoad, firmwareApply };

// --u32 / --text, or neither (the catalogue decides).
enum class TypeChoice { catalogue, u32, text };

struct Invocation {
  Command command = Command::list;
  std::string commandName;  // "list", "firmware load", ... for messages
  bool json = false;
  std::string cataloguePath;  // --catalogue; empty: the default one
  DeviceAddress device;
  std::string attribute;  // a number or a catalogue name
  TypeChoice type = TypeChoice::catalogue;
  std::string value;  // set: as typed (checked once the type is known)
  std::string file;   // firmware load
  uint32_t value1 = 0, value2 = 0;  // firmware load --values
  uint32_t applyValue = 0;          // firmware apply; firmware load --apply VALUE
  bool applyAfterLoad = false;      // firmware load --apply: apply in the same session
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
