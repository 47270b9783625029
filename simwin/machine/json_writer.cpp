// Machine descriptions written as JSON (doc/simwin-machine.md), in the form json_loader.cpp reads:
// children nested in their parents, members in a fixed order, defaults left out.
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "simwin/kestrelDriver.h"
#include "simwin/machine/model.h"

namespace simwin {
namespace {

using ojson = nlohmann::ordered_json;

[[noreturn]] void refuse(std::size_t node, const std::string& what) {
  throw std::invalid_argument("simwin: cannot write node " + std::to_string(node) + " as JSON: " + what);
}

bool isUtf8(const std::string& s) {
  try {
    (void)ojson(s).dump();
    return true;
  } catch (const ojson::type_error&) {
    return false;
  }
}

std::string hexOf(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// A name JSON carries as text (instance IDs, paths, registry names).
const std::string& name(std::size_t node, const std::string& s, const char* what) {
  if (!isUtf8(s)) refuse(node, std::string(what) + " is not UTF-8 text");
  return s;
}

// A driver's text: a string, or its bytes when they are not UTF-8.
ojson driverText(const std::string& s) {
  if (isUtf8(s)) return s;
  return ojson{{"hex", hexOf(std::vector<uint8_t>(s.begin(), s.end()))}};
}

// The text of a REG_SZ or REG_EXPAND_SZ value that a JSON string gives back exactly: UTF-8 with
// one NUL, at the end.
bool plainText(const RegValue& v, std::string& text) {
  if (v.data.empty() || v.data.back() != 0) return false;
  text.assign(v.data.begin(), v.data.end() - 1);
  return text.find('\0') == std::string::npos && isUtf8(text);
}

ojson registryValue(const RegValue& v) {
  std::string text;
  if (v.type == REG_DWORD && v.data.size() == 4) {
    return static_cast<uint32_t>(v.data[0]) | static_cast<uint32_t>(v.data[1]) << 8 |
           static_cast<uint32_t>(v.data[2]) << 16 | static_cast<uint32_t>(v.data[3]) << 24;
  }
  if (v.type == REG_SZ && plainText(v, text)) return text;
  if (v.type == REG_EXPAND_SZ && plainText(v, text)) return ojson{{"type", "REG_EXPAND_SZ"}, {"value", text}};
  static const std::pair<DWORD, const char*> names[] = {
      {REG_NONE, "REG_NONE"},   {REG_SZ, "REG_SZ"},           {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
      {REG_DWORD, "REG_DWORD"}, {REG_MULTI_SZ, "REG_MULTI_SZ"}, {REG_QWORD, "REG_QWORD"}};
  ojson out;
  out["type"] = v.type;
  for (const auto& n : names) {
    if (n.first == v.type) out["type"] = n.second;
  }
  out["hex"] = hexOf(v.data);
  return out;
}

// The node's stores, each once (registry names ignore case), with the last word on each value.
ojson registry(std::size_t index, const NodeSpec& n) {
  struct Store {
    std::string name;
    bool made = false, removed = false;
    std::map<std::string, std::size_t, detail::NoCaseLess> position;  // value name -> index in values
    std::vector<std::pair<std::string, std::optional<RegValue>>> values;
  };
  std::vector<Store> stores;
  std::map<std::string, std::size_t, detail::NoCaseLess> position;
  auto storeOf = [&](const std::string& s) -> Store& {
    auto found = position.emplace(name(index, s, "a registry store name"), stores.size());
    if (found.second) stores.push_back(Store{s, false, false, {}, {}});
    return stores[found.first->second];
  };
  detail::RegKey defaults;
  detail::addDefaultValues(defaults, n, 0);
  for (const std::string& s : n.stores) storeOf(s).made = true;
  for (const NodeSpec::Value& v : n.values) {
    Store& s = storeOf(v.store);
    if (v.value || defaults.subkey(v.store)) s.made = true;
    auto at = s.position.emplace(name(index, v.name, "a registry value name"), s.values.size());
    if (at.second) s.values.emplace_back(v.name, v.value);
    s.values[at.first->second].second = v.value;
  }
  for (const std::string& s : n.removedStores) storeOf(s).removed = true;
  ojson out = ojson::object();
  for (const Store& s : stores) {
    if (s.removed) {
      out[s.name] = nullptr;
    } else if (s.made) {
      ojson values = ojson::object();
      for (const auto& v : s.values) values[v.first] = v.second ? registryValue(*v.second) : ojson();
      out[s.name] = std::move(values);
    }  // else only removals of values from a store that is not there: nothing to write
  }
  return out;
}

std::string versionText(uint32_t version) {
  char text[24];
  std::snprintf(text, sizeof text, "%u.%u.%u", version >> 16, (version >> 8) & 0xFFu, version & 0xFFu);
  return text;
}

// By name; a number outside the three (which only a test's direct write makes) as it is.
ojson linkStateJson(uint32_t state) {
  switch (state) {
    case linkState::kDown: return "down";
    case linkState::kUp: return "up";
    case linkState::kTraining: return "training";
    default: return state;
  }
}

void driverState(const NodeSpec& n, ojson& out) {
  if (n.serialNumber) out["serialNumber"] = driverText(*n.serialNumber);
  if (n.model) out["model"] = driverText(*n.model);
  if (n.firmwareVersion) out["firmwareVersion"] = driverText(*n.firmwareVersion);
  if (n.vendorId) out["vendorId"] = *n.vendorId;
  if (n.deviceId) out["deviceId"] = *n.deviceId;
  if (n.linkSpeed) out["linkSpeed"] = *n.linkSpeed;
  if (n.linkWidth) out["linkWidth"] = *n.linkWidth;
  if (n.linkState) out["linkState"] = linkStateJson(*n.linkState);
  if (n.temperature) out["temperature"] = *n.temperature;
  if (n.alias) out["alias"] = driverText(*n.alias);
  if (n.beacon) out["beacon"] = *n.beacon;
  if (n.stagedFirmware) {
    ojson staged;
    staged["version"] = versionText(n.stagedFirmware->version);
    if (n.stagedFirmware->checksum != 0) staged["checksum"] = n.stagedFirmware->checksum;
    if (n.stagedFirmware->imageFile.empty()) {
      staged["hex"] = hexOf(n.stagedFirmware->image);
    } else {
      staged["imageFile"] = n.stagedFirmware->imageFile;
    }
    out["stagedFirmware"] = std::move(staged);
  }
  if (n.appliedFirmwareCount != 0) out["appliedFirmwareCount"] = n.appliedFirmwareCount;
  if (n.requestLatencyUs != 0) out["requestLatencyUs"] = n.requestLatencyUs;
  if (n.firmwareLoadRate != 0) out["firmwareLoadRate"] = n.firmwareLoadRate;
}

ojson node(std::size_t index, const NodeSpec& n) {
  static const char* const types[] = {"rootBridge", "pciBridge", "pciDevice", "kestrel", "device"};
  ojson out;
  out["type"] = types[static_cast<int>(n.kind)];
  if (!n.instanceId.empty()) out["instanceId"] = name(index, n.instanceId, "the instance ID");
  switch (n.kind) {
    case NodeKind::rootBridge: out["bus"] = n.bus; break;
    case NodeKind::pciBridge:
      out["device"] = n.device;
      out["function"] = n.function;
      out["secondaryBus"] = n.bus;
      break;
    case NodeKind::pciDevice:
    case NodeKind::kestrel:
      out["device"] = n.device;
      out["function"] = n.function;
      break;
    case NodeKind::other: break;
  }
  if (n.kind == NodeKind::kestrel) {
    const std::string enumerator = n.instanceId.substr(0, n.instanceId.find('\\'));
    if (!n.instanceId.empty() && !(enumerator.size() == 3 && detail::equalsNoCase("PCI", enumerator))) out["bus"] = n.bus;
    driverState(n, out);
    if (!n.interfacePath.empty()) out["interfacePath"] = name(index, n.interfacePath, "the interface path");
    if (!n.interfacePresent) out["interfacePresent"] = false;
    if (!n.present) out["present"] = false;
    if (n.readWrite) out["readWrite"] = true;
  }
  if (!n.hardwareKey) out["hardwareKey"] = false;
  ojson values = registry(index, n);
  if (!values.empty()) out["registry"] = std::move(values);
  return out;
}

}  // namespace

std::string formatMachineJson(const MachineSpec& machine) {
  const std::vector<NodeSpec>& nodes = machine.nodes;
  std::vector<std::vector<std::size_t>> children(nodes.size());
  std::vector<std::size_t> top, depth(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& parent = nodes[i].parent;
    if (parent && *parent >= i) refuse(i, "its parent must come before it");
    depth[i] = parent ? depth[*parent] + 1 : 1;
    if (depth[i] > kMaxDeviceDepth) refuse(i, "devices nested deeper than " + std::to_string(kMaxDeviceDepth));
    (parent ? children[*parent] : top).push_back(i);
  }
  // Interfaces are listed in description order; nested JSON gives tree order.
  std::vector<std::size_t> described, treeOrder, todo(top.rbegin(), top.rend());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].kind == NodeKind::kestrel) described.push_back(i);
  }
  while (!todo.empty()) {
    const std::size_t i = todo.back();
    todo.pop_back();
    if (nodes[i].kind == NodeKind::kestrel) treeOrder.push_back(i);
    todo.insert(todo.end(), children[i].rbegin(), children[i].rend());
  }
  if (described != treeOrder) {
    throw std::invalid_argument("simwin: cannot write the machine as JSON: its kestrel devices are not in tree order");
  }

  // Children are complete before their parent takes them (they come after it).
  std::vector<ojson> written(nodes.size());
  for (std::size_t i = nodes.size(); i-- > 0;) {
    written[i] = node(i, nodes[i]);
    if (children[i].empty()) continue;
    ojson list = ojson::array();
    for (std::size_t c : children[i]) list.push_back(std::move(written[c]));
    written[i]["children"] = std::move(list);
  }
  ojson devices = ojson::array();
  for (std::size_t i : top) devices.push_back(std::move(written[i]));
  ojson document;
  document["devices"] = std::move(devices);
  return document.dump(2) + "\n";
}

}  // namespace simwin
