/*
 * Builds the JSON text of small simulated machines. Each public function makes an array of kestrel
 * objects and hands it to behindRootPort, which puts the array under one fixed bridge layout and
 * serializes the whole. The functions return the description itself, not a path, so a test stores
 * it with writeFile before a program can be run on it.
 */
#include "machines.h"

#include <nlohmann/json.hpp>

namespace kestrelctl_test {
namespace {

using nlohmann::json;

// A root bridge with root port 1c.0, whose secondary bus 5 holds the given kestrel devices.
std::string behindRootPort(const json& kestrels) {
  // The port's secondary bus is what gives its children their addresses: device 0, function 0
  // below it is 05:00.0.
  json port{{"type", "pciBridge"}, {"device", 0x1C}, {"function", 0}, {"secondaryBus", 5}, {"children", kestrels}};
  json root{{"type", "rootBridge"}, {"instanceId", "ACPI\\PNP0A08\\0"}, {"bus", 0}, {"children", json::array({port})}};
  return json{{"description", "written by the kestrelctl tests"}, {"devices", json::array({root})}}.dump(2);
}

}  // namespace

// An explicit empty array keeps "children" a list; a default json value would be written as null.
std::string emptyMachine() { return behindRootPort(json::array()); }

std::string oneDeviceMachine(const std::string& serialNumber, const std::string& model) {
  return behindRootPort(json::array({{{"type", "kestrel"},
                                      {"device", 0},
                                      {"function", 0},
                                      {"serialNumber", serialNumber},
                                      {"model", model}}}));
}

std::string slowDeviceMachine(unsigned requestLatencyUs, unsigned firmwareLoadRate) {
  return behindRootPort(json::array({{{"type", "kestrel"},
                                      {"device", 0},
                                      {"function", 0},
                                      {"serialNumber", "KST-0001"},
                                      {"model", "Bench adapter"},
                                      {"requestLatencyUs", requestLatencyUs},
                                      {"firmwareLoadRate", firmwareLoadRate}}}));
}

std::string devicesMachine(const std::vector<std::pair<std::string, std::string>>& modelsAndSerials) {
  json kestrels = json::array();
  for (std::size_t i = 0; i < modelsAndSerials.size(); ++i) {
    // The index becomes the function number, so the third pair is 05:00.2. PCI has functions 0 to
    // 7, so at most eight pairs get a valid address.
    kestrels.push_back({{"type", "kestrel"},
                        {"device", 0},
                        {"function", i},
                        {"model", modelsAndSerials[i].first},
                        {"serialNumber", modelsAndSerials[i].second}});
  }
  return behindRootPort(kestrels);
}

std::string brokenMachine() {
  // The nullptr becomes a JSON null in the second device's registry entry, which takes the
  // property away there. The first device has no such entry.
  return behindRootPort(json::array({
      {{"type", "kestrel"}, {"device", 0}, {"function", 0}},
      {{"type", "kestrel"}, {"device", 1}, {"function", 0}, {"registry", {{"BusProperties", {{"pciFunctionNumber", nullptr}}}}}},
  }));
}

}  // namespace kestrelctl_test
