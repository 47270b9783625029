/*
 * Turns a command's JSON result into output: the JSON itself when the invocation asks for it,
 * otherwise text chosen by command. printResult picks the form and hands device lists and single
 * devices to printList and printShow. Attribute values go through valueText, which escapes strings
 * and formats numbers by their catalogue entry, so a value looks the same in a sentence and in a
 * table. Errors go to standard error as text; in JSON mode an error object also goes to standard
 * output, where a script reads its results.
 */
#include "output.h"

#include <cstdio>
#include <iostream>

#include "address.h"
#include "text.h"

namespace kestrelctl {
namespace {

// The quotes tell text from numbers and keep an empty string visible: the text 5 prints as "5",
// the number 5 as 5.
std::string quoted(const Json& value, const Attribute* attribute) {
  return value.is_string() ? "\"" + valueText(value, attribute) + "\"" : valueText(value, attribute);
}

std::string deviceLabel(const Json& device) {
  return device["identifier"].get<std::string>() + " (" + device["location"].get<std::string>() + ")";
}

// Null, for an unknown id or a differing type, makes valueText fall back to its decimal-and-hex
// form.
const Attribute* attributeOf(const Json& result, const Catalogue& catalogue) {
  const Attribute* attribute = catalogue.byId(result["attribute"]["id"].get<uint32_t>());
  // Shown as the catalogue has it only when read as the catalogue's type.
  if (attribute && typeName(attribute->type) != result["attribute"]["type"].get<std::string>()) return nullptr;
  return attribute;
}

// The device is passed separately because the apply data is the nested "applied" object after a
// load but the whole result for a plain apply. Value and seconds must be present; meaning and
// firmwareVersion are optional.
std::string appliedLine(const Json& device, const Json& applied) {
  std::string line = deviceLabel(device) + ": firmware applied (value " + std::to_string(applied["value"].get<uint32_t>());
  if (applied.contains("meaning")) line += ": " + applied["meaning"].get<std::string>();
  line += ") in " + formatDuration(applied["seconds"].get<double>());
  if (applied.contains("firmwareVersion")) {
    const Json& version = applied["firmwareVersion"];
    // A version that is not a string, such as null, prints as a question mark, so the arrow still
    // has two sides.
    auto shown = [](const Json& v) { return v.is_string() ? escapeText(v.get<std::string>()) : std::string("?"); };
    line += "; " + version["attribute"].get<std::string>() + " " + shown(version["old"]) + " \u2192 " +
            shown(version["new"]);
  }
  return line;
}

void printFirmwareLoad(const Json& result) {
  const Json& device = result["device"];
  const std::string file = escapeText(result["file"].get<std::string>());
  const std::string summary = result["summary"].get<std::string>();
  // The key's presence selects this form, whatever its value. It has to return here because
  // bytesSent and seconds are read below.
  if (result.contains("dryRun")) {
    std::cout << deviceLabel(device) << ": dry run: firmware image '" << file << "' ("
              << result["size"].get<uint64_t>() << " bytes) would be sent with " << summary;
    if (result.contains("applyValue")) std::cout << ", then applied with value " << result["applyValue"].get<uint32_t>();
    std::cout << "; nothing sent\n";
    return;
  }
  std::cout << deviceLabel(device) << ": firmware image '" << file << "' loaded, " << result["bytesSent"].get<uint64_t>()
            << " bytes sent in " << formatDuration(result["seconds"].get<double>()) << " with " << summary << '\n';
  if (result.contains("applied")) std::cout << appliedLine(device, result["applied"]) << '\n';
}

void printJson(const Json& value) {
  // The replace handler substitutes U+FFFD for invalid UTF-8, on which dump would otherwise throw.
  // Other non-ASCII text is written as it is.
  std::cout << value.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace

std::string valueText(const Json& value, const Attribute* attribute) {
  if (value.is_string()) return escapeText(value.get<std::string>());
  // Whatever is not a string is read as a 32-bit number, so callers must pass one or the other.
  uint32_t number = value.get<uint32_t>();
  char text[32];
  if (!attribute) {
    // For example, 26 gives "26 (0x0000001a)".
    std::snprintf(text, sizeof text, "%u (0x%08x)", number, number);
    return text;
  }
  if (attribute->display == Display::hex) {
    // Four digits are a minimum: 0x12345 keeps all five.
    std::snprintf(text, sizeof text, "0x%04x", number);
    return text;
  }
  std::string shown = std::to_string(number);
  return attribute->unit.empty() ? shown : shown + " " + escapeText(attribute->unit);
}

std::string deviceSummary(const Json& attributes, const Catalogue& catalogue) {
  std::string line;
  const Roles& roles = catalogue.roles();
  for (const std::string* role : {&roles.model, &roles.serialNumber, &roles.firmwareVersion}) {
    const Attribute* attribute = catalogue.byRole(*role);
    if (!attribute) continue;
    auto value = attributes.find(attribute->name);
    if (value == attributes.end()) continue;
    std::string shown = valueText(*value, attribute);
    // Empty values are dropped before the separator is added, so no stray gap appears. With
    // nothing known the whole result is empty, which callers test for.
    if (shown.empty()) continue;
    line += (line.empty() ? "" : "  ") + shown;
  }
  return line;
}

// The unit changes at one second: 0.25 gives "250.000 ms" and 1.0 gives "1.000 s".
std::string formatDuration(double seconds) {
  char text[32];
  if (seconds < 1.0) {
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%.3f s", seconds);
  }
  return text;
}

// The identifier packs the bus in the high byte, then five bits of device and three of function.
// For example, 0x1a0b is bus 26, device 1, function 3.
Json deviceJson(uint16_t identifier) {
  return Json{{"identifier", formatIdentifier(identifier)},
              {"location", formatLocation(identifier)},
              {"bus", identifier >> 8},
              {"device", (identifier >> 3) & 0x1f},
              {"function", identifier & 7}};
}

void printResult(const Invocation& invocation, const Catalogue& catalogue, const Json& result) {
  if (invocation.json) {
    printJson(result);
    return;
  }
  switch (invocation.command) {
    case Command::list:
      printList(invocation, catalogue, result);
      break;
    case Command::show:
      printShow(catalogue, result);
      break;
    case Command::get:
      std::cout << deviceLabel(result["device"]) << " " << result["attribute"]["name"].get<std::string>() << ": "
                << valueText(result["value"], attributeOf(result, catalogue)) << '\n';
      break;
    case Command::set: {
      const Attribute* attribute = attributeOf(result, catalogue);
      std::cout << deviceLabel(result["device"]) << " " << result["attribute"]["name"].get<std::string>()
                << " set to " << quoted(result["value"], attribute);
      // Both values are formatted with the same attribute, so they can be compared by eye.
      if (result.contains("readBack")) std::cout << ", reads back " << quoted(result["readBack"], attribute);
      std::cout << '\n';
      break;
    }
    case Command::firmwareLoad:
      printFirmwareLoad(result);
      break;
    case Command::firmwareApply:
      std::cout << appliedLine(result["device"], result) << '\n';
      break;
    case Command::watch:
    case Command::complete:
      break;  // they print as they go
  }
}

Json apiErrorJson(const ApiError& error, const Catalogue* catalogue) {
  StatusDescription status = describeStatus(error.status(), catalogue);
  return Json{{"operation", error.operation()}, {"status", error.status()}, {"name", status.name},
              {"meaning", status.meaning},      {"hint", status.hint},       {"source", status.source}};
}

void printApiError(const ApiError& error, bool json, const Catalogue* catalogue) {
  std::cerr << "kestrelctl: " << describe(error, catalogue) << '\n';
  if (json) printJson(Json{{"error", apiErrorJson(error, catalogue)}});
}

void printUsageError(const std::string& message, const std::string& usage, bool json) {
  std::cerr << "kestrelctl: " << message << '\n' << usage << '\n';
  // The inner braces build an object, giving {"error": {"usage": "..."}}. It carries the message;
  // the usage text goes to standard error alone.
  if (json) printJson(Json{{"error", {{"usage", message}}}});
}

void printInputError(const std::string& message, bool json) {
  std::cerr << "kestrelctl: " << message << '\n';
  if (json) printJson(Json{{"error", {{"input", message}}}});
}

}  // namespace kestrelctl
