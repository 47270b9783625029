// The simulated kestrel driver's state in machine descriptions: a description's kestrel node
// sets the driver's attributes, staged and applied firmware and timing, and the live state is
// written back into a node for a description of the machine as it is now.
#include <cstring>

#include "simwin/driver/driver_state.h"
#include "simwin/machine/model.h"

namespace simwin {
namespace detail {
namespace {

struct TextMember {
  uint32_t id;
  std::optional<std::string> NodeSpec::*member;
};
struct NumberMember {
  uint32_t id;
  std::optional<uint32_t> NodeSpec::*member;
};

// The staged firmware's version and size attributes are not here: they follow what is staged.
const TextMember kTexts[] = {
    {attribute::kSerialNumber, &NodeSpec::serialNumber},
    {attribute::kModelName, &NodeSpec::model},
    {attribute::kFirmwareVersion, &NodeSpec::firmwareVersion},
    {attribute::kAlias, &NodeSpec::alias},
};
const NumberMember kNumbers[] = {
    {attribute::kVendorId, &NodeSpec::vendorId},   {attribute::kDeviceId, &NodeSpec::deviceId},
    {attribute::kLinkSpeed, &NodeSpec::linkSpeed}, {attribute::kLinkWidth, &NodeSpec::linkWidth},
    {attribute::kLinkState, &NodeSpec::linkState}, {attribute::kTemperature, &NodeSpec::temperature},
    {attribute::kBeacon, &NodeSpec::beacon},
};

const AttributeSlot& slotOf(const DriverState& state, uint32_t id) { return state.attributes[id - attribute::kFirst]; }

}  // namespace

std::string describedStateProblem(const NodeSpec& node) {
  if (node.alias && node.alias->size() > kMaxAliasLength) {
    return "alias is " + std::to_string(node.alias->size()) + " bytes long; the driver holds at most " +
           std::to_string(kMaxAliasLength);
  }
  if (node.linkWidth && *node.linkWidth > 32) return "linkWidth " + std::to_string(*node.linkWidth) + " is out of range 0..32";
  if (node.linkState && *node.linkState > linkState::kTraining) {
    return "linkState " + std::to_string(*node.linkState) + " is not down (0), up (1) or training (2)";
  }
  if (node.beacon && *node.beacon > 1) return "beacon " + std::to_string(*node.beacon) + " is out of range 0..1";
  if (const auto& staged = node.stagedFirmware) {
    if (staged->version == 0) return "staged firmware needs a version other than 0.0.0";
    if (staged->image.empty() || staged->image.size() > firmware::kMaxImageSize) {
      return "staged firmware image of " + std::to_string(staged->image.size()) + " bytes; the driver takes 1.." +
             std::to_string(firmware::kMaxImageSize);
    }
    const uint32_t sum = firmware::checksum(staged->image.data(), staged->image.size());
    if (staged->checksum != firmware::kNoChecksum && staged->checksum != sum) {
      return "staged firmware checksum " + std::to_string(staged->checksum) + " is not the image's, " +
             std::to_string(sum);
    }
  }
  return std::string();
}

void applyDescribedState(DriverState& state, const NodeSpec& node) {
  std::lock_guard<std::mutex> lock(state.mutex);
  for (const TextMember& t : kTexts) {
    if (const auto& text = node.*t.member) storeText(*findAttribute(state, t.id), text->data(), text->size());
  }
  for (const NumberMember& n : kNumbers) {
    if (const auto& number = node.*n.member) findAttribute(state, n.id)->number = *number;
  }
  if (node.stagedFirmware) {
    state.staged = true;
    state.stagedImage = node.stagedFirmware->image;
    state.stagedVersion = node.stagedFirmware->version;
    state.stagedChecksum = node.stagedFirmware->checksum;
  }
  publishStaging(state);
  state.appliedCount = node.appliedFirmwareCount;
  state.requestLatencyUs = node.requestLatencyUs;
  state.firmwareLoadRate = node.firmwareLoadRate;
}

void describeState(const DriverState& state, const DriverIdentity& location, NodeSpec& node, bool withImage) {
  DriverState fresh;
  initialiseAttributes(fresh, location);
  std::lock_guard<std::mutex> lock(state.mutex);
  for (const TextMember& t : kTexts) {
    const std::string& now = slotOf(state, t.id).text;
    node.*t.member = now == slotOf(fresh, t.id).text ? std::nullopt : std::optional<std::string>(now);
  }
  for (const NumberMember& n : kNumbers) {
    const uint32_t now = slotOf(state, n.id).number;
    node.*n.member = now == slotOf(fresh, n.id).number ? std::nullopt : std::optional<uint32_t>(now);
  }
  node.stagedFirmware.reset();
  if (state.staged) {
    StagedFirmware staged;
    staged.version = state.stagedVersion;
    staged.checksum = state.stagedChecksum;
    if (withImage) staged.image = state.stagedImage;
    node.stagedFirmware = std::move(staged);
  }
  node.appliedFirmwareCount = state.appliedCount;
  node.requestLatencyUs = state.requestLatencyUs;
  node.firmwareLoadRate = state.firmwareLoadRate;
}

}  // namespace detail
}  // namespace simwin
