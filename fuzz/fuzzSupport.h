// Helpers shared by the fuzz targets: failing loudly and the escaping rule written out again
// from its table, so the library's own writer is checked against an independent copy.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrelFuzz {

[[noreturn]] inline void fail(const char* target, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", target, what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline std::string escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == 0) break;
    switch (c) {
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

inline std::string stringMember(const std::string& name, const std::string& value) {
  return "\"" + escaped(name) + "\":\"" + escaped(value) + "\"";
}

inline std::string numberMember(const std::string& name, const std::string& digits) {
  return "\"" + escaped(name) + "\":" + digits;
}

// The text of a member once a chain appends it to model (an object or array ending in its bracket).
inline std::string appended(const std::string& model, const std::string& member) {
  const bool empty = model.size() == 2;
  return model.substr(0, model.size() - 1) + (empty ? "" : ",") + member + model.back();
}

inline uint64_t neededRoom(const std::string& model, const std::string& member) {
  return member.size() + (model.size() == 2 ? 0 : 1);
}

}  // namespace kestrelFuzz
