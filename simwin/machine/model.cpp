// The live machine's registry keys, and the lock that guards every key and value of them.
#include "simwin/machine/model.h"

namespace simwin {
namespace detail {

namespace {
std::mutex*& registryMutexPointer() {
  static std::mutex* m = new std::mutex;
  return m;
}
// Made at load, as everything a fork's child replaces (machine.cpp).
[[maybe_unused]] const bool kRegistryLockMadeAtLoad = registryMutexPointer() != nullptr;
}  // namespace

void forgetRegistryLockAfterFork(std::vector<void*>& kept) {
  kept.push_back(registryMutexPointer());
  registryMutexPointer() = new std::mutex;
}

std::mutex& registryMutex() { return *registryMutexPointer(); }

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(foldCase(a[i]));
    const unsigned char y = static_cast<unsigned char>(foldCase(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::shared_ptr<RegKey> RegKey::subkey(const std::string& n) const {
  auto it = subkeys.find(n);
  return it == subkeys.end() ? nullptr : it->second;
}

std::shared_ptr<RegKey> RegKey::addSubkey(const std::string& n) {
  std::shared_ptr<RegKey>& k = subkeys[n];
  if (!k) {
    k = std::make_shared<RegKey>();
    k->name = n;
  }
  return k;
}

RegValue* RegKey::value(const std::string& n) {
  auto it = values.find(n);
  return it == values.end() ? nullptr : &it->second;
}

bool RegKey::removeValue(const std::string& n) { return values.erase(n) != 0; }

bool RegKey::removeSubkey(const std::string& n) { return subkeys.erase(n) != 0; }

}  // namespace detail
}  // namespace simwin
