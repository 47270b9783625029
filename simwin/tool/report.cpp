#include "report.h"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "codegen/kestrelProtocol.h"
#include "errorNames.h"

namespace simwin_tool {
namespace {

using simwin::wire::DeviceState;

// The '*' takes the minimum width from digits and pads with zeros: hex(0x10, 4) gives "0x0010". A
// wider value is not cut, and even eight digits fit the buffer.
std::string hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

// Splits the identifier as PCI does: 8 bits of bus, 5 of device, 3 of function. 0x0010 gives
// 00:02.0, and 0x0123 gives 01:04.3.
std::string location(uint16_t identifier) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x.%x", identifier >> 8, (identifier >> 3) & 0x1F, identifier & 7);
  return text;
}

// Falls back to the instance ID when the list has no such device, so an entry is never left
// without a name.
std::string deviceName(const std::string& instanceId, const std::vector<DeviceState>& devices) {
  for (const DeviceState& d : devices) {
    if (d.instanceId == instanceId) return hex(d.identifier, 4);
  }
  return instanceId;
}

// An unknown code gives an empty string, not null, because the result goes straight to a %s and
// into JSON.
const char* requestName(uint32_t code) {
  switch (code) {
    case KESTREL_IOCTL_GET_ATTRIBUTE: return "get attribute";
    case KESTREL_IOCTL_SET_ATTRIBUTE: return "set attribute";
    case KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE: return "load firmware";
    case KESTREL_IOCTL_APPLY_FIRMWARE: return "apply firmware";
    case ZYVELA_IOCTL_ASYNC_START: return "start call";
    case ZYVELA_IOCTL_ASYNC_STOP: return "stop call";
    default: return "";
  }
}

// Tests finished first, since error and bytes mean nothing while a request is pending. Error 1617
// reads "ERROR_DEVICE_REMOVED (1617)"; a code without a known name, such as 5000, reads "error
// (5000)".
std::string result(const simwin::wire::LogEntry& e) {
  if (!e.finished) return "pending";
  std::string text;
  if (e.error == 0) {
    text = "done, " + std::to_string(e.bytes) + " bytes";
  } else {
    const std::string name = errorName(e.error);
    text = (name.empty() ? "error" : name) + " (" + std::to_string(e.error) + ")";
  }
  // Added after success and failure alike, as the driver's status is separate from the Win32
  // error.
  if (e.hasStatus) text += ", driver status " + std::to_string(e.status);
  return text;
}

// Any value other than machine reads as "control".
const char* roleName(uint8_t role) { return role == static_cast<uint8_t>(simwin::wire::Role::machine) ? "machine" : "control"; }

}  // namespace

void printStatus(std::ostream& out, const simwin::wire::StatusReply& s, bool json) {
  if (json) {
    nlohmann::json j;
    j["server"] = {{"pid", s.serverPid}, {"socket", s.socket}, {"stateFile", s.stateFile},
                   {"stateKept", s.stateFile.empty() ? false : s.stateProblem.empty()}, {"stateProblem", s.stateProblem},
                   {"logFile", s.logFile}, {"epoch", s.epoch}};
    j["devices"] = nlohmann::json::array();
    for (const DeviceState& d : s.devices) {
      j["devices"].push_back({{"identifier", hex(d.identifier, 4)},
                              {"location", location(d.identifier)},
                              {"instanceId", d.instanceId},
                              {"interfacePath", d.interfacePath},
                              {"present", d.present != 0}});
    }
    j["clients"] = nlohmann::json::array();
    for (const auto& c : s.clients) {
      nlohmann::json handles = nlohmann::json::array();
      for (const auto& f : c.files) {
        handles.push_back({{"device", deviceName(f.instanceId, s.devices)}, {"instanceId", f.instanceId},
                           {"pending", f.pending}});
      }
      j["clients"].push_back({{"pid", c.pid}, {"program", c.program}, {"role", roleName(c.role)}, {"handles", handles}});
    }
    j["armedCalls"] = s.armedCalls;
    out << j.dump(2) << "\n";
    return;
  }
  out << "machine server pid " << s.serverPid << " on " << s.socket << "\n";
  if (!s.stateFile.empty()) {
    if (s.stateProblem.empty()) {
      out << "state kept in " << s.stateFile << "\n";
    } else {
      out << "state NOT kept in " << s.stateFile << ": the last write failed: " << s.stateProblem << "\n";
    }
  }
  if (!s.logFile.empty()) out << "messages in " << s.logFile << "\n";
  out << "devices:\n";
  if (s.devices.empty()) out << "  (none)\n";
  for (const DeviceState& d : s.devices) {
    char line[64];
    std::snprintf(line, sizeof line, "  %s  %s  %-9s  ", hex(d.identifier, 4).c_str(), location(d.identifier).c_str(),
                  d.present ? "present" : "unplugged");
    out << line << d.instanceId << "\n";
  }
  out << "clients:\n";
  bool any = false;
  for (const auto& c : s.clients) {
    if (c.role != static_cast<uint8_t>(simwin::wire::Role::machine)) continue;
    any = true;
    out << "  pid " << c.pid << " " << (c.program.empty() ? "?" : c.program) << ": " << c.files.size()
        << (c.files.size() == 1 ? " open handle" : " open handles") << "\n";
    for (const auto& f : c.files) {
      out << "    " << deviceName(f.instanceId, s.devices);
      if (f.pending > 0) out << " (" << f.pending << " pending)";
      out << "\n";
    }
  }
  if (!any) out << "  (none)\n";
  if (!s.armedCalls.empty()) {
    out << "armed calls:\n";
    for (const auto& a : s.armedCalls) out << "  " << a << "\n";
  }
}

void printLog(std::ostream& out, const std::vector<simwin::wire::LogEntry>& entries,
              const std::vector<DeviceState>& devices, bool json) {
  if (json) {
    nlohmann::json j = nlohmann::json::array();
    for (const auto& e : entries) {
      nlohmann::json entry = {{"sequence", e.sequence},
                              {"device", deviceName(e.instanceId, devices)},
                              {"instanceId", e.instanceId},
                              {"pid", e.pid},
                              {"code", hex(e.code, 8)},
                              {"request", requestName(e.code)},
                              {"inputSize", e.inputSize},
                              {"outputSize", e.outputSize},
                              {"finished", e.finished != 0}};
      // Left out while the request is pending, so a script cannot mistake a zero for success.
      if (e.finished) {
        entry["error"] = e.error;
        entry["bytes"] = e.bytes;
      }
      if (e.hasStatus) entry["status"] = e.status;
      j.push_back(entry);
    }
    out << j.dump(2) << "\n";
    return;
  }
  if (entries.empty()) {
    out << "no requests\n";
    return;
  }
  char line[160];
  // The widths must match those of the row format below. REQUEST has 14 columns for "apply
  // firmware", the longest name, and CODE has 10 for "0x" and eight digits.
  std::snprintf(line, sizeof line, "%6s  %7s  %-6s  %-10s  %-14s  %6s  %6s  %s\n", "SEQ", "PID", "DEVICE", "CODE",
                "REQUEST", "IN", "OUT", "RESULT");
  out << line;
  for (const auto& e : entries) {
    // The cast gives %llu exactly the type it expects, whatever 64-bit type sequence has. The
    // result comes last and unpadded, so its length cannot disturb the columns.
    std::snprintf(line, sizeof line, "%6llu  %7u  %-6s  %-10s  %-14s  %6u  %6u  ",
                  static_cast<unsigned long long>(e.sequence), e.pid, deviceName(e.instanceId, devices).c_str(),
                  hex(e.code, 8).c_str(), requestName(e.code), e.inputSize, e.outputSize);
    out << line << result(e) << "\n";
  }
}

}  // namespace simwin_tool
