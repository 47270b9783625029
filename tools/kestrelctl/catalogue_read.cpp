/*
 * Turns the parsed "firmware" JSON into FirmwareRules, checking members as they are read, so that
 * a wrong one stops with a UsageError that says where it sits. Fields wraps one object together
 * with its place as text, and the nested readers extend that text on the way down ("..., load,
 * value1, field 2"). readFirmwareRules walks the object, hands the two load values to
 * readLoadValue and reads the apply choices itself. Optional members that are absent leave a
 * default or an empty optional.
 */
#include "catalogue_read.h"

#include "address.h"
#include "errors.h"

namespace kestrelctl {
namespace {

// "from" decides which further members are read; members that belong to another source are ignored
// without a message.
LoadValueRule readLoadValue(const Json& entry, const std::string& where) {
  Fields fields(entry, where);
  LoadValueRule rule;
  rule.name = fields.text("name", true);
  if (rule.name.empty()) throw UsageError(where + ": \"name\" is empty");
  rule.meaning = fields.text("meaning", false);
  std::string from = fields.text("from", true);
  if (from == "version") {
    rule.from = LoadValueRule::Source::version;
    const Json* list = fields.find("fields");
    if (!list || !list->is_array() || list->empty()) {
      throw UsageError(where + ": \"fields\" must be a non-empty array of {\"name\", \"shift\", \"bits\"}");
    }
    // Collects the bits taken so far, so that two fields can never write to the same bit of the
    // value.
    uint64_t used = 0;
    for (std::size_t i = 0; i < list->size(); ++i) {
      std::string at = where + ", field " + std::to_string(i + 1);
      Fields part((*list)[i], at);
      LoadValueRule::Field field;
      field.name = part.text("name", true);
      // A required number is either returned or reported by a throw, so the optional can be
      // dereferenced unchecked.
      field.shift = *part.u32("shift", true);
      field.bits = *part.u32("bits", true);
      // shift is compared alone first: shift + bits could wrap around past 2^32.
      if (field.bits < 1 || field.bits > 32 || field.shift > 32 - field.bits) {
        throw UsageError(at + ": \"shift\" and \"bits\" must keep the field within 32 bits");
      }
      // The one is 64 bits wide because bits may be 32, and shifting a 32-bit value by its full
      // width is undefined. With shift 16 and bits 8 the mask is 0xff0000; a later field with
      // shift 20 and bits 4 gives 0xf00000, which meets it and is refused.
      uint64_t mask = ((uint64_t{1} << field.bits) - 1) << field.shift;
      if (used & mask) throw UsageError(at + ": overlaps an earlier field");
      used |= mask;
      rule.fields.push_back(field);
    }
    rule.zeroRefused = fields.flag("zeroRefused").value_or(false);
  } else if (from == "image") {
    rule.from = LoadValueRule::Source::image;
    rule.rule = fields.text("rule", true);
    if (rule.rule != "byte-sum") {
      throw UsageError(where + ": \"rule\" \"" + rule.rule + "\" is not one kestrelctl knows (byte-sum)");
    }
    rule.bits = fields.u32("bits", false).value_or(32);
    if (rule.bits < 1 || rule.bits > 32) throw UsageError(where + ": \"bits\" must be from 1 to 32");
    // Stays empty when absent, which is not the same as a skip value of 0.
    rule.skip = fields.u32("skip", false);
  } else if (from == "constant") {
    rule.from = LoadValueRule::Source::constant;
    rule.constant = *fields.u32("value", true);
  } else {
    throw UsageError(where + ": \"from\" must be \"version\", \"image\" or \"constant\", not \"" + from + "\"");
  }
  return rule;
}

}  // namespace

// The object is held by reference and must outlive this reader; the place text is its own copy.
// Checking the type here lets the getters look up members without testing it again.
Fields::Fields(const Json& object, std::string where) : object_(object), where_(std::move(where)) {
  if (!object_.is_object()) throw UsageError(where_ + ": expected an object");
}

// The result points into the wrapped object. A member that is present but null is still found, so
// the typed getters refuse it instead of treating it as absent.
const Json* Fields::find(const char* key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

std::string Fields::text(const char* key, bool required) const {
  const Json* value = find(key);
  if (!value) {
    if (required) throw UsageError(where_ + ": \"" + key + "\" is missing");
    return {};
  }
  if (!value->is_string()) throw UsageError(where_ + ": \"" + key + "\" must be a string");
  return value->get<std::string>();
}

// Negative and fractional JSON numbers are not unsigned, so they fall through to the final throw,
// as does a text that parseNumber rejects. A value above max is refused, not cut down: through
// u32, the number 4294967296 is an error and does not become 0.
std::optional<uint64_t> Fields::u64(const char* key, bool required, uint64_t max) const {
  const Json* value = find(key);
  if (!value) {
    if (required) throw UsageError(where_ + ": \"" + key + "\" is missing");
    return std::nullopt;
  }
  if (value->is_number_unsigned() && value->get<uint64_t>() <= max) return value->get<uint64_t>();
  if (value->is_string()) {
    if (auto number = parseNumber(value->get<std::string>(), max)) return *number;
  }
  throw UsageError(where_ + ": \"" + key + "\" must be a number from 0 to " + std::to_string(max));
}

std::optional<uint32_t> Fields::u32(const char* key, bool required) const {
  auto value = u64(key, required, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<bool> Fields::flag(const char* key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) throw UsageError(where_ + ": \"" + key + "\" must be true or false");
  return value->get<bool>();
}

FirmwareRules readFirmwareRules(const Json& firmware, const std::string& where) {
  Fields fields(firmware, where);
  FirmwareRules rules;
  rules.maxImageSize = fields.u64("maxImageSize", false);
  if (const Json* load = fields.find("load")) {
    Fields values(*load, where + ", load");
    const Json* value1 = values.find("value1");
    const Json* value2 = values.find("value2");
    if (!value1 || !value2) throw UsageError(where + ", load: both \"value1\" and \"value2\" are needed");
    rules.value1 = readLoadValue(*value1, where + ", load, value1");
    rules.value2 = readLoadValue(*value2, where + ", load, value2");
    // Set only after both values have been read without a throw, so true means that value1 and
    // value2 are complete.
    rules.describesLoad = true;
  }
  // "default" and "values" are independent: either may be given without the other.
  if (const Json* apply = fields.find("apply")) {
    Fields choices(*apply, where + ", apply");
    rules.applyDefault = choices.u32("default", false);
    if (const Json* list = choices.find("values")) {
      if (!list->is_array()) throw UsageError(where + ", apply: \"values\" must be an array");
      for (std::size_t i = 0; i < list->size(); ++i) {
        Fields entry((*list)[i], where + ", apply, value " + std::to_string(i + 1));
        ApplyChoice choice;
        choice.value = *entry.u32("value", true);
        choice.name = entry.text("name", false);
        choice.meaning = entry.text("meaning", false);
        rules.applyChoices.push_back(std::move(choice));
      }
    }
  }
  return rules;
}

}  // namespace kestrelctl
