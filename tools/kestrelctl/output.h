// Everything kestrelctl prints: results as text for people or as JSON for scripts (the same
// facts), and the error and usage lines.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "arguments.h"
#include "errors.h"

namespace kestrelctl {

using Json = nlohmann::ordered_json;

// Prints a command's result to standard output.
void printResult(const Invocation& invocation, const Json& result);

// One line on standard error (and, with --json, an "error" object on standard output).
void printApiError(const ApiError& error, bool json);
void printUsageError(const std::string& message, const std::string& usage, bool json);

// "0.42 ms"
std::string formatDuration(double seconds);
// JSON of a device: identifier and location.
Json deviceJson(uint16_t identifier);

}  // namespace kestrelctl
