/*
 * Reads or writes one attribute of one device and returns the outcome as JSON. Both commands begin
 * with resolve, which settles name, id and type from the command line and the catalogue, so an
 * unusable attribute ends in a UsageError before a session is opened. The settled type then
 * chooses between the number and the text calls of OpenDevice. runSet also parses its value before
 * opening anything, and afterwards reads the attribute back.
 */
#include <cctype>

#include "address.h"
#include "catalogue.h"
#include "commands.h"
#include "kestrel.h"
#include "session.h"

namespace kestrelctl {
namespace {

// What a command acts on once resolved. The name falls back to the id in decimal when the
// catalogue has no entry. The entry is borrowed from the catalogue, which must outlive it.
struct Target {
  std::string name;
  uint32_t id = 0;
  ValueType type = ValueType::u32;
  const Attribute* entry = nullptr;  // null: not in the catalogue
};

// ATTRIBUTE as a number or a catalogue name; the type from --u32/--text, else the catalogue.
Target resolve(const Invocation& invocation, const Catalogue& catalogue) {
  Target target;
  // A number is tried first, so ids that the catalogue does not list can still be used, and an
  // argument that parses as a number is never looked up as a name.
  if (auto id = parseU32(invocation.attribute)) {
    target.id = *id;
    target.entry = catalogue.byId(*id);
  } else {
    target.entry = catalogue.byName(invocation.attribute);
    // Something that starts with a digit but matches no name was probably meant as a number, so
    // the message explains the number instead of listing names. The cast is needed because isdigit
    // is undefined for negative char values.
    bool digits = !invocation.attribute.empty() && isdigit(static_cast<unsigned char>(invocation.attribute[0]));
    if (!target.entry && digits) throw UsageError("attribute " + numberProblem(invocation.attribute, UINT32_MAX));
    if (!target.entry) {
      std::string names;
      for (const auto& attribute : catalogue.attributes()) names += (names.empty() ? "" : ", ") + attribute.name;
      throw UsageError("unknown attribute '" + invocation.attribute + "': neither a number nor a name in catalogue " +
                       catalogue.origin() + (names.empty() ? "" : " (" + names + ")"));
    }
    target.id = target.entry->id;
  }
  target.name = target.entry ? target.entry->name : std::to_string(target.id);
  // Without a type flag the catalogue is the only source of the type, so an id it does not list
  // cannot go on.
  if (invocation.type == TypeChoice::catalogue) {
    if (!target.entry) {
      throw UsageError("attribute " + invocation.attribute + " is not in catalogue " + catalogue.origin() +
                       ": give its type with --u32 or --text");
    }
    target.type = target.entry->type;
    return target;
  }
  // With a flag the type no longer depends on the catalogue, so an unlisted id is accepted here
  // and skips the check below.
  target.type = invocation.type == TypeChoice::u32 ? ValueType::u32 : ValueType::text;
  // A flag that contradicts the catalogue is most likely a slip; --raw says it is meant.
  if (target.entry && target.entry->type != target.type && !invocation.raw) {
    throw UsageError(target.name + " is " + (target.entry->type == ValueType::u32 ? "a number (u32)" : "a text") +
                     " in catalogue " + catalogue.origin() + ", not " +
                     (target.type == ValueType::u32 ? "a number" : "a text") + ": leave out --" +
                     typeName(target.type) + ", or add --raw to send the request as " + typeName(target.type) +
                     " all the same");
  }
  return target;
}

// The type reported is the one used for the request, which under --raw may differ from the
// catalogue's.
Json attributeJson(const Target& target) {
  return Json{{"name", target.name}, {"id", target.id}, {"type", typeName(target.type)}};
}

}  // namespace

Json runGet(const Invocation& invocation, const Catalogue& catalogue) {
  Target target = resolve(invocation, catalogue);
  Session session;
  OpenDevice device(session, invocation.device);
  Json value;
  // Both branches leave their status here, so that one check below covers numbers and texts alike.
  int32_t status;
  if (target.type == ValueType::u32) {
    uint32_t number = 0;
    status = device.tryReadU32(target.id, number);
    value = number;
  } else {
    std::string text;
    status = device.tryReadText(target.id, text);
    value = text;
  }
  if (status != KESTREL_OK) throw ApiError("get " + device.label() + " " + target.name, status);
  return Json{{"command", "get"},
              {"device", deviceJson(device.identifier())},
              {"attribute", attributeJson(target)},
              {"value", value}};
}

Json runSet(const Invocation& invocation, const Catalogue& catalogue) {
  Target target = resolve(invocation, catalogue);
  Json value;
  uint32_t number = 0;
  // The number is parsed before the session opens, so a bad value is reported without touching the
  // device.
  if (target.type == ValueType::u32) {
    auto parsed = parseU32(invocation.value);
    if (!parsed) {
      throw UsageError(numberProblem(invocation.value, UINT32_MAX) + "; " + target.name + " is a number");
    }
    number = *parsed;
    value = number;
  } else {
    value = invocation.value;
  }
  Session session;
  OpenDevice device(session, invocation.device);
  std::string operation = "set " + device.label() + " " + target.name;
  if (target.type == ValueType::u32) {
    device.writeU32(target.id, number, operation);
  } else {
    // The library sends no empty text; an empty value goes as one NUL, the empty C string.
    device.writeText(target.id, invocation.value.empty() ? std::string(1, '\0') : invocation.value, operation);
  }
  Json result{{"command", "set"},
              {"device", deviceJson(device.identifier())},
              {"attribute", attributeJson(target)},
              {"value", value}};
  // What the device holds now, in the same session (a driver may store less than it was given).
  if (!target.entry || target.entry->readable()) {
    // A read-back that fails only leaves "readBack" out; it does not make the command fail. An
    // attribute without a catalogue entry is tried as well, since nothing says it cannot be read.
    if (target.type == ValueType::u32) {
      uint32_t now = 0;
      if (device.tryReadU32(target.id, now) == KESTREL_OK) result["readBack"] = now;
    } else {
      std::string now;
      if (device.tryReadText(target.id, now) == KESTREL_OK) result["readBack"] = now;
    }
  }
  return result;
}

}  // namespace kestrelctl
