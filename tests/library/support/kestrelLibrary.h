// libkestrel.so loaded afresh with dlopen, its twelve exports resolved, unloaded on destruction.
// The library must not be loaded already, so every instance starts with no session manager.
#pragma once

#include <string>

#include "include/kestrel.h"
#include "tests/support/kestrelExports.h"

namespace kestrelTest {

class KestrelLibrary : public KestrelExports {
 public:
  KestrelLibrary();  // throws std::runtime_error when the library is loaded already or cannot be
  ~KestrelLibrary();
  KestrelLibrary(const KestrelLibrary&) = delete;
  KestrelLibrary& operator=(const KestrelLibrary&) = delete;

  // dlclose, and whether the library is really gone from the process afterwards.
  bool unload();
  static bool isLoaded();

 private:
  void* handle_ = nullptr;
};

}  // namespace kestrelTest
