// The twelve exports of kestrel, as function pointers resolved at run time, so a test can load
// the library afresh, use it and unload it again. The types come from the public header.
#pragma once

#include <string>

#include "include/kestrel.h"
#include "tests/support/kestrelExports.h"

namespace e2e {

using KestrelApi = kestrelTest::KestrelExports;

// What a platform provides to the end-to-end scenario: e2ePlatformWine.cpp under Wine,
// tests/e2e/e2ePlatformSimwin.cpp on simwin.
// Before each test: the machine holds the three devices in their default state (simwin builds it
// afresh; under Wine scripts/wine-e2e installed them before the program started).
void prepareMachine();
// Loads the library afresh and resolves all twelve exports; error says why not.
bool loadKestrel(KestrelApi& api, const char*& error);
// Unloads it (FreeLibrary / dlclose); true when the module is really gone afterwards.
bool unloadKestrel();
// Resources (handles, keys, device sets, ...) this process holds open right now; -1: unknown.
long openHandleCount();
// After each test, the library unloaded: what the test left open, empty when nothing (or when
// the platform cannot tell it from what the system keeps open per process).
std::string leftOpen();

}  // namespace e2e
