#include "catalogue.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "address.h"
#include "errors.h"

namespace kestrelctl {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return text;
}

uint32_t readId(const nlohmann::json& id, const std::string& where) {
  if (id.is_number_unsigned() && id.get<uint64_t>() <= UINT32_MAX) return id.get<uint32_t>();
  if (id.is_string()) {
    if (auto value = parseU32(id.get<std::string>())) return *value;
  }
  throw UsageError(where + ": \"id\" must be a number from 0 to 4294967295");
}

Attribute readAttribute(const nlohmann::json& entry, const std::string& where) {
  if (!entry.is_object()) throw UsageError(where + ": expected an object");
  auto text = [&](const char* key, bool required) -> std::string {
    auto it = entry.find(key);
    if (it == entry.end()) {
      if (required) throw UsageError(where + ": \"" + key + "\" is missing");
      return {};
    }
    if (!it->is_string()) throw UsageError(where + ": \"" + key + "\" must be a string");
    return it->get<std::string>();
  };
  Attribute attribute;
  attribute.name = text("name", true);
  if (attribute.name.empty()) throw UsageError(where + ": \"name\" is empty");
  if (parseNumber(attribute.name, UINT64_MAX)) throw UsageError(where + ": \"name\" must not be a number");
  auto id = entry.find("id");
  if (id == entry.end()) throw UsageError(where + ": \"id\" is missing");
  attribute.id = readId(*id, where);
  std::string type = text("type", true);
  if (type == "u32") {
    attribute.type = ValueType::u32;
  } else if (type == "text") {
    attribute.type = ValueType::text;
  } else {
    throw UsageError(where + ": \"type\" must be \"text\" or \"u32\", not \"" + type + "\"");
  }
  attribute.access = text("access", false);
  attribute.description = text("description", false);
  return attribute;
}

}  // namespace

bool Attribute::readable() const {
  std::string a = lower(access);
  return a.empty() || a.find("read") != std::string::npos || a == "r" || a == "ro" || a == "rw";
}

bool Attribute::writable() const {
  std::string a = lower(access);
  return a.empty() || a.find("write") != std::string::npos || a == "w" || a == "wo" || a == "rw";
}

const char* typeName(ValueType type) { return type == ValueType::text ? "text" : "u32"; }

Catalogue Catalogue::parse(const std::string& text, const std::string& origin) {
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) throw UsageError("catalogue " + origin + ": not valid JSON");
  if (!document.is_array()) throw UsageError("catalogue " + origin + ": expected an array of attributes");
  Catalogue catalogue;
  catalogue.origin_ = origin;
  for (std::size_t i = 0; i < document.size(); ++i) {
    std::string where = "catalogue " + origin + ", entry " + std::to_string(i + 1);
    Attribute attribute = readAttribute(document[i], where);
    if (catalogue.byName(attribute.name)) throw UsageError(where + ": name \"" + attribute.name + "\" used twice");
    if (catalogue.byId(attribute.id)) throw UsageError(where + ": id " + std::to_string(attribute.id) + " used twice");
    catalogue.attributes_.push_back(std::move(attribute));
  }
  return catalogue;
}

Catalogue Catalogue::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read catalogue '" + path + "'");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw UsageError("cannot read catalogue '" + path + "'");
  return parse(text.str(), path);
}

const Attribute* Catalogue::byName(const std::string& name) const {
  for (const auto& attribute : attributes_) {
    if (attribute.name == name) return &attribute;
  }
  return nullptr;
}

const Attribute* Catalogue::byId(uint32_t id) const {
  for (const auto& attribute : attributes_) {
    if (attribute.id == id) return &attribute;
  }
  return nullptr;
}

}  // namespace kestrelctl
