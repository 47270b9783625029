#include <map>
#include <set>

#include "commands.h"
#include "driver_check.h"
#include "device_read.h"
#include "kestrel.h"
#include "session.h"
#include "slot_paths.h"

namespace kestrelctl {
namespace {

// "slotPath" is present even when no path is known, as null, so readers of the JSON need not test
// for the key.
Json withSlotPath(uint16_t identifier, const std::map<uint16_t, std::string>& slots) {
  Json device = deviceJson(identifier);
  auto slot = slots.find(identifier);
  device["slotPath"] = slot == slots.end() ? Json(nullptr) : Json(slot->second);
  return device;
}

// -d: the device's vendor and device IDs as the catalogue's roles name them.
bool idsMatch(const IdFilter& filter, const Json& attributes, const Catalogue& catalogue) {
  // An ID that was not asked for matches anything, so a filter with only a vendor ignores the
  // device ID. One that was asked for fails to match when the value is absent or is not an
  // unsigned number.
  auto matches = [&](const std::optional<uint32_t>& wanted, const std::string& role) {
    if (!wanted) return true;
    const Attribute* attribute = catalogue.byRole(role);
    if (!attribute) return false;
    auto value = attributes.find(attribute->name);
    return value != attributes.end() && value->is_number_unsigned() && value->get<uint32_t>() == *wanted;
  };
  return matches(filter.vendor, catalogue.roles().vendorId) && matches(filter.device, catalogue.roles().deviceId);
}

}  // namespace

Json runList(const Invocation& invocation, const Catalogue& catalogue, bool& failed) {
  failed = false;
  if (invocation.idFilter) {
    bool vendor = !invocation.idFilter->vendor || catalogue.byRole(catalogue.roles().vendorId);
    bool device = !invocation.idFilter->device || catalogue.byRole(catalogue.roles().deviceId);
    if (!vendor || !device) {
      throw UsageError("-d needs the vendor and device ID attributes, and catalogue " + catalogue.origin() +
                       " names none (its roles vendorId and deviceId)");
    }
  }
  Session session;
  std::vector<uint16_t> identifiers = session.devices();
  std::map<uint16_t, std::string> slots = readSlotPaths();
  Json devices = Json::array();
  std::set<std::string> answered;
  for (uint16_t identifier : identifiers) {
    if (invocation.slotFilter && !invocation.slotFilter->matches(identifier)) continue;
    Json device = withSlotPath(identifier, slots);
    Json attributes = Json::object();
    DeviceAddress address;
    address.identifier = identifier;
    try {
      OpenDevice open(session, address);
      attributes = readAttributes(open, catalogue);
    } catch (const ApiError& error) {
      if (invocation.idFilter) continue;  // nothing known to match
      printApiError(error, false, &catalogue);
      device["error"] = apiErrorJson(error, &catalogue);
      failed = true;
    }
    if (invocation.idFilter && !idsMatch(*invocation.idFilter, attributes, catalogue)) continue;
    for (const auto& item : attributes.items()) answered.insert(item.key());
    device["attributes"] = std::move(attributes);
    devices.push_back(std::move(device));
  }
  Json columns = Json::array();
  for (const Attribute& attribute : catalogue.attributes()) {
    if (answered.count(attribute.name)) columns.push_back(attribute.name);
  }
  Json result{{"command", "list"}, {"catalogue", catalogue.origin()}, {"columns", columns}, {"devices", devices}};
  if (identifiers.empty()) {
    // Nothing at all: say whether the driver's interface class is known to this machine.
    InterfaceRegistration registration = readInterfaceRegistration();
    result["driver"] = Json{{"interfaceClass", registration.interfaceClass},
                            {"registeredInterfaces", registration.registered < 0 ? Json() : Json(registration.registered)}};
  }
  return result;
}

Json runShow(const Invocation& invocation, const Catalogue& catalogue) {
  Session session;
  OpenDevice open(session, invocation.device);
  Json device = withSlotPath(open.identifier(), readSlotPaths());
  device["attributes"] = readAttributes(open, catalogue);
  return Json{{"command", "show"}, {"catalogue", catalogue.origin()}, {"device", std::move(device)}};
}

}  // namespace kestrelctl
