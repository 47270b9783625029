// Everything kestrelctl prints: results as text for people or as JSON for scripts (the same
// facts), and the error and usage lines. Texts that come from a device are escaped on the way
// to a person (text.h); JSON escapes them itself.
#pragma once

#include <string>

#include "arguments.h"
#include "catalogue.h"
#include "errors.h"
#include "json.h"

namespace kestrelctl {

// Prints a command's result to standard output.
void printResult(const Invocation& invocation, const Catalogue& catalogue, const Json& result);
// list, list -v, list -t and show (output_list.cpp).
void printList(const Invocation& invocation, const Catalogue& catalogue, const Json& result);
void printShow(const Catalogue& catalogue, const Json& result);

// One line on standard error (and, with --json, an "error" object on standard output).
void printApiError(const ApiError& error, bool json, const Catalogue* catalogue);
void printUsageError(const std::string& message, const std::string& usage, bool json);
void printInputError(const std::string& message, bool json);
// The "error" object of a failed library call.
Json apiErrorJson(const ApiError& error, const Catalogue* catalogue);

// A value for people: texts escaped; numbers as the catalogue shows them ("0x1e7a", "16 GT/s"),
// decimal and hex for numbers the catalogue does not know.
std::string valueText(const Json& value, const Attribute* attribute);
// The identity of a device in a line: model, serial number, firmware version, as far as known.
std::string deviceSummary(const Json& attributes, const Catalogue& catalogue);

// "0.420 ms"
std::string formatDuration(double seconds);
// JSON of a device: identifier, location, bus, device, function.
Json deviceJson(uint16_t identifier);

}  // namespace kestrelctl
