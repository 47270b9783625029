/*
 * Works out the two numbers sent with a firmware image and records where each came from.
 * workOutLoadValues takes given numbers as they are and merely notes where the catalogue's rules
 * disagree; otherwise it follows one rule per value: a version packed by packVersion, a sum from
 * byteSum, or a constant. What stops a value from being worked out is thrown as UsageError, while
 * an image over the driver's size or a doubtful given value goes into problems for the caller to
 * judge.
 */
#include "firmware_values.h"

#include <cctype>
#include <cstdio>

#include "errors.h"

namespace kestrelctl {
namespace {

std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// A rule with the fields major, minor and an unnamed one gives "MAJOR.MINOR.N", which messages use
// to show the form expected.
std::string versionPattern(const LoadValueRule& rule) {
  std::string pattern;
  for (const auto& field : rule.fields) {
    std::string name = field.name.empty() ? "N" : field.name;
    for (auto& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    pattern += (pattern.empty() ? "" : ".") + name;
  }
  return pattern;
}

std::string versionExample(const LoadValueRule& rule) {
  if (rule.fields.size() == 3) return "2.5.0";
  std::string example = "1";
  for (std::size_t i = 1; i < rule.fields.size(); ++i) example += ".0";
  return example;
}

const char* valueKey(std::size_t index) { return index == 0 ? "value1" : "value2"; }

}  // namespace

// Bytes ff ff 02 add up to 512, which gives 0 with 8 bits and 512 with 16. The modulus is 64 bits
// wide because with 32 bits it is 2^32, which a uint32_t cannot hold.
uint32_t byteSum(const std::vector<uint8_t>& image, unsigned bits) {
  uint64_t sum = 0;
  for (uint8_t byte : image) sum += byte;
  uint64_t modulus = uint64_t{1} << bits;
  return static_cast<uint32_t>(sum % modulus);
}

// With three 8-bit fields at shifts 16, 8 and 0, "2.5.0" becomes 0x20000 | 0x500 | 0 = 0x00020500.
// The first part goes with the first field, and the field's shift alone decides where it lands.
// problem is written only on failure.
std::optional<uint32_t> packVersion(const std::string& text, const LoadValueRule& rule, std::string& problem) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  // Empty parts are kept: "2..0" splits into "2", "" and "0", so it has the count of a three-field
  // rule and is refused by the digit test below.
  for (;;) {
    std::size_t dot = text.find('.', from);
    parts.push_back(text.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  if (parts.size() != rule.fields.size()) {
    problem = "'" + text + "' is not a version " + versionPattern(rule);
    return std::nullopt;
  }
  uint32_t packed = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& field = rule.fields[i];
    const std::string& part = parts[i];
    uint64_t limit = (uint64_t{1} << field.bits) - 1;
    uint64_t number = 0;
    // Ten digits are enough for 4294967295, the limit of a 32-bit field, and keep stoull from
    // overflowing; the digit test also keeps out signs and spaces, which stoull would accept.
    bool digits = !part.empty() && part.size() <= 10;
    for (char c : part) digits = digits && isdigit(static_cast<unsigned char>(c));
    if (digits) number = std::stoull(part);
    if (!digits || number > limit) {
      problem = "'" + text + "': " + (field.name.empty() ? "part " + std::to_string(i + 1) : field.name) +
                " must be a number from 0 to " + std::to_string(limit);
      return std::nullopt;
    }
    packed |= static_cast<uint32_t>(number << field.shift);
  }
  return packed;
}

LoadValues workOutLoadValues(const Catalogue& catalogue, const std::vector<uint8_t>& image,
                             const std::optional<std::array<uint32_t, 2>>& given, const std::string& version) {
  const FirmwareRules& firmware = catalogue.firmware();
  LoadValues out;
  if (firmware.maxImageSize && image.size() > *firmware.maxImageSize) {
    out.problems.push_back("the image has " + std::to_string(image.size()) + " bytes; the driver takes at most " +
                           std::to_string(*firmware.maxImageSize));
  }
  if (given) {
    out.values = *given;
    out.summary = "values " + std::to_string((*given)[0]) + " " + std::to_string((*given)[1]) + " as given";
    for (std::size_t i = 0; i < 2; ++i) {
      Json source{{"value", valueKey(i)}, {"from", "given"}, {"number", (*given)[i]}};
      if (!firmware.describesLoad) {
        out.sources.push_back(std::move(source));
        continue;
      }
      // Given values are sent as they are; the rules only say what the driver will think of them.
      const LoadValueRule& rule = i == 0 ? firmware.value1 : firmware.value2;
      source["name"] = rule.name;
      uint32_t value = (*given)[i];
      if (rule.from == LoadValueRule::Source::version && rule.zeroRefused && value == 0) {
        out.problems.push_back(std::string(valueKey(i)) + " (" + rule.name + ") is 0, which the driver refuses");
      } else if (rule.from == LoadValueRule::Source::image) {
        uint32_t expected = byteSum(image, rule.bits);
        // The given value is compared whole, while expected is cut to rule.bits. The rule's skip
        // value, if it has one, passes whatever the image adds up to.
        if (value != expected && !(rule.skip && value == *rule.skip)) {
          out.problems.push_back(std::string(valueKey(i)) + " (" + rule.name + ") is " + hex8(value) +
                                 ", but the image's " + rule.rule + " is " + hex8(expected));
        }
      } else if (rule.from == LoadValueRule::Source::constant && value != rule.constant) {
        out.problems.push_back(std::string(valueKey(i)) + " (" + rule.name + ") is " + std::to_string(value) +
                               ", but the driver expects " + std::to_string(rule.constant));
      }
      out.sources.push_back(std::move(source));
    }
    return out;
  }
  if (!firmware.describesLoad) {
    throw UsageError("catalogue " + catalogue.origin() +
                     " does not say how this driver's firmware load values are worked out: give them with --values A B");
  }
  bool versionUsed = false;
  for (std::size_t i = 0; i < 2; ++i) {
    const LoadValueRule& rule = i == 0 ? firmware.value1 : firmware.value2;
    Json source{{"value", valueKey(i)}, {"name", rule.name}};
    std::string part;
    uint32_t value = 0;
    switch (rule.from) {
      case LoadValueRule::Source::version: {
        if (version.empty()) {
          throw UsageError("the driver needs " + std::string(valueKey(i)) + ", the image's " + rule.name +
                           ", which only you know: give it with --firmware-version " + versionPattern(rule) +
                           ", for example --firmware-version " + versionExample(rule));
        }
        std::string problem;
        auto packed = packVersion(version, rule, problem);
        if (!packed) throw UsageError("--firmware-version " + problem);
        // A version such as "0.0.0" ends here with an exception, while the same 0 given raw is
        // only noted in problems.
        if (rule.zeroRefused && *packed == 0) {
          throw UsageError("--firmware-version " + version + " packs to 0, which the driver refuses");
        }
        value = *packed;
        versionUsed = true;
        source["from"] = "version";
        source["text"] = version;
        part = rule.name + " " + version + " (" + hex8(value) + ")";
        break;
      }
      case LoadValueRule::Source::image:
        value = byteSum(image, rule.bits);
        source["from"] = "image";
        source["rule"] = rule.rule;
        part = rule.name + " " + hex8(value) + " (the image's " + rule.rule + ")";
        break;
      case LoadValueRule::Source::constant:
        value = rule.constant;
        source["from"] = "constant";
        part = rule.name + " " + std::to_string(value);
        break;
    }
    source["number"] = value;
    out.values[i] = value;
    out.sources.push_back(std::move(source));
    out.summary += (out.summary.empty() ? "" : " and ") + part;
  }
  // Neither rule took the version: without this test it would be dropped without a word.
  if (!version.empty() && !versionUsed) {
    throw UsageError("catalogue " + catalogue.origin() + " takes no firmware version for this driver: leave out --firmware-version");
  }
  return out;
}

}  // namespace kestrelctl
