/*
 * Loads the shared library with dlopen and fills the function pointers inherited from
 * KestrelExports through dlsym, turning a failure into std::runtime_error. The constructor refuses
 * a library that is already in the process, then owns one handle, which unload or the destructor
 * gives back.
 */
#include "tests/library/support/kestrelLibrary.h"

#include <dlfcn.h>

#include <stdexcept>

namespace kestrelTest {

namespace {

template <typename F>
void resolve(void* handle, const char* name, F& target) {
  void* const address = dlsym(handle, name);
  if (address == nullptr) throw std::runtime_error(std::string("libkestrel.so lacks ") + name);
  target = reinterpret_cast<F>(address);
}

}  // namespace

bool KestrelLibrary::isLoaded() {
  // RTLD_NOLOAD loads nothing, but a handle it returns counts as a reference; without the dlclose
  // below, this probe would itself keep the library loaded.
  void* const handle = dlopen(KESTREL_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

KestrelLibrary::KestrelLibrary() {
  if (isLoaded()) throw std::runtime_error("libkestrel.so is loaded already");
  handle_ = dlopen(KESTREL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  try {
    resolve(handle_, "CabledPcie_OpenSession", openSession);
    resolve(handle_, "CabledPcie_CloseSession", closeSession);
    resolve(handle_, "CabledPcie_GetDevices", getDevices);
    resolve(handle_, "CabledPcie_OpenDeviceByPciLocation", openDeviceByPciLocation);
    resolve(handle_, "CabledPcie_OpenDeviceByDeviceIdentifier", openDeviceByDeviceIdentifier);
    resolve(handle_, "CabledPcie_CloseDevice", closeDevice);
    resolve(handle_, "CabledPcie_LoadFirmwareImage", loadFirmwareImage);
    resolve(handle_, "CabledPcie_ApplyFirmware", applyFirmware);
    resolve(handle_, "CabledPcie_GetAttributeUTF8", getAttributeUTF8);
    resolve(handle_, "CabledPcie_GetAttributeU32", getAttributeU32);
    resolve(handle_, "CabledPcie_SetAttributeUTF8", setAttributeUTF8);
    resolve(handle_, "CabledPcie_SetAttributeU32", setAttributeU32);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the handle has to be released
    // here.
    dlclose(handle_);
    throw;
  }
}

KestrelLibrary::~KestrelLibrary() { unload(); }

bool KestrelLibrary::unload() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
  // dlclose only drops one reference, so the answer comes from a fresh probe.
  return !isLoaded();
}

}  // namespace kestrelTest
