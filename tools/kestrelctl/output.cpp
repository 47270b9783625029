#include "output.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace kestrelctl {
namespace {

std::string valueText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", value.get<uint32_t>());
  return std::to_string(value.get<uint32_t>()) + " (" + hex + ")";
}

std::string quoted(const Json& value) {
  return value.is_string() ? "\"" + value.get<std::string>() + "\"" : valueText(value);
}

// Table cells: numbers in decimal, texts as they are, an empty text as "" (a dash is a value
// the device did not answer).
std::string cellText(const Json& value) {
  if (!value.is_string()) return std::to_string(value.get<uint32_t>());
  return value.get<std::string>().empty() ? "\"\"" : value.get<std::string>();
}

std::string deviceLabel(const Json& device) {
  return device["identifier"].get<std::string>() + " (" + device["location"].get<std::string>() + ")";
}

void printList(const Json& result) {
  const Json& devices = result["devices"];
  if (devices.empty()) {
    std::cout << "no devices found\n";
    return;
  }
  // Columns: identifier, location, then every attribute that some device answered, in
  // catalogue order.
  std::vector<std::string> header{"DEVICE", "LOCATION"};
  for (const auto& name : result["columns"]) header.push_back(name.get<std::string>());
  std::vector<std::vector<std::string>> rows;
  for (const auto& device : devices) {
    std::vector<std::string> row{device["identifier"].get<std::string>(), device["location"].get<std::string>()};
    for (std::size_t c = 2; c < header.size(); ++c) {
      auto it = device["attributes"].find(header[c]);
      row.push_back(it == device["attributes"].end() ? "-" : cellText(*it));
    }
    if (device.contains("error")) row.push_back("(" + device["error"]["name"].get<std::string>() + ")");
    rows.push_back(std::move(row));
  }
  std::size_t columns = header.size();
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::vector<std::size_t> width(columns, 0);
  auto measure = [&](const std::vector<std::string>& row) {
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  auto printRow = [&](const std::vector<std::string>& row) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
    }
    std::cout << line << '\n';
  };
  printRow(header);
  for (const auto& row : rows) printRow(row);
}

}  // namespace

std::string formatDuration(double seconds) {
  char text[32];
  if (seconds < 1.0) {
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%.3f s", seconds);
  }
  return text;
}

Json deviceJson(uint16_t identifier) {
  return Json{{"identifier", formatIdentifier(identifier)},
              {"location", formatLocation(identifier)},
              {"bus", identifier >> 8},
              {"device", (identifier >> 3) & 0x1f},
              {"function", identifier & 7}};
}

void printResult(const Invocation& invocation, const Json& result) {
  if (invocation.json) {
    std::cout << result.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    return;
  }
  switch (invocation.command) {
    case Command::list:
      printList(result);
      break;
    case Command::get:
      std::cout << deviceLabel(result["device"]) << " " << result["attribute"]["name"].get<std::string>() << ": "
                << valueText(result["value"]) << '\n';
      break;
    case Command::set:
      std::cout << deviceLabel(result["device"]) << " " << result["attribute"]["name"].get<std::string>()
                << " set to " << quoted(result["value"]);
      if (result.contains("readBack")) std::cout << ", reads back " << quoted(result["readBack"]);
      std::cout << '\n';
      break;
    case Command::firmwareLoad:
      std::cout << deviceLabel(result["device"]) << ": firmware image '" << result["file"].get<std::string>()
                << "' loaded, " << result["bytesSent"].get<uint64_t>() << " bytes sent in "
                << formatDuration(result["seconds"].get<double>()) << " (values " << result["values"][0].get<uint32_t>()
                << " " << result["values"][1].get<uint32_t>() << ")\n";
      if (result.contains("applied")) {
        std::cout << deviceLabel(result["device"]) << ": firmware applied (value "
                  << result["applied"]["value"].get<uint32_t>() << ") in "
                  << formatDuration(result["applied"]["seconds"].get<double>()) << '\n';
      }
      break;
    case Command::firmwareApply:
      std::cout << deviceLabel(result["device"]) << ": firmware applied (value " << result["value"].get<uint32_t>()
                << ") in " << formatDuration(result["seconds"].get<double>()) << '\n';
      break;
  }
}

void printApiError(const ApiError& error, bool json) {
  std::cerr << "kestrelctl: " << describe(error) << '\n';
  if (json) {
    Json object{{"error",
                 {{"operation", error.operation()},
                  {"status", error.status()},
                  {"name", statusName(error.status())},
                  {"meaning", statusMeaning(error.status())},
                  {"hint", statusHint(error.status())}}}};
    std::cout << object.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  }
}

void printUsageError(const std::string& message, const std::string& usage, bool json) {
  std::cerr << "kestrelctl: " << message << '\n' << usage << '\n';
  if (json) {
    Json object{{"error", {{"usage", message}}}};
    std::cout << object.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
  }
}

}  // namespace kestrelctl
