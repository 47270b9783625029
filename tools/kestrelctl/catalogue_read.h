// Reading the parts of a catalogue file: typed members with messages that name where they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "catalogue.h"
#include "json.h"

namespace kestrelctl {

// The members of one JSON object; each getter throws UsageError naming `where` and the member.
class Fields {
 public:
  Fields(const Json& object, std::string where);
  // A string member; empty when absent and not required.
  std::string text(const char* key, bool required) const;
  // An unsigned number (or a "0x" text) up to 4294967295.
  std::optional<uint32_t> u32(const char* key, bool required) const;
  std::optional<uint64_t> u64(const char* key, bool required, uint64_t max = UINT64_MAX) const;
  std::optional<bool> flag(const char* key) const;
  const Json* find(const char* key) const;
  const std::string& where() const { return where_; }

 private:
  const Json& object_;
  std::string where_;
};

// The "firmware" member: load value rules, image size limit, apply values.
FirmwareRules readFirmwareRules(const Json& firmware, const std::string& where);

}  // namespace kestrelctl
