#include "fuzz/exports/program.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "fuzz/support/machineMutator.h"

namespace kestrelFuzz {
namespace exports {

namespace {

constexpr const char* kOpNames[] = {"OpenSession", "CloseSession", "GetDevices", "OpenByLocation", "OpenById",
                                    "CloseDevice", "LoadFirmware", "ApplyFirmware", "GetText",     "GetNumber",
                                    "SetText",     "SetNumber",    "Unplug",     "Plug",           "ScriptReply",
                                    "ScriptFailure"};
static_assert(sizeof kOpNames / sizeof kOpNames[0] == static_cast<std::size_t>(Op::count), "a name per call");

// Which arguments each call takes.
struct Shape {
  bool session, device, attribute, value, value2, size, flags, location, bytes;
};

Shape shapeOf(Op op) {
  switch (op) {
    case Op::OpenSession: return {false, false, false, false, false, false, true, false, false};
    case Op::CloseSession: return {true, false, false, false, false, false, false, false, false};
    case Op::GetDevices: return {true, false, false, false, false, true, true, false, false};
    case Op::OpenByLocation: return {true, false, false, false, false, false, true, true, false};
    case Op::OpenById:
    case Op::CloseDevice: return {true, true, false, false, false, false, false, false, false};
    case Op::LoadFirmware: return {true, true, false, true, true, true, true, false, true};
    case Op::ApplyFirmware: return {true, true, false, true, false, false, false, false, false};
    case Op::GetText: return {true, true, true, false, false, true, true, false, false};
    case Op::GetNumber: return {true, true, true, false, false, false, true, false, false};
    case Op::SetText: return {true, true, true, false, false, true, true, false, true};
    case Op::SetNumber: return {true, true, true, true, false, false, false, false, false};
    case Op::Unplug:
    case Op::Plug: return {false, true, false, false, false, false, false, false, false};
    case Op::ScriptReply: return {false, true, false, true, false, true, false, false, false};
    case Op::ScriptFailure: return {false, true, false, true, false, false, false, false, false};
    default: return {};
  }
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool unhex(const std::string& text, std::vector<uint8_t>& bytes) {
  if (text.size() % 2 != 0) return false;
  bytes.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    const unsigned long value = std::strtoul(pair, &end, 16);
    if (end != pair + 2) return false;
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

bool number(const std::string& text, uint64_t& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoull(text.c_str(), &end, 0);
  return end == text.c_str() + text.size() && text[0] != '-';
}

template <typename T>
bool narrow(const std::string& text, T& out) {
  uint64_t value = 0;
  if (!number(text, value) || value > static_cast<uint64_t>(static_cast<T>(~T(0)))) return false;
  out = static_cast<T>(value);
  return true;
}

std::string sessionText(const Ref& r) { return r.indexed ? "#" + std::to_string(r.value) : std::to_string(r.value); }

std::string deviceText(const Ref& r) {
  if (r.indexed) return "@" + std::to_string(r.value);
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", r.value);
  return text;
}

bool parseRef(const std::string& text, char mark, Ref& r) {
  if (!text.empty() && text[0] == mark) {
    r.indexed = true;
    return narrow(text.substr(1), r.value) && r.value < 64;
  }
  r.indexed = false;
  return narrow(text, r.value);
}

bool parseCall(std::istringstream& words, Call& c) {
  std::string name;
  words >> name;
  bool known = false;
  for (std::size_t i = 0; i < static_cast<std::size_t>(Op::count); ++i) {
    if (name == kOpNames[i]) {
      c.op = static_cast<Op>(i);
      known = true;
    }
  }
  if (!known) return false;
  const Shape shape = shapeOf(c.op);
  std::string word;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    bool ok = false;
    if (key == "s" && shape.session) ok = parseRef(value, '#', c.session);
    else if (key == "d" && shape.device) ok = parseRef(value, '@', c.device) && (c.device.indexed || c.device.value <= 0xFFFF);
    else if (key == "a" && shape.attribute) ok = narrow(value, c.attribute);
    else if (key == "v" && shape.value) ok = narrow(value, c.value);
    else if (key == "v2" && shape.value2) {
      if (value == "sum") {
        c.flags |= kChecksumOfImage;
        ok = true;
      } else {
        ok = narrow(value, c.value2);
      }
    } else if (key == "size" && shape.size) ok = number(value, c.size);
    else if (key == "null" && shape.flags) {
      uint8_t nulls = 0;
      ok = narrow(value, nulls) && nulls <= 3;
      c.flags |= nulls;
    } else if (key == "bus" && shape.location) ok = narrow(value, c.bus);
    else if (key == "dev" && shape.location) ok = narrow(value, c.deviceNumber);
    else if (key == "fn" && shape.location) ok = narrow(value, c.function);
    else if (key == "hex" && shape.bytes) ok = unhex(value, c.bytes);
    if (!ok) return false;
  }
  if (c.op == Op::SetText && c.bytes.size() > kMaxTextBytes) return false;
  if (c.op == Op::LoadFirmware && c.bytes.size() > kMaxImageBytes) return false;
  return true;
}

}  // namespace

const char* nameOf(Op op) { return op < Op::count ? kOpNames[static_cast<std::size_t>(op)] : "?"; }

std::string formatProgram(const Program& program) {
  std::ostringstream out;
  out << "machine " << machineLine(program.machine) << "\n";
  for (const ScheduledFault& f : program.faults) {
    out << "fault " << f.before << " " << nameOf(f.fault.fn) << " skip=" << f.fault.skip << " count=" << f.fault.count
        << " error=" << f.fault.error << "\n";
  }
  for (const Call& c : program.calls) {
    const Shape shape = shapeOf(c.op);
    out << "call " << nameOf(c.op);
    if (shape.session) out << " s=" << sessionText(c.session);
    if (shape.device) out << " d=" << deviceText(c.device);
    if (shape.location) out << " bus=" << unsigned(c.bus) << " dev=" << unsigned(c.deviceNumber) << " fn=" << unsigned(c.function);
    if (shape.attribute) out << " a=" << c.attribute;
    if (shape.value) out << " v=" << c.value;
    if (shape.value2) {
      if (c.flags & kChecksumOfImage) out << " v2=sum";
      else out << " v2=" << c.value2;
    }
    if (shape.size) out << " size=" << c.size;
    if (shape.flags && (c.flags & 3)) out << " null=" << unsigned(c.flags & 3);
    if (shape.bytes && !c.bytes.empty()) out << " hex=" << hex(c.bytes);
    out << "\n";
  }
  return out.str();
}

std::optional<Program> parseProgram(const std::string& text) {
  Program p;
  std::istringstream lines(text);
  std::string line;
  bool haveMachine = false;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "machine" && !haveMachine) {
      std::optional<simwin::MachineSpec> m = parseMachineLine(line.substr(8));
      if (!m) return std::nullopt;
      p.machine = std::move(*m);
      haveMachine = true;
    } else if (kind == "fault") {
      ScheduledFault f;
      std::string before, function, skip, count, error;
      words >> before >> function >> skip >> count >> error;
      const std::optional<Win32> fn = win32Named(function);
      if (!fn || !narrow(before, f.before) || skip.rfind("skip=", 0) != 0 || count.rfind("count=", 0) != 0 ||
          error.rfind("error=", 0) != 0 || !narrow(skip.substr(5), f.fault.skip) ||
          !narrow(count.substr(6), f.fault.count) || !narrow(error.substr(6), f.fault.error) || f.fault.error == 0 ||
          p.faults.size() >= kMaxFaults) {
        return std::nullopt;
      }
      f.fault.fn = *fn;
      p.faults.push_back(f);
    } else if (kind == "call") {
      Call c;
      if (!parseCall(words, c) || p.calls.size() >= kMaxCalls) return std::nullopt;
      p.calls.push_back(std::move(c));
    } else {
      return std::nullopt;
    }
  }
  if (!haveMachine) return std::nullopt;
  return p;
}

}  // namespace exports
}  // namespace kestrelFuzz
