// Machine descriptions in JSON (doc/simwin-machine.md).
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "simwin/src/model.h"

namespace simwin {
namespace {

using nlohmann::json;

struct Loader {
  std::string name;
  MachineSpec description;
  std::vector<std::string> where;  // JSON path of each node

  [[noreturn]] void error(const std::string& at, const std::string& what) const {
    throw MachineFileError("machine file '" + name + "': " + at + ": " + what);
  }

  uint32_t number(const json& j, const std::string& at, uint64_t max) const {
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0)) {
      error(at, "expected a non-negative integer");
    }
    uint64_t v = j.get<uint64_t>();
    if (v > max) error(at, std::to_string(v) + " is out of range 0.." + std::to_string(max));
    return static_cast<uint32_t>(v);
  }
  std::string text(const json& j, const std::string& at) const {
    if (!j.is_string()) error(at, "expected a string");
    return j.get<std::string>();
  }
  bool flag(const json& j, const std::string& at) const {
    if (!j.is_boolean()) error(at, "expected true or false");
    return j.get<bool>();
  }

  std::vector<uint8_t> hex(const json& j, const std::string& at) const {
    std::string s = text(j, at);
    if (s.size() % 2 != 0) error(at, "hex text needs an even number of digits");
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i < s.size(); i += 2) {
      auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        error(at, "\"" + s + "\" is not hex");
      };
      bytes.push_back(static_cast<uint8_t>(digit(s[i]) * 16 + digit(s[i + 1])));
    }
    return bytes;
  }

  RegValue value(const json& j, const std::string& at) const {
    if (j.is_number()) return RegValue::dword(number(j, at, 0xFFFFFFFFu));
    if (j.is_string()) return RegValue::text(j.get<std::string>());
    if (!j.is_object()) error(at, "expected a number, a string or {\"type\": ..., \"value\" or \"hex\": ...}");
    static const std::set<std::string> keys = {"type", "value", "hex"};
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!keys.count(it.key())) error(at, "unknown member \"" + it.key() + "\"");
    }
    if (!j.contains("type")) error(at, "missing \"type\"");
    DWORD type;
    const json& t = j["type"];
    if (t.is_string()) {
      static const std::vector<std::pair<std::string, DWORD>> names = {
          {"REG_NONE", REG_NONE}, {"REG_SZ", REG_SZ}, {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_BINARY", REG_BINARY},
          {"REG_DWORD", REG_DWORD}, {"REG_MULTI_SZ", REG_MULTI_SZ}, {"REG_QWORD", REG_QWORD}};
      auto found = std::find_if(names.begin(), names.end(), [&](const auto& p) { return p.first == t.get<std::string>(); });
      if (found == names.end()) error(at + ".type", "unknown registry type \"" + t.get<std::string>() + "\"");
      type = found->second;
    } else {
      type = number(t, at + ".type", 0xFFFFFFFFu);
    }
    if (j.contains("hex") == j.contains("value")) error(at, "give exactly one of \"value\" and \"hex\"");
    if (j.contains("hex")) return RegValue::binary(hex(j["hex"], at + ".hex"), type);
    const json& v = j["value"];
    RegValue r;
    if (type == REG_DWORD) {
      r = RegValue::dword(number(v, at + ".value", 0xFFFFFFFFu));
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
      r = RegValue::text(text(v, at + ".value"));
    } else {
      error(at, "\"value\" fits only REG_DWORD, REG_SZ and REG_EXPAND_SZ; use \"hex\"");
    }
    r.type = type;
    return r;
  }

  void node(const json& j, const std::string& at, std::optional<std::size_t> parent) {
    if (!j.is_object()) error(at, "expected an object");
    if (!j.contains("type")) error(at, "missing \"type\"");
    const std::string type = text(j["type"], at + ".type");
    NodeSpec n;
    n.parent = parent;
    std::set<std::string> allowed = {"type", "instanceId", "children"};
    if (type == "rootBridge") {
      n.kind = NodeKind::rootBridge;
      allowed.insert("bus");
    } else if (type == "pciBridge") {
      n.kind = NodeKind::pciBridge;
      allowed.insert({"device", "function", "secondaryBus"});
    } else if (type == "pciDevice") {
      n.kind = NodeKind::pciDevice;
      allowed.insert({"device", "function"});
    } else if (type == "kestrel") {
      n.kind = NodeKind::kestrel;
      allowed.insert({"bus", "device", "function", "serialNumber", "model", "firmwareVersion", "linkWidth", "interfacePath",
                      "interfacePresent", "hardwareKey", "present", "registry"});
    } else if (type == "device") {
      n.kind = NodeKind::other;
      allowed.insert({"hardwareKey", "registry"});
    } else {
      error(at + ".type", "unknown type \"" + type + "\" (rootBridge, pciBridge, pciDevice, kestrel, device)");
    }
    if (n.kind == NodeKind::kestrel) allowed.insert("readWrite");
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!allowed.count(it.key())) error(at, "unknown member \"" + it.key() + "\" for type " + type);
    }
    auto need = [&](const char* key) -> const json& {
      if (!j.contains(key)) error(at, std::string("missing \"") + key + "\"");
      return j[key];
    };
    if (j.contains("instanceId")) n.instanceId = text(j["instanceId"], at + ".instanceId");
    if (n.kind == NodeKind::rootBridge) n.bus = number(need("bus"), at + ".bus", 255);
    if (n.kind == NodeKind::pciBridge) n.bus = number(need("secondaryBus"), at + ".secondaryBus", 255);
    if (n.kind == NodeKind::pciBridge || n.kind == NodeKind::pciDevice || n.kind == NodeKind::kestrel) {
      n.device = number(need("device"), at + ".device", 31);
      n.function = number(need("function"), at + ".function", 7);
    }
    if (n.kind == NodeKind::kestrel) {
      const bool pci = n.instanceId.empty() || n.instanceId.compare(0, 4, "PCI\\") == 0 ||
                       n.instanceId.compare(0, 4, "pci\\") == 0;
      if (j.contains("bus")) {
        if (pci) error(at + ".bus", "a PCI kestrel device takes its bus from its parent");
        n.bus = number(j["bus"], at + ".bus", 255);
      }
      if (j.contains("serialNumber")) n.serialNumber = text(j["serialNumber"], at + ".serialNumber");
      if (j.contains("model")) n.model = text(j["model"], at + ".model");
      if (j.contains("firmwareVersion")) n.firmwareVersion = text(j["firmwareVersion"], at + ".firmwareVersion");
      if (j.contains("linkWidth")) n.linkWidth = number(j["linkWidth"], at + ".linkWidth", 32);
      if (j.contains("interfacePath")) n.interfacePath = text(j["interfacePath"], at + ".interfacePath");
      if (j.contains("interfacePresent")) n.interfacePresent = flag(j["interfacePresent"], at + ".interfacePresent");
      if (j.contains("present")) n.present = flag(j["present"], at + ".present");
      if (j.contains("readWrite")) n.readWrite = flag(j["readWrite"], at + ".readWrite");
    }
    if (j.contains("hardwareKey")) n.hardwareKey = flag(j["hardwareKey"], at + ".hardwareKey");
    if (j.contains("registry")) {
      const json& r = j["registry"];
      if (!r.is_object()) error(at + ".registry", "expected an object of stores");
      for (auto store = r.begin(); store != r.end(); ++store) {
        const std::string sat = at + ".registry." + store.key();
        if (store->is_null()) {
          n.removedStores.push_back(store.key());
          continue;
        }
        if (!store->is_object()) error(sat, "expected an object of values (or null to leave the store out)");
        for (auto v = store->begin(); v != store->end(); ++v) {
          if (v->is_null()) {
            n.values.push_back({store.key(), v.key(), std::nullopt});
          } else {
            n.values.push_back({store.key(), v.key(), value(*v, sat + "." + v.key())});
          }
        }
      }
    }
    description.nodes.push_back(std::move(n));
    where.push_back(at);
    const std::size_t self = description.nodes.size() - 1;
    if (j.contains("children")) {
      const json& c = j["children"];
      if (!c.is_array()) error(at + ".children", "expected an array");
      for (std::size_t i = 0; i < c.size(); ++i) node(c[i], at + ".children[" + std::to_string(i) + "]", self);
    }
  }

  void document(const json& j) {
    if (!j.is_object()) error("top level", "expected an object with \"devices\"");
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() != "devices" && it.key() != "description") error("top level", "unknown member \"" + it.key() + "\"");
    }
    if (!j.contains("devices") || !j["devices"].is_array()) error("top level", "\"devices\" must be an array");
    const json& d = j["devices"];
    for (std::size_t i = 0; i < d.size(); ++i) node(d[i], "devices[" + std::to_string(i) + "]", std::nullopt);
  }

  // The tree's own consistency (buses, slots, names), reported at the node's JSON path.
  void check() const {
    try {
      detail::buildMachine(description);
    } catch (const std::invalid_argument& e) {
      std::string what = e.what();
      std::size_t index = 0;
      if (std::sscanf(what.c_str(), "node %zu: ", &index) == 1 && index < where.size()) {
        error(where[index], what.substr(what.find(": ") + 2));
      }
      error("devices", what);
    }
  }
};

}  // namespace

MachineSpec parseMachineJson(const std::string& text, const std::string& name) {
  Loader loader;
  loader.name = name;
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    throw MachineFileError("machine file '" + name + "': not valid JSON: " + e.what());
  }
  try {
    loader.document(j);
  } catch (const json::exception& e) {
    throw MachineFileError("machine file '" + name + "': " + e.what());
  }
  loader.check();
  return std::move(loader.description);
}

// Binary mode keeps the bytes as they are on disk. An empty file yields empty text, which the
// parser refuses as invalid JSON.
MachineSpec loadMachineFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MachineFileError("machine file '" + path + "': cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw MachineFileError("machine file '" + path + "': cannot be read");
  return parseMachineJson(text.str(), path);
}

}  // namespace simwin
