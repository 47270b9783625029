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
  // An empty string here means the option or argument was not given, or came without a value; the
  // conversion relies on that.
  std::string device, value, applyValue, slot, ids, interval;
  std::vector<std::string> values;
  bool u32 = false, text = false;
  // Kept so that --apply without a VALUE can be told from no --apply at all, since both leave
  // applyValue empty.
  CLI::Option* apply = nullptr;
};

constexpr const char* deviceHelp = "Identifier in hex (0x0300 or 0300) or PCI location (03:00.0)";

// CLI11 takes an empty string from a validator as success and any other text as the error message.
CLI::Validator deviceCheck() {
  return CLI::Validator([](std::string& text) { return parseDeviceAddress(text) ? "" : deviceAddressProblem(text); },
                        "", "DEVICE");
}

CLI::Validator numberCheck() {
  return CLI::Validator([](std::string& text) { return parseU32(text) ? std::string() : numberProblem(text, UINT32_MAX); },
                        "", "NUMBER");
}

// Shared by get and set, so both offer the same flags. CLI11 rejects --u32 together with --text,
// so at most one of the two is set after a successful parse.
void addTypeFlags(CLI::App& command, Raw& raw, Invocation& invocation) {
  auto* u32 = command.add_flag("--u32", raw.u32, "The attribute is a number (unsigned 32-bit)");
  auto* text = command.add_flag("--text", raw.text, "The attribute is a UTF-8 text");
  u32->excludes(text);
  command.add_flag("--raw", invocation.raw, "Use --u32 or --text even where the catalogue gives the other type");
}

void addDevice(CLI::App& command, Raw& raw) {
  command.add_option("DEVICE", raw.device, deviceHelp)->required()->check(deviceCheck());
}

struct Parser {
  CLI::App app{"kestrelctl " KESTREL_VERSION_STRING
               ": lists kestrel devices (cabled PCI Express) and reads, writes and updates them\n"
               "through kestrel's C API. DEVICE is an identifier in hex (0x0300 or 0300) or a PCI\n"
               "location (03:00.0); ATTRIBUTE is a number or a name of the driver catalogue (any case).",
               "kestrelctl"};
  CLI::App* list = nullptr;
  CLI::App* show = nullptr;
  CLI::App* get = nullptr;
  CLI::App* set = nullptr;
  CLI::App* firmware = nullptr;
  CLI::App* load = nullptr;
  CLI::App* apply = nullptr;
  CLI::App* watch = nullptr;
  CLI::App* complete = nullptr;

  Parser(Invocation& invocation, Raw& raw) {
    app.fallthrough();  // --json and --catalogue may come after the command, too
    app.require_subcommand(1);
    app.set_version_flag("--version", "kestrelctl " KESTREL_VERSION_STRING " (kestrel C API " KESTREL_VERSION_STRING ")",
                         "Print the version and exit");
    app.add_flag("--json", invocation.json, "Print the result as JSON, for scripts");
    app.add_option("--catalogue", invocation.cataloguePath,
                   "Driver catalogue (JSON) to use instead of the default one")
        ->type_name("FILE");

    list = app.add_subcommand("list", "List the devices, one line each: location, slot path, model, serial, firmware");
    list->add_flag("-v,--verbose", invocation.verbose, "Every readable attribute, with its description and unit");
    list->add_flag("-t,--tree", invocation.tree, "The devices as the tree of their PCI slot paths");
    list->add_option("-s", raw.slot, "Only devices at [[bus]:][device][.[function]] (hex; * or empty: any)")
        ->type_name("SLOT")
        ->check(CLI::Validator(
            [](std::string& text) {
              return parseLocationFilter(text) ? std::string()
                                               : "malformed -s '" + text + "': give [[bus]:][device][.[function]] in hex, "
                                                 "for example 03:00.0, 03:, 1c or .1";
            },
            "", "SLOT"));
    list->add_option("-d", raw.ids, "Only devices with [vendor]:[device] IDs (hex; * or empty: any)")
        ->type_name("VENDOR:DEVICE")
        ->check(CLI::Validator(
            [](std::string& text) {
              return parseIdFilter(text) ? std::string()
                                         : "malformed -d '" + text + "': give [vendor]:[device] in hex, for example 1e7a:0016 or 1e7a:";
            },
            "", "IDS"));

    show = app.add_subcommand("show", "Show one device with every readable attribute (as list -v)");
    addDevice(*show, raw);

    get = app.add_subcommand("get", "Read an attribute of a device");
    addDevice(*get, raw);
    get->add_option("ATTRIBUTE", invocation.attribute, "Attribute number or catalogue name")->required();
    addTypeFlags(*get, raw, invocation);

    set = app.add_subcommand("set", "Write an attribute of a device");
    addDevice(*set, raw);
    set->add_option("ATTRIBUTE", invocation.attribute, "Attribute number or catalogue name")->required();
    set->add_option("VALUE", raw.value, "The new value: a number (decimal, or hex with 0x) or a text")->required();
    addTypeFlags(*set, raw, invocation);

    firmware = app.add_subcommand("firmware", "Load a firmware image into a device, or apply firmware");
    firmware->require_subcommand(1);
    load = firmware->add_subcommand("load", "Send a firmware image file to the device's driver");
    addDevice(*load, raw);
    load->add_option("FILE", invocation.file, "The image file")->required();
    auto* version = load->add_option("--firmware-version", invocation.firmwareVersion,
                                     "The image's version (2.5.0); the other values are worked out from the image")
                        ->type_name("X.Y.Z");
    load->add_option("--values", raw.values, "The two driver values, raw, for drivers the catalogue does not describe")
        ->expected(2)
        ->type_name("A B")
        ->check(numberCheck())
        ->excludes(version);
    raw.apply = load->add_option("--apply", raw.applyValue,
                                 "Then apply the firmware in the same session, with VALUE (default: the catalogue's, 0 "
                                 "installs on the simulated driver); the firmware version is read back")
                    ->expected(0, 1)
                    ->type_name("[VALUE]")
                    ->check(numberCheck());
    load->add_flag("--dry-run", invocation.dryRun, "Check the image and the values; send nothing");
    apply = firmware->add_subcommand("apply", "Tell the device's driver to apply firmware; the version is read back");
    addDevice(*apply, raw);
    apply->add_option("VALUE", raw.applyValue, "The value that goes to the driver (default: the catalogue's, else 0)")
        ->check(numberCheck());

    watch = app.add_subcommand("watch", "Print devices as they arrive and go, until interrupted");
    watch->add_option("--interval", raw.interval, "Milliseconds between looks (10 to 3600000, default 1000)")
        ->type_name("MS")
        ->check(CLI::Validator(
            [](std::string& text) {
              auto ms = parseU32(text);
              return ms && *ms >= 10 && *ms <= 3600000 ? std::string()
                                                       : "--interval '" + text + "' must be 10 to 3600000 milliseconds";
            },
            "", "MS"));

    // For the shell's completion script; not shown in the help.
    complete = app.add_subcommand("__complete", "");
    complete->group("");
    complete->add_option("WHAT", invocation.completeWhat, "devices, attributes or writable-attributes")
        ->required()
        ->check(CLI::IsMember({"devices", "attributes", "writable-attributes"}));
  }

  // The innermost command that was being parsed.
  const CLI::App* current() const {
    // Follows the parsed subcommands down from the root, for example kestrelctl, firmware, load.
    // If parsing failed before any command was recognised, the result is the root itself.
    const CLI::App* at = &app;
    for (;;) {
      auto selected = at->get_subcommands();
      if (selected.empty()) return at;
      at = selected.front();
    }
  }
};

// Puts the names of the parents in front, so load becomes "kestrelctl firmware load".
std::string fullName(const CLI::App* command) {
  std::string name = command->get_name();
  for (const CLI::App* up = command->get_parent(); up; up = up->get_parent()) name = up->get_name() + " " + name;
  return name;
}

std::string usageLine(const CLI::App* command) {
  CLI::Formatter formatter;
  // The full name is passed in because the command's own name would drop the words before it, and
  // the advice to run --help would not work as typed.
  std::string name = fullName(command);
  return formatter.make_usage(command, name) + "Run '" + name + " --help' for more.";
}

// The first word that is neither an option nor the value of --catalogue: the command.
std::string firstWord(int argc, const char* const* argv) {
  // Skipping the value of --catalogue makes "--catalogue my.json lst" report lst rather than
  // my.json. The form --catalogue=my.json is a single word starting with a dash and needs no
  // special case.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--catalogue") == 0) {
      ++i;
    } else if (argv[i][0] != '-') {
      return argv[i];
    }
  }
  return {};
}

// Looks at argv itself because a failed parse may not have stored the flag in the Invocation.
// Words after "--" are arguments, not options, so the search ends there.
bool askedForJson(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) return true;
    if (std::strcmp(argv[i], "--") == 0) break;
  }
  return false;
}

}  // namespace

// The Invocation and Raw are declared before the parser, which refers to them.
ParseResult parseArguments(int argc, const char* const* argv) {
  Invocation invocation;
  Raw raw;
  Parser parser(invocation, raw);
  try {
    parser.app.parse(argc, argv);
  } catch (const CLI::Success& done) {  // --help, --version
    // Success is derived from ParseError in CLI11, so it has to be caught first; otherwise --help
    // would be reported as a usage error. exit() prints the requested text and returns the status.
    return ParseResult{std::nullopt, parser.app.exit(done)};
  } catch (const CLI::ParseError& error) {
    const CLI::App* at = parser.current();
    std::string message = error.what();
    // Only a failure at the top level can be a mistyped command. Inside a command CLI11's own
    // message is kept.
    if (at == &parser.app) {
      std::string word = firstWord(argc, argv);
      static const char* const commands[] = {"list", "show", "get", "set", "firmware", "watch", "__complete"};
      // If the word is a known command, something else went wrong and the original message stays.
      // A new command must be added to this list, or its errors could be reported as unknown.
      bool known = std::any_of(std::begin(commands), std::end(commands), [&](const char* c) { return word == c; });
      if (!word.empty() && !known) {
        message = "unknown command '" + word +
                  "'; the commands are list, show, get, set, firmware load, firmware apply, watch";
      }
    }
    printUsageError(message, usageLine(at), askedForJson(argc, argv));
    return ParseResult{std::nullopt, 2};
  }

  // firmware itself has no entry, because it requires a subcommand and so one of load and apply is
  // parsed with it.
  struct {
    CLI::App* app;
    Command command;
  } commands[] = {{parser.list, Command::list},   {parser.show, Command::show},
                  {parser.get, Command::get},     {parser.set, Command::set},
                  {parser.load, Command::firmwareLoad}, {parser.apply, Command::firmwareApply},
                  {parser.watch, Command::watch}, {parser.complete, Command::complete}};
  for (const auto& c : commands) {
    if (c.app->parsed()) invocation.command = c.command;
  }
  // Cuts off the program name and its space, leaving for example "firmware load". The name is long
  // enough for that, since a successful parse includes a subcommand.
  invocation.commandName = fullName(parser.current()).substr(std::strlen("kestrelctl "));
  // deviceCheck has already accepted the text, so the optional holds a value. Commands without a
  // DEVICE leave the string empty.
  if (!raw.device.empty()) invocation.device = *parseDeviceAddress(raw.device);
  invocation.type = raw.u32 ? TypeChoice::u32 : raw.text ? TypeChoice::text : TypeChoice::catalogue;
  invocation.value = raw.value;
  if (raw.values.size() == 2) invocation.givenValues = std::array<uint32_t, 2>{*parseU32(raw.values[0]), *parseU32(raw.values[1])};
  // An empty -s text is a valid filter that matches anything, so the count is needed to tell it
  // from no -s. -d needs no such test, as parseIdFilter refuses a text without a colon.
  if (!raw.slot.empty() || parser.list->count("-s") > 0) invocation.slotFilter = *parseLocationFilter(raw.slot);
  if (!raw.ids.empty()) invocation.idFilter = *parseIdFilter(raw.ids);
  if (!raw.interval.empty()) invocation.intervalMs = *parseU32(raw.interval);
  if (invocation.command == Command::firmwareLoad) {
    invocation.applyAfterLoad = raw.apply->count() > 0;
  }
  // Stays unset when no VALUE was typed, which leaves the choice to the catalogue's default.
  if (!raw.applyValue.empty()) invocation.applyValue = *parseU32(raw.applyValue);
  return ParseResult{std::move(invocation), 0};
}

// Expects a name as stored in Invocation::commandName; an empty one gives the usage of the program
// itself. CLI11 throws for a word that is not a subcommand. The Invocation and Raw only serve to
// build the parser, and nothing is parsed.
std::string usageOf(const std::string& commandName) {
  Invocation invocation;
  Raw raw;
  Parser parser(invocation, raw);
  const CLI::App* at = &parser.app;
  std::size_t from = 0;
  while (from < commandName.size()) {
    std::size_t space = commandName.find(' ', from);
    std::string word = commandName.substr(from, space == std::string::npos ? std::string::npos : space - from);
    // The const_cast is valid because the parser is a local object that is not const.
    at = const_cast<CLI::App*>(at)->get_subcommand(word);
    // For "firmware load" the first round takes firmware and moves to position 9; the second finds
    // no space and moves to 13, the end.
    from = space == std::string::npos ? commandName.size() : space + 1;
  }
  return usageLine(at);
}

}  // namespace kestrelctl
