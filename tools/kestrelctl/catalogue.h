// The driver catalogue: what kestrelctl knows of a driver that the library does not interpret.
// Its attributes (names, identifiers, types, units), which attributes play which part (serial
// number, model, firmware version...), how the firmware load values are worked out, and the
// driver's status codes with their names. Read from plain JSON, described in doc/catalogue.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrelctl {

// How deeply a catalogue's arrays and objects may nest (the simulated driver's nests 6 deep); the
// Python package reads catalogues by the same rule.
constexpr int kMaxCatalogueDepth = 64;

enum class ValueType { u32, text };
// How a number is shown to people: 42, or 0x1e7a.
enum class Display { decimal, hex };

struct Attribute {
  std::string name;
  uint32_t id = 0;
  ValueType type = ValueType::u32;
  std::string access;  // "read", "write", "read-write" (as the catalogue spells it)
  std::string description;
  std::string unit;  // "GT/s", "°C", ...; empty: none
  Display display = Display::decimal;

  bool readable() const;
  bool writable() const;
};

// A status code the driver answers with: negative an error, positive a warning.
struct DriverStatus {
  int32_t code = 0;
  std::string name;     // "ATTRIBUTE_READ_ONLY"
  std::string meaning;  // "the attribute cannot be written"
  std::string hint;     // what to try ("try" in the file)
};

// Where one of the two firmware load values comes from.
struct LoadValueRule {
  enum class Source { version, image, constant };
  struct Field {
    std::string name;  // "major"
    unsigned shift = 0, bits = 0;
  };
  std::string name;     // "version", "checksum"
  std::string meaning;
  Source from = Source::constant;
  // version: the user's dotted version, one number per field, each shifted into place.
  std::vector<Field> fields;
  bool zeroRefused = false;
  // image: a value computed from the image's bytes by `rule` ("byte-sum" over `bits` bits).
  std::string rule;
  unsigned bits = 32;
  std::optional<uint32_t> skip;  // the value that asks the driver for no check
  // constant
  uint32_t constant = 0;
};

struct ApplyChoice {
  uint32_t value = 0;
  std::string name, meaning;
};

struct FirmwareRules {
  bool describesLoad = false;  // the catalogue says how to work out value1 and value2
  LoadValueRule value1, value2;
  std::optional<uint64_t> maxImageSize;
  std::optional<uint32_t> applyDefault;
  std::vector<ApplyChoice> applyChoices;
};

// Attributes that play a known part, by attribute name; empty: the catalogue names none.
struct Roles {
  std::string serialNumber, model, firmwareVersion, pendingFirmwareVersion, stagedFirmwareSize, vendorId, deviceId;
};

class Catalogue {
 public:
  // Parses catalogue text; throws UsageError naming origin and the entry at fault. A bare array
  // is read as the attributes alone (the older form).
  static Catalogue parse(const std::string& text, const std::string& origin);
  // Reads and parses a file; throws UsageError when it cannot be read, with the reason.
  static Catalogue load(const std::string& path);
  // --catalogue FILE if given, else the file beside the executable, else the copy built in.
  static Catalogue locate(const std::string& explicitPath, const char* argv0);

  const std::vector<Attribute>& attributes() const { return attributes_; }
  const std::string& origin() const { return origin_; }
  const Roles& roles() const { return roles_; }
  const FirmwareRules& firmware() const { return firmware_; }
  const std::vector<DriverStatus>& statuses() const { return statuses_; }

  // Names compare without regard to case.
  const Attribute* byName(const std::string& name) const;
  const Attribute* byId(uint32_t id) const;
  // The attribute a role names (for example roles().model); null when none or not readable.
  const Attribute* byRole(const std::string& roleName) const;
  const DriverStatus* status(int32_t code) const;
  const ApplyChoice* applyChoice(uint32_t value) const;

 private:
  std::vector<Attribute> attributes_;
  Roles roles_;
  FirmwareRules firmware_;
  std::vector<DriverStatus> statuses_;
  std::string origin_;
};

const char* typeName(ValueType type);

// The default catalogue as it was at build time.
extern const char* const embeddedCatalogue;
// Name of the default catalogue file beside the executable.
extern const char* const defaultCatalogueFile;

}  // namespace kestrelctl
