// The two values that go to the driver with a firmware image, worked out by the catalogue's
// rules: derived from the image (a byte sum), packed from the version the user gives, fixed, or
// given raw with --values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "json.h"

namespace kestrelctl {

// The sum of the bytes modulo 2^bits (1 <= bits <= 32).
uint32_t byteSum(const std::vector<uint8_t>& image, unsigned bits);

// A dotted version ("2.5.0") packed by the rule's fields; empty with a reason in problem when
// the text does not fit the fields.
std::optional<uint32_t> packVersion(const std::string& text, const LoadValueRule& rule, std::string& problem);

struct LoadValues {
  std::array<uint32_t, 2> values{};
  Json sources = Json::array();  // per value: its name, where it came from and the number
  std::string summary;           // "version 2.5.0 (0x00020500), checksum 0x0001f8a4 (image byte sum)"
  // What the catalogue's rules say against the values (given raw ones included); checked by
  // --dry-run, while a real load leaves the verdict to the driver.
  std::vector<std::string> problems;
};

// The values for this image: `given` (--values) as they are, else the catalogue's rules with
// `version` (--firmware-version). Throws UsageError when a value cannot be worked out, naming it
// and the option that gives it.
LoadValues workOutLoadValues(const Catalogue& catalogue, const std::vector<uint8_t>& image,
                             const std::optional<std::array<uint32_t, 2>>& given, const std::string& version);

}  // namespace kestrelctl
