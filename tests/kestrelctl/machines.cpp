#include "machines.h"

#include <nlohmann/json.hpp>

namespace kestrelctl_test {
namespace {

using nlohmann::json;

json rootAndPort(unsigned secondaryBus) {
  return json::array({
      {{"kind", "rootBridge"}, {"instanceId", "ACPI\\PNP0A08\\0"}, {"bus", 0}},
      {{"kind", "pciBridge"}, {"parent", 0}, {"device", 0x1C}, {"function", 0}, {"secondaryBus", secondaryBus}},
  });
}

}  // namespace

std::string emptyMachine() { return json{{"nodes", rootAndPort(5)}}.dump(2); }

std::string oneDeviceMachine(const std::string& serialNumber, const std::string& model) {
  json nodes = rootAndPort(5);
  nodes.push_back({{"kind", "kestrel"}, {"parent", 1}, {"device", 0}, {"function", 0},
                   {"serialNumber", serialNumber}, {"model", model}});
  return json{{"nodes", nodes}}.dump(2);
}

std::string brokenMachine() {
  json nodes = rootAndPort(5);
  nodes.push_back({{"kind", "kestrel"}, {"parent", 1}, {"device", 0}, {"function", 0}});
  nodes.push_back({{"kind", "kestrel"}, {"parent", 1}, {"device", 1}, {"function", 0},
                   {"values", json::array({{{"store", "BusProperties"}, {"name", "pciFunctionNumber"}, {"remove", true}}})}});
  return json{{"nodes", nodes}}.dump(2);
}

}  // namespace kestrelctl_test
