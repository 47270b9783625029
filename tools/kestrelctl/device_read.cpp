/*
 * Both readers fill a JSON object through readInto, one with the whole catalogue's readable
 * attributes and one with those of three roles, reading each as a number or as text by its
 * catalogue type.
 */
#include "device_read.h"

#include "kestrel.h"

namespace kestrelctl {
namespace {

void readInto(const OpenDevice& device, const Attribute& attribute, Json& into) {
  if (attribute.type == ValueType::u32) {
    uint32_t value = 0;
    // Any status but KESTREL_OK leaves the name out of the object, so a missing key means "not
    // answered"; a 0 that was read is kept.
    if (device.tryReadU32(attribute.id, value) == KESTREL_OK) into[attribute.name] = value;
  } else {
    std::string value;
    if (device.tryReadText(attribute.id, value) == KESTREL_OK) into[attribute.name] = value;
  }
}

}  // namespace

Json readAttributes(const OpenDevice& device, const Catalogue& catalogue) {
  Json attributes = Json::object();
  for (const Attribute& attribute : catalogue.attributes()) {
    if (attribute.readable()) readInto(device, attribute, attributes);
  }
  return attributes;
}

Json readRoleAttributes(const OpenDevice& device, const Catalogue& catalogue) {
  Json attributes = Json::object();
  const Roles& roles = catalogue.roles();
  for (const std::string* role : {&roles.model, &roles.serialNumber, &roles.firmwareVersion}) {
    if (const Attribute* attribute = catalogue.byRole(*role)) readInto(device, *attribute, attributes);
  }
  return attributes;
}

}  // namespace kestrelctl
