// The attribute catalogue: names, identifiers and types of a driver's attributes, read from JSON
// (an array of {"name", "id", "type": "text" | "u32", "access", "description"}).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrelctl {

enum class ValueType { u32, text };

struct Attribute {
  std::string name;
  uint32_t id = 0;
  ValueType type = ValueType::u32;
  std::string access;  // "read", "write", "read-write" (as the catalogue spells it)
  std::string description;

  bool readable() const;
  bool writable() const;
};

class Catalogue {
 public:
  // Parses catalogue text; throws UsageError naming origin and the entry at fault.
  static Catalogue parse(const std::string& text, const std::string& origin);
  // Reads and parses a file; throws UsageError when it cannot be read.
  static Catalogue load(const std::string& path);
  // --catalogue FILE if given, else the file beside the executable, else the copy built in.
  static Catalogue locate(const std::string& explicitPath, const char* argv0);

  const std::vector<Attribute>& attributes() const { return attributes_; }
  const std::string& origin() const { return origin_; }
  const Attribute* byName(const std::string& name) const;
  const Attribute* byId(uint32_t id) const;

 private:
  std::vector<Attribute> attributes_;
  std::string origin_;
};

const char* typeName(ValueType type);

// The default catalogue as it was at build time.
extern const char* const embeddedCatalogue;
// Name of the default catalogue file beside the executable.
extern const char* const defaultCatalogueFile;

}  // namespace kestrelctl
