#include "catalogue.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "address.h"
#include "catalogue_read.h"
#include "errors.h"

namespace kestrelctl {
namespace {

// Takes a copy to change in place. The lambda's unsigned char parameter keeps tolower away from
// negative values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return text;
}

// Reads one entry of the attribute array; where goes in front of error messages. Uniqueness is not
// checked here, because that takes the attributes read before.
Attribute readAttribute(const Json& entry, const std::string& where) {
  Fields fields(entry, where);
  Attribute attribute;
  attribute.name = fields.text("name", true);
  if (attribute.name.empty()) throw UsageError(where + ": \"name\" is empty");
  // A user may name an attribute by number or by name, so a name such as "7" or "0x10" would be
  // ambiguous.
  if (parseNumber(attribute.name, UINT64_MAX)) throw UsageError(where + ": \"name\" must not be a number");
  attribute.id = fields.u32("id", true).value_or(0);
  std::string type = fields.text("type", true);
  if (type == "u32") {
    attribute.type = ValueType::u32;
  } else if (type == "text") {
    attribute.type = ValueType::text;
  } else {
    throw UsageError(where + ": \"type\" must be \"text\" or \"u32\", not \"" + type + "\"");
  }
  attribute.access = fields.text("access", false);
  attribute.description = fields.text("description", false);
  attribute.unit = fields.text("unit", false);
  std::string display = fields.text("display", false);
  if (display == "hex") {
    attribute.display = Display::hex;
  } else if (!display.empty() && display != "decimal") {
    // A missing display or "decimal" leaves the default of Attribute in place.
    throw UsageError(where + ": \"display\" must be \"decimal\" or \"hex\", not \"" + display + "\"");
  }
  // Can only be checked once type, unit and display have been read.
  if (attribute.type == ValueType::text && (attribute.display == Display::hex || !attribute.unit.empty())) {
    throw UsageError(where + ": \"display\" and \"unit\" are for numbers, and " + attribute.name + " is a text");
  }
  return attribute;
}

DriverStatus readStatus(const Json& entry, const std::string& where) {
  Fields fields(entry, where);
  DriverStatus status;
  // Driver codes may be negative, so the code is range-checked here as a signed number. -1 passes,
  // 2147483648 is out of range, and 3.0 is refused because JSON holds it as a floating-point
  // number.
  auto code = entry.find("code");
  // A number above INT64_MAX is held unsigned, and read as int64_t it would come out negative.
  bool inRange = code != entry.end() && (code->is_number_unsigned() ? code->get<uint64_t>() <= INT32_MAX
                                         : code->is_number_integer() && code->get<int64_t>() >= INT32_MIN &&
                                               code->get<int64_t>() <= INT32_MAX);
  if (!inRange) {
    throw UsageError(where + ": \"code\" must be a whole number from -2147483648 to 2147483647");
  }
  // Only reached when code was found and is in range, which the iterator and the conversion to
  // int32_t both depend on.
  status.code = code->get<int32_t>();
  status.name = fields.text("name", true);
  if (status.name.empty()) throw UsageError(where + ": \"name\" is empty");
  status.meaning = fields.text("meaning", true);
  // The JSON key for the hint is "try".
  status.hint = fields.text("try", false);
  return status;
}

// Fills roles with the names of attributes, so the attributes must have been read before. A role
// that the object does not mention keeps its value.
void readRoles(const Json& object, const std::string& where, const std::vector<Attribute>& attributes, Roles& roles) {
  if (!object.is_object()) throw UsageError(where + ": expected an object");
  // Pairs each JSON key with the member of Roles it fills. A new role needs a line in this table,
  // or its key is refused as unknown.
  struct Role {
    const char* key;
    std::string Roles::*member;
  } known[] = {
      {"serialNumber", &Roles::serialNumber},
      {"model", &Roles::model},
      {"firmwareVersion", &Roles::firmwareVersion},
      {"pendingFirmwareVersion", &Roles::pendingFirmwareVersion},
      {"stagedFirmwareSize", &Roles::stagedFirmwareSize},
      {"vendorId", &Roles::vendorId},
      {"deviceId", &Roles::deviceId},
  };
  for (const auto& item : object.items()) {
    auto role = std::find_if(std::begin(known), std::end(known), [&](const Role& r) { return item.key() == r.key; });
    if (role == std::end(known)) throw UsageError(where + ": unknown role \"" + item.key() + "\"");
    if (!item.value().is_string()) throw UsageError(where + ": \"" + item.key() + "\" must be an attribute name");
    std::string name = item.value().get<std::string>();
    auto named = std::find_if(attributes.begin(), attributes.end(),
                              [&](const Attribute& a) { return lower(a.name) == lower(name); });
    if (named == attributes.end()) {
      throw UsageError(where + ": \"" + item.key() + "\" names \"" + name + "\", which is not an attribute");
    }
    // Stores the attribute's own spelling: a role given as "MODEL" for an attribute named "Model"
    // is kept as "Model".
    roles.*(role->member) = named->name;
  }
}

}  // namespace

// An attribute without an access text counts as both readable and writable. "read-only" is found
// by the substring and "rw" by the short form; any other text gives false.
bool Attribute::readable() const {
  std::string a = lower(access);
  return a.empty() || a.find("read") != std::string::npos || a == "r" || a == "ro" || a == "rw";
}

// Mirrors readable(): "read-only" contains no "write" and so gives false, while "read/write" gives
// true in both.
bool Attribute::writable() const {
  std::string a = lower(access);
  return a.empty() || a.find("write") != std::string::npos || a == "w" || a == "wo" || a == "rw";
}

const char* typeName(ValueType type) { return type == ValueType::text ? "text" : "u32"; }

Catalogue Catalogue::parse(const std::string& text, const std::string& origin) {
  const std::string at = "catalogue " + origin;
  // The reader takes a UTF-8 byte-order mark (as Windows editors write one) and refuses arrays
  // and objects nested deeper than kMaxCatalogueDepth, as the Python package does.
  int depth = 0;
  bool tooDeep = false;
  auto limitDepth = [&](int, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      if (++depth > kMaxCatalogueDepth) tooDeep = true;
    } else if (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end) {
      --depth;
    }
    return !tooDeep;  // what lies past the limit is not kept
  };
  Json document = Json::parse(text, limitDepth, false);
  if (tooDeep) throw UsageError(at + ": nested deeper than " + std::to_string(kMaxCatalogueDepth) + " levels");
  if (document.is_discarded()) throw UsageError(at + ": not valid JSON");
  Catalogue catalogue;
  catalogue.origin_ = origin;
  const Json* attributes = &document;
  if (document.is_object()) {
    Fields top(document, at);
    if (auto format = top.u32("format", false); format && *format != 1) {
      throw UsageError(at + ": format " + std::to_string(*format) + " is newer than this kestrelctl reads (1)");
    }
    auto it = document.find("attributes");
    if (it == document.end()) throw UsageError(at + ": \"attributes\" is missing");
    attributes = &*it;
  } else if (!document.is_array()) {
    throw UsageError(at + ": expected an object with \"attributes\" (or an array of attributes)");
  }
  if (!attributes->is_array()) throw UsageError(at + ": \"attributes\" must be an array");
  for (std::size_t i = 0; i < attributes->size(); ++i) {
    std::string where = at + ", attribute " + std::to_string(i + 1);
    Attribute attribute = readAttribute((*attributes)[i], where);
    if (catalogue.byName(attribute.name)) throw UsageError(where + ": name \"" + attribute.name + "\" used twice");
    if (catalogue.byId(attribute.id)) throw UsageError(where + ": id " + std::to_string(attribute.id) + " used twice");
    catalogue.attributes_.push_back(std::move(attribute));
  }
  if (!document.is_object()) return catalogue;

  if (auto roles = document.find("roles"); roles != document.end()) {
    readRoles(*roles, at + ", roles", catalogue.attributes_, catalogue.roles_);
  }
  if (auto firmware = document.find("firmware"); firmware != document.end()) {
    catalogue.firmware_ = readFirmwareRules(*firmware, at + ", firmware");
  }
  if (auto statuses = document.find("statuses"); statuses != document.end()) {
    if (!statuses->is_array()) throw UsageError(at + ": \"statuses\" must be an array");
    for (std::size_t i = 0; i < statuses->size(); ++i) {
      std::string where = at + ", status " + std::to_string(i + 1);
      DriverStatus status = readStatus((*statuses)[i], where);
      if (catalogue.status(status.code)) throw UsageError(where + ": code " + std::to_string(status.code) + " used twice");
      catalogue.statuses_.push_back(std::move(status));
    }
  }
  return catalogue;
}

Catalogue Catalogue::load(const std::string& path) {
  // Binary mode hands the bytes to the parser as they are, without line-end conversion.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read catalogue '" + path + "': " + std::strerror(errno));
  std::ostringstream text;
  // An empty file leaves the text empty, and parse() then rejects it as invalid JSON.
  text << in.rdbuf();
  if (in.bad()) throw UsageError("cannot read catalogue '" + path + "': " + std::strerror(errno));
  return parse(text.str(), path);
}

// Ignores case. parse() refuses names that differ only in case, so at most one attribute can
// match.
const Attribute* Catalogue::byName(const std::string& name) const {
  const std::string wanted = lower(name);
  for (const auto& attribute : attributes_) {
    if (lower(attribute.name) == wanted) return &attribute;
  }
  return nullptr;
}

const Attribute* Catalogue::byId(uint32_t id) const {
  for (const auto& attribute : attributes_) {
    if (attribute.id == id) return &attribute;
  }
  return nullptr;
}

// Takes the attribute name stored in a role, not the role's JSON key. An unset role and an
// attribute that cannot be read both give null, so callers need only one test.
const Attribute* Catalogue::byRole(const std::string& roleName) const {
  if (roleName.empty()) return nullptr;
  const Attribute* attribute = byName(roleName);
  return attribute && attribute->readable() ? attribute : nullptr;
}

// Null means that the catalogue does not describe this code, which is an ordinary result.
const DriverStatus* Catalogue::status(int32_t code) const {
  for (const auto& status : statuses_) {
    if (status.code == code) return &status;
  }
  return nullptr;
}

// Searches the choices from the firmware section; without that section, the defaults of the
// firmware rules are searched.
const ApplyChoice* Catalogue::applyChoice(uint32_t value) const {
  for (const auto& choice : firmware_.applyChoices) {
    if (choice.value == value) return &choice;
  }
  return nullptr;
}

}  // namespace kestrelctl
