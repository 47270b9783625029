/*
 * Translates between numeric error codes and the text people type or read, with one table, kNames,
 * behind both directions and the help text. Parsing tries the table first and only then reads the
 * text as a decimal or 0x number, so a known name never reaches the digit checks. The way back
 * covers Win32 codes alone, because CONFIGRET values reuse the same small numbers. A choice of
 * default error by function name completes the set. Nothing here changes after start-up, so calls
 * need no order or lock.
 */
#include "errorNames.h"

#include <cctype>

#include "simwin/windows.h"

namespace simwin_tool {
namespace {

// A row of kNames; the flag decides whether the number may be turned back into this name.
struct Named {
  const char* name;
  uint32_t code;
  bool win32;  // false: a CONFIGRET
};

// CR_INVALID_POINTER and ERROR_PATH_NOT_FOUND are both 3, so a new CONFIGRET row must carry false
// or errorName could report it for a Win32 failure. Row order is also the order in the help text.
constexpr Named kNames[] = {
    {"ERROR_INVALID_FUNCTION", ERROR_INVALID_FUNCTION, true},
    {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, true},
    {"ERROR_PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND, true},
    {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, true},
    {"ERROR_INVALID_HANDLE", ERROR_INVALID_HANDLE, true},
    {"ERROR_NOT_ENOUGH_MEMORY", ERROR_NOT_ENOUGH_MEMORY, true},
    {"ERROR_INVALID_DATA", ERROR_INVALID_DATA, true},
    {"ERROR_NOT_READY", ERROR_NOT_READY, true},
    {"ERROR_GEN_FAILURE", ERROR_GEN_FAILURE, true},
    {"ERROR_NOT_SUPPORTED", ERROR_NOT_SUPPORTED, true},
    {"ERROR_INVALID_PARAMETER", ERROR_INVALID_PARAMETER, true},
    {"ERROR_SEM_TIMEOUT", ERROR_SEM_TIMEOUT, true},
    {"ERROR_INSUFFICIENT_BUFFER", ERROR_INSUFFICIENT_BUFFER, true},
    {"ERROR_BUSY", ERROR_BUSY, true},
    {"ERROR_MORE_DATA", ERROR_MORE_DATA, true},
    {"ERROR_NO_MORE_ITEMS", ERROR_NO_MORE_ITEMS, true},
    {"ERROR_OPERATION_ABORTED", ERROR_OPERATION_ABORTED, true},
    {"ERROR_IO_PENDING", ERROR_IO_PENDING, true},
    {"ERROR_IO_DEVICE", ERROR_IO_DEVICE, true},
    {"ERROR_NOT_FOUND", ERROR_NOT_FOUND, true},
    {"ERROR_INTERNAL_ERROR", ERROR_INTERNAL_ERROR, true},
    {"ERROR_NO_SYSTEM_RESOURCES", ERROR_NO_SYSTEM_RESOURCES, true},
    {"ERROR_DEVICE_REMOVED", ERROR_DEVICE_REMOVED, true},
    {"ERROR_INVALID_USER_BUFFER", ERROR_INVALID_USER_BUFFER, true},
    {"ERROR_KEY_DOES_NOT_EXIST", static_cast<uint32_t>(ERROR_KEY_DOES_NOT_EXIST), true},
    {"ERROR_NO_SUCH_DEVINST", static_cast<uint32_t>(ERROR_NO_SUCH_DEVINST), true},
    {"CR_OUT_OF_MEMORY", CR_OUT_OF_MEMORY, false},
    {"CR_INVALID_POINTER", CR_INVALID_POINTER, false},
    {"CR_NO_SUCH_DEVNODE", CR_NO_SUCH_DEVNODE, false},
    {"CR_FAILURE", CR_FAILURE, false},
    {"CR_BUFFER_SMALL", CR_BUFFER_SMALL, false},
};

}  // namespace

std::optional<uint32_t> parseErrorCode(const std::string& text) {
  for (const Named& n : kNames) {
    if (text == n.name) return n.code;
  }
  // A bare "0x" has size 2, so it counts as decimal and fails at the 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // The length cap keeps std::stoull from throwing: ten decimal digits reach at most 9999999999,
  // which fits 64 bits. Leading zeros count towards it.
  if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return std::nullopt;
  // std::stoull would skip leading blanks, accept a sign and stop quietly at trailing text, so
  // each character is checked first. The cast matters because a negative char is undefined for
  // isdigit.
  for (char c : digits) {
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) {
      return std::nullopt;
    }
  }
  const unsigned long long value = std::stoull(digits, nullptr, hex ? 16 : 10);
  // Only decimal input can get here too large, e.g. 4294967296; eight hex digits end at
  // 0xFFFFFFFF.
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::string errorName(uint32_t code) {
  for (const Named& n : kNames) {
    if (n.win32 && n.code == code) return n.name;
  }
  return "";
}

uint32_t defaultErrorFor(const std::string& function) {
  // rfind with position 0 can match only at the start, which makes it a prefix test: CM_Get_Parent
  // gets 19, DeviceIoControl gets 31.
  return function.rfind("CM_", 0) == 0 ? static_cast<uint32_t>(CR_FAILURE) : static_cast<uint32_t>(ERROR_GEN_FAILURE);
}

std::string knownErrorNames() {
  std::string all;
  for (const Named& n : kNames) all += (all.empty() ? "" : ", ") + std::string(n.name);
  return all;
}

}  // namespace simwin_tool
