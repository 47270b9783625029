// The platform under the proxy tests that run on simwin and, in the MinGW build, under Wine with
// the kestrel test driver (proxyOnSimwin.cpp, proxyOnWindows.cpp). Both drivers keep the same
// contract (doc/simulated-driver.md), reads and writes included.
#pragma once

#include <string>

namespace proxyOnDriver {

// Before each test: a kestrel device whose driver takes ReadFile and WriteFile; its interface
// path, or an empty text (the test fails) when there is none.
std::string prepareDevice();

// Objects this process holds open that the proxy's work creates (events, threads, files); a test
// compares the count before and after. -1 when it cannot be counted.
long openObjects();
// The same objects named one by one, for a failure message.
std::string describeOpenObjects();

// After each test: checks what the platform can check (simwin: nothing open at all).
void finishTest();

}  // namespace proxyOnDriver
