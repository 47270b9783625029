// The registry: keys below each device's hardware key, and RegOpenKeyExA / RegQueryValueExA /
// RegCloseKey with Windows' results. Registry calls never touch the last error.
#include <cstdint>
#include <cstring>

#include "simwin/machine/faults.h"
#include "simwin/machine/model.h"
#include "simwin/win32/objects.h"

namespace simwin {
namespace detail {

namespace {

struct KeyObject : Object {
  explicit KeyObject(std::shared_ptr<RegKey> k) : Object(Kind::key), key(std::move(k)) {}
  std::shared_ptr<RegKey> key;
};

// The predefined roots: empty apart from the usual top-level keys. Only the low 32 bits of a
// predefined key's value count, however it was widened to a pointer.
std::shared_ptr<RegKey> predefined(HKEY hkey) {
  static std::shared_ptr<RegKey>* roots = [] {
    auto* r = new std::shared_ptr<RegKey>[3];
    for (int i = 0; i < 3; ++i) r[i] = std::make_shared<RegKey>();
    auto version = r[2]->addSubkey("SOFTWARE")->addSubkey("Microsoft")->addSubkey("Windows NT")->addSubkey("CurrentVersion");
    version->values.emplace("CurrentVersion", simwin::RegValue::text("6.3"));
    version->values.emplace("ProductName", simwin::RegValue::text("Windows 10 Pro"));
    r[2]->addSubkey("SYSTEM")->addSubkey("CurrentControlSet");
    r[1]->addSubkey("Software");
    return r;
  }();
  const auto low = [](HKEY k) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(k)); };
  if (low(hkey) == low(HKEY_CLASSES_ROOT)) return roots[0];
  if (low(hkey) == low(HKEY_CURRENT_USER)) return roots[1];
  if (low(hkey) == low(HKEY_LOCAL_MACHINE)) return roots[2];
  return nullptr;
}

std::shared_ptr<RegKey> keyOf(HKEY hkey) {
  if (auto root = predefined(hkey)) return root;
  auto k = findAs<KeyObject>(reinterpret_cast<HANDLE>(hkey), Kind::key);
  return k ? k->key : nullptr;
}

}  // namespace

HKEY openKeyHandle(std::shared_ptr<RegKey> key) {
  return reinterpret_cast<HKEY>(insertHandle(std::make_shared<KeyObject>(std::move(key))));
}

}  // namespace detail
}  // namespace simwin

using namespace simwin::detail;

extern "C" {

LSTATUS WINAPI RegOpenKeyExA(HKEY parent, LPCSTR subKey, DWORD options, REGSAM, PHKEY result) {
  if (DWORD e = enterCall(Fn::RegOpenKeyExA)) {
    if (result != nullptr) *result = nullptr;
    return static_cast<LSTATUS>(e);
  }
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  if (parent == nullptr) return ERROR_INVALID_HANDLE;  // the result is left as it was
  *result = nullptr;
  std::shared_ptr<RegKey> key = keyOf(parent);
  if (!key) return ERROR_INVALID_HANDLE;
  if (options != 0 && options != 8 /* REG_OPTION_OPEN_LINK */) return ERROR_INVALID_PARAMETER;
  const bool noSubkey = subKey == nullptr || *subKey == 0;
  if (noSubkey && predefined(parent)) {
    *result = parent;  // the very value passed in, not a new handle
    return ERROR_SUCCESS;
  }
  if (!noSubkey && *subKey == '\\') return ERROR_BAD_PATHNAME;  // a path from the root, not below the key
  if (!noSubkey) {
    std::lock_guard<std::mutex> guard(registryMutex());
    const char* p = subKey;
    while (*p != 0) {
      const char* end = std::strchr(p, '\\');
      std::string part = end ? std::string(p, end) : std::string(p);
      if (!part.empty()) {
        key = key->subkey(part);
        if (!key) return ERROR_FILE_NOT_FOUND;
      }
      if (!end) break;
      p = end + 1;
    }
  }
  HKEY h = openKeyHandle(std::move(key));
  if (h == nullptr) return ERROR_NO_SYSTEM_RESOURCES;
  *result = h;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExA(HKEY hkey, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  if (DWORD e = enterCall(Fn::RegQueryValueExA)) return static_cast<LSTATUS>(e);
  std::shared_ptr<RegKey> key = keyOf(hkey);
  if (!key) return ERROR_INVALID_HANDLE;
  if (reserved != nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER;
  // Read before anything is written: lpType and lpcbData may point at one variable.
  const DWORD capacity = size != nullptr ? *size : 0;
  std::lock_guard<std::mutex> guard(registryMutex());
  simwin::RegValue* value = key->value(name ? name : "");
  if (value == nullptr) {
    if (type != nullptr) *type = REG_NONE;
    if (size != nullptr && data == nullptr) *size = 0;
    return ERROR_FILE_NOT_FOUND;
  }
  if (type != nullptr) *type = value->type;
  if (size == nullptr) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(value->data.size());
  if (data == nullptr) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (capacity < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed > 0) std::memcpy(data, value->data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hkey) {
  if (DWORD e = enterCall(Fn::RegCloseKey)) return static_cast<LSTATUS>(e);
  if (predefined(hkey)) return ERROR_SUCCESS;
  return removeHandle(reinterpret_cast<HANDLE>(hkey), Kind::key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // extern "C"
