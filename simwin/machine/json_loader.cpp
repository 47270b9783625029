// Machine descriptions in JSON (doc/simwin-machine.md).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "simwin/kestrelDriver.h"
#include "simwin/machine/model.h"

namespace simwin {
namespace {

using nlohmann::json;

// The deepest JSON a description needs: an object and a children array per device level, and
// the registry's three levels below the deepest device.
constexpr std::size_t kMaxJsonDepth = 2 * kMaxDeviceDepth + 8;

[[noreturn]] void fail(const std::string& name, const std::string& at, const std::string& what) {
  throw MachineFileError("machine file '" + name + "': " + at + ": " + what);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Watches the parser, so that a bad document is refused before it is built: a key given twice
// in one object (registry store and value names regardless of case, as the registry compares
// them) and nesting deeper than simwin takes.
class ParseGuard {
 public:
  explicit ParseGuard(const std::string& name) : name_(name) {}

  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: enter(true); break;
      case json::parse_event_t::array_start: enter(false); break;
      case json::parse_event_t::key: key(parsed.get_ref<const std::string&>()); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: leave(); break;
      case json::parse_event_t::value: next(); break;
    }
    return true;
  }

 private:
  enum class Holds { other, devices, device, registry, store };
  struct Frame {
    bool object = false;
    Holds holds = Holds::other;
    std::string segment;    // how its parent reaches it: ".key" or "[i]"; "" for the document
    std::string key;        // objects: the member being read
    std::size_t index = 0;  // arrays: the element being read
    std::unordered_set<std::string> keys;
  };

  std::string path(std::size_t frames) const {
    std::string at;
    for (std::size_t i = 1; i < frames && i < frames_.size(); ++i) at += frames_[i].segment;
    if (at.empty()) return "top level";
    return at[0] == '.' ? at.substr(1) : at;
  }

  void enter(bool object) {
    Frame f;
    f.object = object;
    if (!frames_.empty()) {
      const Frame& parent = frames_.back();
      f.segment = parent.object ? "." + parent.key : "[" + std::to_string(parent.index) + "]";
      if (object && parent.holds == Holds::devices) {
        f.holds = Holds::device;
        if (deviceArrays_ > kMaxDeviceDepth) {
          fail(name_, path(3), "devices nested deeper than " + std::to_string(kMaxDeviceDepth) +
                                   " levels, the most simwin takes");
        }
      } else if (!object && ((frames_.size() == 1 && parent.key == "devices") ||
                             (parent.holds == Holds::device && parent.key == "children"))) {
        f.holds = Holds::devices;
      } else if (object && parent.holds == Holds::device && parent.key == "registry") {
        f.holds = Holds::registry;
      } else if (object && parent.holds == Holds::registry) {
        f.holds = Holds::store;
      }
    }
    if (frames_.size() >= kMaxJsonDepth) {
      fail(name_, path(3), "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    if (f.holds == Holds::devices) ++deviceArrays_;
    frames_.push_back(std::move(f));
  }

  void key(const std::string& k) {
    Frame& f = frames_.back();
    const bool registryName = f.holds == Holds::registry || f.holds == Holds::store;
    std::string folded = k;
    if (registryName) std::transform(folded.begin(), folded.end(), folded.begin(), detail::foldCase);
    if (!f.keys.insert(std::move(folded)).second) {
      fail(name_, path(frames_.size()),
           "\"" + k + "\" is given twice" + (registryName ? " (registry names ignore case)" : ""));
    }
    f.key = k;
  }

  void leave() {
    if (frames_.back().holds == Holds::devices) --deviceArrays_;
    frames_.pop_back();
    next();
  }

  void next() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }

  const std::string& name_;
  std::vector<Frame> frames_;
  std::size_t deviceArrays_ = 0;
};

struct Loader {
  std::string name;
  std::string folder;  // where an imageFile is: the description's folder
  MachineSpec description;
  struct Place {
    std::optional<std::size_t> parent;
    std::size_t position;
  };
  std::vector<Place> places;  // where each node is written, for its JSON path

  [[noreturn]] void error(const std::string& at, const std::string& what) const { fail(name, at, what); }

  std::string where(std::size_t node) const {
    std::vector<std::string> parts;
    for (std::optional<std::size_t> at = node; at; at = places[*at].parent) {
      parts.push_back((places[*at].parent ? "children[" : "devices[") + std::to_string(places[*at].position) + "]");
    }
    std::string path;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) path += (path.empty() ? "" : ".") + *part;
    return path;
  }

  uint64_t number64(const json& j, const std::string& at, uint64_t max) const {
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0)) {
      error(at, "expected a non-negative integer");
    }
    const uint64_t v = j.get<uint64_t>();
    if (v > max) error(at, std::to_string(v) + " is out of range 0.." + std::to_string(max));
    return v;
  }
  uint32_t number(const json& j, const std::string& at, uint64_t max) const {
    return static_cast<uint32_t>(number64(j, at, max));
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
    bytes.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
      auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        error(at, "\"" + s.substr(0, 64) + "\" is not hex");
      };
      bytes.push_back(static_cast<uint8_t>(digit(s[i]) * 16 + digit(s[i + 1])));
    }
    return bytes;
  }

  void onlyMembers(const json& j, const std::string& at, const std::set<std::string>& keys) const {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!keys.count(it.key())) error(at, "unknown member \"" + it.key() + "\"");
    }
  }

  // A driver's text: a string, or its bytes as {"hex": ...} when they are not UTF-8.
  std::string driverText(const json& j, const std::string& at) const {
    if (j.is_string()) return j.get<std::string>();
    if (!j.is_object() || !j.contains("hex")) error(at, "expected a string or {\"hex\": ...}");
    onlyMembers(j, at, {"hex"});
    const std::vector<uint8_t> bytes = hex(j["hex"], at + ".hex");
    return std::string(bytes.begin(), bytes.end());
  }

  // "major.minor.patch", as the driver reports versions.
  uint32_t version(const json& j, const std::string& at) const {
    const std::string s = text(j, at);
    uint32_t parts[3] = {};
    std::size_t part = 0, digits = 0;
    bool ok = true;
    for (char c : s) {
      if (c == '.' && digits > 0 && part < 2) {
        ++part;
        digits = 0;
      } else if (c >= '0' && c <= '9' && digits < 5) {
        parts[part] = parts[part] * 10 + static_cast<uint32_t>(c - '0');
        ++digits;
      } else {
        ok = false;
        break;
      }
    }
    if (!ok || part != 2 || digits == 0 || parts[0] > 0xFFFF || parts[1] > 0xFF || parts[2] > 0xFF) {
      error(at, "\"" + s.substr(0, 64) + "\" is not a version major.minor.patch (0..65535, 0..255, 0..255)");
    }
    return firmware::version(parts[0], parts[1], parts[2]);
  }

  uint32_t linkStateOf(const json& j, const std::string& at) const {
    const std::string s = text(j, at);
    if (s == "down") return linkState::kDown;
    if (s == "up") return linkState::kUp;
    if (s == "training") return linkState::kTraining;
    error(at, "\"" + s.substr(0, 64) + "\" is not a link state (down, up, training)");
  }

  StagedFirmware staged(const json& j, const std::string& at) const {
    if (!j.is_object()) error(at, "expected {\"version\": ..., \"hex\": ..., \"checksum\": ...}");
    onlyMembers(j, at, {"version", "checksum", "hex", "imageFile"});
    if (!j.contains("version")) error(at, "missing \"version\"");
    if (!j.contains("hex") && !j.contains("imageFile")) error(at, "missing \"hex\" (the image, or its \"imageFile\")");
    if (j.contains("hex") && j.contains("imageFile")) error(at, "give the image as one of \"hex\" and \"imageFile\", not both");
    StagedFirmware f;
    f.version = version(j["version"], at + ".version");
    if (j.contains("checksum")) f.checksum = number(j["checksum"], at + ".checksum", 0xFFFFFFFFu);
    if (j.contains("hex")) {
      f.image = hex(j["hex"], at + ".hex");
    } else {
      f.imageFile = text(j["imageFile"], at + ".imageFile");
      f.image = imageFile(f.imageFile, at + ".imageFile");
    }
    return f;
  }

  // The bytes of an image kept in a file of its own, named as a file beside the description.
  std::vector<uint8_t> imageFile(const std::string& file, const std::string& at) const {
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
        file.find('\0') != std::string::npos) {
      error(at, "\"" + file.substr(0, 64) + "\" is not the name of a file beside the description");
    }
    const std::string path = folder + "/" + file;
    std::ifstream in(path, std::ios::binary);
    if (!in) error(at, "the image file '" + path + "' cannot be opened");
    std::vector<uint8_t> bytes;
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      bytes.insert(bytes.end(), chunk, chunk + in.gcount());
      if (bytes.size() > firmware::kMaxImageSize) error(at, "the image file '" + path + "' is larger than 16 MiB");
    }
    if (in.bad()) error(at, "the image file '" + path + "' cannot be read");
    return bytes;
  }

  RegValue value(const json& j, const std::string& at) const {
    if (j.is_number()) return RegValue::dword(number(j, at, 0xFFFFFFFFu));
    if (j.is_string()) return RegValue::text(j.get<std::string>());
    if (!j.is_object()) error(at, "expected a number, a string or {\"type\": ..., \"value\" or \"hex\": ...}");
    onlyMembers(j, at, {"type", "value", "hex"});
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

  void registry(const json& r, const std::string& at, NodeSpec& n) const {
    if (!r.is_object()) error(at, "expected an object of stores");
    for (auto store = r.begin(); store != r.end(); ++store) {
      const std::string sat = at + "." + store.key();
      if (store->is_null()) {
        n.removedStores.push_back(store.key());
        continue;
      }
      if (!store->is_object()) error(sat, "expected an object of values (or null to leave the store out)");
      n.stores.push_back(store.key());
      for (auto v = store->begin(); v != store->end(); ++v) {
        if (v->is_null()) {
          n.values.push_back({store.key(), v.key(), std::nullopt});
        } else {
          n.values.push_back({store.key(), v.key(), value(*v, sat + "." + v.key())});
        }
      }
    }
  }

  void kestrel(const json& j, const std::string& at, NodeSpec& n) const {
    const bool pci = n.instanceId.empty() || upper(n.instanceId.substr(0, 4)) == "PCI\\";
    if (j.contains("bus")) {
      if (pci) error(at + ".bus", "a PCI kestrel device takes its bus from its parent");
      n.bus = number(j["bus"], at + ".bus", 255);
    }
    const std::pair<const char*, std::optional<std::string> NodeSpec::*> texts[] = {
        {"serialNumber", &NodeSpec::serialNumber}, {"model", &NodeSpec::model},
        {"firmwareVersion", &NodeSpec::firmwareVersion}, {"alias", &NodeSpec::alias}};
    for (const auto& t : texts) {
      if (j.contains(t.first)) n.*t.second = driverText(j[t.first], at + "." + t.first);
    }
    struct Number {
      const char* key;
      std::optional<uint32_t> NodeSpec::*member;
      uint32_t max;
    };
    const Number numbers[] = {{"vendorId", &NodeSpec::vendorId, 0xFFFFFFFFu},   {"deviceId", &NodeSpec::deviceId, 0xFFFFFFFFu},
                              {"linkSpeed", &NodeSpec::linkSpeed, 0xFFFFFFFFu}, {"linkWidth", &NodeSpec::linkWidth, 32},
                              {"temperature", &NodeSpec::temperature, 0xFFFFFFFFu}, {"beacon", &NodeSpec::beacon, 1}};
    for (const Number& k : numbers) {
      if (j.contains(k.key)) n.*k.member = number(j[k.key], at + "." + k.key, k.max);
    }
    if (j.contains("linkState")) n.linkState = linkStateOf(j["linkState"], at + ".linkState");
    if (j.contains("stagedFirmware")) n.stagedFirmware = staged(j["stagedFirmware"], at + ".stagedFirmware");
    if (j.contains("appliedFirmwareCount")) {
      n.appliedFirmwareCount = number64(j["appliedFirmwareCount"], at + ".appliedFirmwareCount", UINT64_MAX);
    }
    if (j.contains("requestLatencyUs")) n.requestLatencyUs = number(j["requestLatencyUs"], at + ".requestLatencyUs", 0xFFFFFFFFu);
    if (j.contains("firmwareLoadRate")) n.firmwareLoadRate = number(j["firmwareLoadRate"], at + ".firmwareLoadRate", 0xFFFFFFFFu);
    if (j.contains("interfacePath")) n.interfacePath = text(j["interfacePath"], at + ".interfacePath");
    if (j.contains("interfacePresent")) n.interfacePresent = flag(j["interfacePresent"], at + ".interfacePresent");
    if (j.contains("present")) n.present = flag(j["present"], at + ".present");
    if (j.contains("readWrite")) n.readWrite = flag(j["readWrite"], at + ".readWrite");
  }

  // Reads one node into the description; returns its children (null when it has none).
  const json* node(const json& j, const std::string& at, std::optional<std::size_t> parent) {
    if (!j.is_object()) error(at, "expected an object");
    if (!j.contains("type")) error(at, "missing \"type\"");
    const std::string type = text(j["type"], at + ".type");
    NodeSpec n;
    n.parent = parent;
    std::set<std::string> allowed = {"type", "instanceId", "children", "hardwareKey", "registry"};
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
      allowed.insert({"bus", "device", "function", "serialNumber", "model", "firmwareVersion", "vendorId", "deviceId",
                      "linkSpeed", "linkWidth", "linkState", "temperature", "alias", "beacon", "stagedFirmware",
                      "appliedFirmwareCount", "requestLatencyUs", "firmwareLoadRate", "interfacePath",
                      "interfacePresent", "present"});
    } else if (type == "device") {
      n.kind = NodeKind::other;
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
    if (n.instanceId.find('\0') != std::string::npos) {
      error(at + ".instanceId", "has a NUL character at offset " + std::to_string(n.instanceId.find('\0')));
    }
    if (n.kind == NodeKind::rootBridge) n.bus = number(need("bus"), at + ".bus", 255);
    if (n.kind == NodeKind::pciBridge) n.bus = number(need("secondaryBus"), at + ".secondaryBus", 255);
    if (n.kind == NodeKind::pciBridge || n.kind == NodeKind::pciDevice || n.kind == NodeKind::kestrel) {
      n.device = number(need("device"), at + ".device", 31);
      n.function = number(need("function"), at + ".function", 7);
    }
    if (n.kind == NodeKind::kestrel) kestrel(j, at, n);
    if (j.contains("hardwareKey")) n.hardwareKey = flag(j["hardwareKey"], at + ".hardwareKey");
    if (j.contains("registry")) registry(j["registry"], at + ".registry", n);
    description.nodes.push_back(std::move(n));
    if (!j.contains("children")) return nullptr;
    const json& c = j["children"];
    if (!c.is_array()) error(at + ".children", "expected an array");
    return &c;
  }

  // Walks the tree with a list of its own (not the call stack), parents before children.
  void document(const json& j) {
    if (!j.is_object()) error("top level", "expected an object with \"devices\"");
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() != "devices" && it.key() != "description") error("top level", "unknown member \"" + it.key() + "\"");
    }
    if (!j.contains("devices") || !j["devices"].is_array()) error("top level", "\"devices\" must be an array");
    struct Todo {
      const json* node;
      std::optional<std::size_t> parent;
      std::size_t position;
    };
    std::vector<Todo> todo;
    const json& d = j["devices"];
    for (std::size_t i = d.size(); i-- > 0;) todo.push_back({&d[i], std::nullopt, i});
    while (!todo.empty()) {
      const Todo next = todo.back();
      todo.pop_back();
      places.push_back({next.parent, next.position});
      const std::size_t self = places.size() - 1;
      const json* children = node(*next.node, where(self), next.parent);
      if (children == nullptr) continue;
      for (std::size_t i = children->size(); i-- > 0;) todo.push_back({&(*children)[i], self, i});
    }
  }

  // The tree's own consistency (buses, slots, names), reported at the node's JSON path.
  void check() const {
    try {
      detail::buildMachine(description);
    } catch (const std::invalid_argument& e) {
      std::string what = e.what();
      std::size_t index = 0;
      if (std::sscanf(what.c_str(), "node %zu: ", &index) == 1 && index < places.size()) {
        error(where(index), what.substr(what.find(": ") + 2));
      }
      error("devices", what);
    }
  }
};

}  // namespace

namespace {

MachineSpec parseIn(const std::string& text, const std::string& name, const std::string& folder) {
  Loader loader;
  loader.name = name;
  loader.folder = folder;
  ParseGuard guard(name);
  json j;
  try {
    j = json::parse(text, [&guard](int depth, json::parse_event_t event, json& parsed) {
      return guard(depth, event, parsed);
    });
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

}  // namespace

// Image files of a description given as text are looked for in the current folder.
MachineSpec parseMachineJson(const std::string& text, const std::string& name) { return parseIn(text, name, "."); }

MachineSpec loadMachineFile(const std::string& path) {
  // A folder opens and reads as nothing, which would be reported as JSON that ends at once.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    throw MachineFileError("machine file '" + path + "': cannot be opened: " + std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) throw MachineFileError("machine file '" + path + "': is a folder, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MachineFileError("machine file '" + path + "': cannot be opened: " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw MachineFileError("machine file '" + path + "': cannot be read");
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return parseIn(text.str(), path, folder);
}

}  // namespace simwin
