/*
 * Loads a firmware image into a device, applies firmware, or does both in one session, and reports
 * the result as JSON. runFirmwareLoad reads the file and works out the two load values before it
 * opens the device, then sends them with the image and, if asked, continues with applyAndReadBack.
 * runFirmwareApply goes to that step directly. Version and staged size come through catalogue
 * roles, and a role that is missing only shortens the report.
 */
#include <chrono>

#include "commands.h"
#include "firmware_file.h"
#include "firmware_values.h"
#include "kestrel.h"
#include "progress.h"
#include "session.h"

namespace kestrelctl {
namespace {

using Clock = std::chrono::steady_clock;

// A steady clock cannot be set back or forward, so a change of the system time during a long load
// does not distort the result.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The command line wins over the catalogue's default; with neither, the value is 0.
uint32_t applyValueOf(const Invocation& invocation, const Catalogue& catalogue) {
  if (invocation.applyValue) return *invocation.applyValue;
  return catalogue.firmware().applyDefault.value_or(0);
}

// The running firmware version, when the catalogue names its attribute and the device answers.
std::optional<std::string> firmwareVersion(const OpenDevice& device, const Catalogue& catalogue) {
  const Attribute* attribute = catalogue.byRole(catalogue.roles().firmwareVersion);
  if (!attribute) return std::nullopt;
  if (attribute->type == ValueType::text) {
    std::string text;
    if (device.tryReadText(attribute->id, text) == KESTREL_OK) return text;
  } else {
    // A number is turned into decimal text so that callers handle one type whatever the catalogue
    // says.
    uint32_t number = 0;
    if (device.tryReadU32(attribute->id, number) == KESTREL_OK) return std::to_string(number);
  }
  return std::nullopt;
}

std::optional<uint64_t> stagedSize(const OpenDevice& device, const Catalogue& catalogue) {
  const Attribute* attribute = catalogue.byRole(catalogue.roles().stagedFirmwareSize);
  uint32_t size = 0;
  // The order of the tests matters: the pointer is checked before it is used, and the device is
  // asked only when the attribute is a number.
  if (!attribute || attribute->type != ValueType::u32 || device.tryReadU32(attribute->id, size) != KESTREL_OK) {
    return std::nullopt;
  }
  return size;
}

// Applies firmware and reads the version before and after: what the user wants to see.
Json applyAndReadBack(const OpenDevice& device, const Catalogue& catalogue, uint32_t value,
                      std::optional<uint64_t> bytes, bool progress) {
  // Has to come before the apply, since the old version may no longer be readable afterwards.
  std::optional<std::string> before = firmwareVersion(device, catalogue);
  // The size serves only the progress line, so the device is asked for it only when progress is
  // shown and the caller did not pass it.
  if (!bytes && progress) bytes = stagedSize(device, catalogue);
  Clock::time_point start = Clock::now();
  {
    // The inner block ends the progress line as soon as the apply returns or throws, before
    // anything else is read.
    Progress line(progress, "firmware apply " + device.label(), bytes);
    device.applyFirmware(value);
  }
  // The time is taken before the second version read, so that read is not counted.
  Json applied{{"value", value}, {"seconds", secondsSince(start)}};
  if (const ApplyChoice* choice = catalogue.applyChoice(value)) {
    applied["name"] = choice->name;
    applied["meaning"] = choice->meaning;
  }
  std::optional<std::string> after = firmwareVersion(device, catalogue);
  // One successful read is enough: if the version was "1.2" before and cannot be read after, the
  // result has old "1.2" and new null. With neither, the member is left out.
  if (before || after) {
    applied["firmwareVersion"] = {{"attribute", catalogue.roles().firmwareVersion},
                                  {"old", before ? Json(*before) : Json(nullptr)},
                                  {"new", after ? Json(*after) : Json(nullptr)}};
  }
  return applied;
}

}  // namespace

Json runFirmwareLoad(const Invocation& invocation, const Catalogue& catalogue) {
  // The file and the values are checked before any device is touched.
  std::vector<uint8_t> image = readFirmwareFile(invocation.file);
  LoadValues values = workOutLoadValues(catalogue, image, invocation.givenValues, invocation.firmwareVersion);
  Json result{{"command", "firmware load"}};
  // A dry run joins its problems with "; " into one error, so the user sees them together, and
  // stops before a session is opened.
  if (invocation.dryRun) {
    if (!values.problems.empty()) {
      std::string all;
      for (const auto& problem : values.problems) all += (all.empty() ? "" : "; ") + problem;
      throw InputError("firmware load --dry-run: " + all);
    }
  }
  // A dry run comes this far too: it opens the device so that the result can name it, but returns
  // before loading or applying.
  Session session;
  OpenDevice device(session, invocation.device);
  result["device"] = deviceJson(device.identifier());
  result["file"] = invocation.file;
  result["size"] = image.size();
  result["values"] = {values.values[0], values.values[1]};
  result["derived"] = values.sources;
  result["summary"] = values.summary;
  if (invocation.dryRun) {
    result["dryRun"] = true;
    if (invocation.applyAfterLoad) result["applyValue"] = applyValueOf(invocation, catalogue);
    return result;
  }
  bool progress = Progress::wanted(invocation.json);
  Clock::time_point start = Clock::now();
  {
    Progress line(progress, "firmware load " + device.label(), image.size());
    device.loadFirmware(values.values[0], values.values[1], image);
  }
  result["bytesSent"] = image.size();
  result["seconds"] = secondsSince(start);
  if (invocation.applyAfterLoad) {
    // Uses the device that is already open. Passing the image size spares applyAndReadBack from
    // asking for the staged size.
    result["applied"] = applyAndReadBack(device, catalogue, applyValueOf(invocation, catalogue), image.size(), progress);
  }
  return result;
}

Json runFirmwareApply(const Invocation& invocation, const Catalogue& catalogue) {
  Session session;
  OpenDevice device(session, invocation.device);
  Json applied = applyAndReadBack(device, catalogue, applyValueOf(invocation, catalogue), std::nullopt,
                                  Progress::wanted(invocation.json));
  Json result{{"command", "firmware apply"}, {"device", deviceJson(device.identifier())}};
  // The members are copied to the top level here, while a load followed by an apply keeps them
  // nested under "applied".
  for (auto& item : applied.items()) result[item.key()] = item.value();
  return result;
}

}  // namespace kestrelctl
