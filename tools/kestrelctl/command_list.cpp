#include <set>

#include "commands.h"
#include "kestrel.h"
#include "session.h"

namespace kestrelctl {

Json runList(const Catalogue& catalogue, bool& failed) {
  failed = false;
  Session session;
  Json devices = Json::array();
  std::set<std::string> answered;
  for (uint16_t identifier : session.devices()) {
    Json device = deviceJson(identifier);
    Json attributes = Json::object();
    DeviceAddress address;
    address.identifier = identifier;
    try {
      OpenDevice open(session, address);
      // Only what the device answers is shown: an attribute that this device or driver version
      // does not know is no failure of the listing.
      for (const Attribute& attribute : catalogue.attributes()) {
        if (!attribute.readable()) continue;
        if (attribute.type == ValueType::u32) {
          uint32_t value = 0;
          if (open.tryReadU32(attribute.id, value) == KESTREL_OK) attributes[attribute.name] = value;
        } else {
          std::string value;
          if (open.tryReadText(attribute.id, value) == KESTREL_OK) attributes[attribute.name] = value;
        }
      }
    } catch (const ApiError& error) {
      printApiError(error, false);
      device["error"] = {{"operation", error.operation()},
                         {"status", error.status()},
                         {"name", statusName(error.status())},
                         {"meaning", statusMeaning(error.status())}};
      failed = true;
    }
    for (const auto& item : attributes.items()) answered.insert(item.key());
    device["attributes"] = std::move(attributes);
    devices.push_back(std::move(device));
  }
  Json columns = Json::array();
  for (const Attribute& attribute : catalogue.attributes()) {
    if (answered.count(attribute.name)) columns.push_back(attribute.name);
  }
  return Json{{"command", "list"}, {"catalogue", catalogue.origin()}, {"columns", columns}, {"devices", devices}};
}

}  // namespace kestrelctl
