#include "arguments.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <iostream>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>

#include "kestrel.h"
#include "output.h"

namespace kestrelctl {
namespace {

// Strings as CLI11 collects them; converted once parsing has succeeded.
struct Raw {
  std::string device, value, applyValue;
  std::vector<std::string> values;
  bool u32 = false, text = false;
};

CLI::Validator deviceCheck() {
  return CLI::Validator([](std::string& text) { return parseDeviceAddress(text) ? "" : deviceAddressProblem(text); },
                        "", "DEVICE");
}

CLI::Validator numberCheck() {
  return CLI::Validator(
      [](std::string& text) {
        return parseU32(text) ? std::string() : "'" + text + "' is not a number from 0 to 4294967295 (decimal or 0x hex)";
      },
      "", "NUMBER");
}

void addTypeFlags(CLI::App& command, Raw& raw) {
  auto* u32 = command.add_flag("--u32", raw.u32, "The attribute is a number (unsigned 32-bit)");
  auto* text = command.add_flag("--text", raw.text, "The attribute is a UTF-8 text");
  u32->excludes(text);
}

struct Parser {
  CLI::App app{"kestrelctl " KESTREL_VERSION_STRING
               ": lists kestrel devices (cabled PCI Express) and reads, writes and updates them\n"
               "through kestrel's C API. DEVICE is an identifier (0x0300) or a PCI location\n"
               "(03:00.0); ATTRIBUTE is a number or a name of the attribute catalogue.",
               "kestrelctl"};
  CLI::App* list = nullptr;
  CLI::App* get = nullptr;
  CLI::App* set = nullptr;
  CLI::App* firmware = nullptr;
  CLI::App* load = nullptr;
  CLI::App* apply = nullptr;

  Parser(Invocation& invocation, Raw& raw) {
    app.fallthrough();  // --json and --catalogue may come after the command, too
    app.require_subcommand(1);
    app.set_version_flag("--version", "kestrelctl " KESTREL_VERSION_STRING " (kestrel C API " KESTREL_VERSION_STRING ")",
                         "Print the version and exit");
    app.add_flag("--json", invocation.json, "Print the result as JSON, for scripts");
    app.add_option("--catalogue", invocation.cataloguePath,
                   "Attribute catalogue (JSON) to use instead of the default one")
        ->type_name("FILE");

    list = app.add_subcommand("list", "List the devices with the catalogue attributes each one answers");

    get = app.add_subcommand("get", "Read an attribute of a device");
    get->add_option("DEVICE", raw.device, "Identifier (0x0300) or PCI location (03:00.0)")
        ->required()
        ->check(deviceCheck());
    get->add_option("ATTRIBUTE", invocation.attribute, "Attribute number or catalogue name")->required();
    addTypeFlags(*get, raw);

    set = app.add_subcommand("set", "Write an attribute of a device");
    set->add_option("DEVICE", raw.device, "Identifier (0x0300) or PCI location (03:00.0)")
        ->required()
        ->check(deviceCheck());
    set->add_option("ATTRIBUTE", invocation.attribute, "Attribute number or catalogue name")->required();
    set->add_option("VALUE", raw.value, "The new value: a number (decimal or 0x hex) or a text")->required();
    addTypeFlags(*set, raw);

    firmware = app.add_subcommand("firmware", "Load a firmware image into a device, or apply firmware");
    firmware->require_subcommand(1);
    load = firmware->add_subcommand("load", "Send a firmware image file to the device's driver");
    load->add_option("DEVICE", raw.device, "Identifier (0x0300) or PCI location (03:00.0)")
        ->required()
        ->check(deviceCheck());
    load->add_option("FILE", invocation.file, "The image file (1 byte up to, not including, 4 GiB)")->required();
    load->add_option("--values", raw.values, "The two values that go to the driver with the image (default 0 0)")
        ->expected(2)
        ->type_name("A B")
        ->check(numberCheck());
    load->add_option("--apply", raw.applyValue,
                     "Then apply firmware with VALUE in the same session (0 installs on the simulated driver)")
        ->type_name("VALUE")
        ->check(numberCheck());
    apply = firmware->add_subcommand("apply", "Tell the device's driver to apply firmware");
    apply->add_option("DEVICE", raw.device, "Identifier (0x0300) or PCI location (03:00.0)")
        ->required()
        ->check(deviceCheck());
    apply->add_option("VALUE", raw.applyValue, "The value that goes to the driver (default 0)")->check(numberCheck());
  }

  // The innermost command that was being parsed.
  const CLI::App* current() const {
    const CLI::App* at = &app;
    for (;;) {
      auto selected = at->get_subcommands();
      if (selected.empty()) return at;
      at = selected.front();
    }
  }
};

std::string fullName(const CLI::App* command) {
  std::string name = command->get_name();
  for (const CLI::App* up = command->get_parent(); up; up = up->get_parent()) name = up->get_name() + " " + name;
  return name;
}

std::string usageLine(const CLI::App* command) {
  CLI::Formatter formatter;
  std::string name = fullName(command);
  return formatter.make_usage(command, name) + "Run '" + name + " --help' for more.";
}

// The first word that is neither an option nor the value of --catalogue: the command.
std::string firstWord(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--catalogue") == 0) {
      ++i;
    } else if (argv[i][0] != '-') {
      return argv[i];
    }
  }
  return {};
}

bool askedForJson(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
    if (std::strcmp(argv[i], "--") == 0) break;
  }
  return false;
}

}  // namespace

ParseResult parseArguments(int argc, const char* const* argv) {
  Invocation invocation;
  Raw raw;
  Parser parser(invocation, raw);
  try {
    parser.app.parse(argc, argv);
  } catch (const CLI::Success& done) {  // --help, --version
    return ParseResult{std::nullopt, parser.app.exit(done)};
  } catch (const CLI::ParseError& error) {
    const CLI::App* at = parser.current();
    std::string message = error.what();
    if (at == &parser.app) {
      std::string word = firstWord(argc, argv);
      static const char* const commands[] = {"list", "get", "set", "firmware"};
      bool known = std::any_of(std::begin(commands), std::end(commands), [&](const char* c) { return word == c; });
      if (!word.empty() && !known) {
        message = "unknown command '" + word + "'; the commands are list, get, set, firmware load, firmware apply";
      }
    }
    printUsageError(message, usageLine(at), askedForJson(argc, argv));
    return ParseResult{std::nullopt, 2};
  }

  if (parser.list->parsed()) {
    invocation.command = Command::list;
  } else if (parser.get->parsed()) {
    invocation.command = Command::get;
  } else if (parser.set->parsed()) {
    invocation.command = Command::set;
  } else if (parser.load->parsed()) {
    invocation.command = Command::firmwareLoad;
  } else {
    invocation.command = Command::firmwareApply;
  }
  invocation.commandName = fullName(parser.current()).substr(std::strlen("kestrelctl "));
  if (!raw.device.empty()) invocation.device = *parseDeviceAddress(raw.device);
  invocation.type = raw.u32 ? TypeChoice::u32 : raw.text ? TypeChoice::text : TypeChoice::catalogue;
  invocation.value = raw.value;
  if (raw.values.size() == 2) {
    invocation.value1 = *parseU32(raw.values[0]);
    invocation.value2 = *parseU32(raw.values[1]);
  }
  if (!raw.applyValue.empty()) {
    invocation.applyValue = *parseU32(raw.applyValue);
    invocation.applyAfterLoad = invocation.command == Command::firmwareLoad;
  }
  return ParseResult{std::move(invocation), 0};
}

std::string usageOf(const std::string& commandName) {
  Invocation invocation;
  Raw raw;
  Parser parser(invocation, raw);
  const CLI::App* at = &parser.app;
  std::size_t from = 0;
  while (from < commandName.size()) {
    std::size_t space = commandName.find(' ', from);
    std::string word = commandName.substr(from, space == std::string::npos ? std::string::npos : space - from);
    at = const_cast<CLI::App*>(at)->get_subcommand(word);
    from = space == std::string::npos ? commandName.size() : space + 1;
  }
  return usageLine(at);
}

}  // namespace kestrelctl
