// A program that returns from main while 8 threads are inside the exports of libkestrel.so
// (linked as an application links it), reading an attribute or opening and closing sessions in a
// loop. The process must end with main's exit code, whatever the threads were doing.
//   returnWithCallers MODE [SPIN]   MODE: attributes, sessions or mixed (four of each);
//                                   SPIN: microseconds main waits once every thread is calling
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "include/kestrel.h"

namespace {

std::atomic<int> calling{0};

void readAttributes(uint32_t session, uint16_t device) {
  calling.fetch_add(1);
  for (;;) {
    uint32_t value = 0;
    CabledPcie_GetAttributeU32(session, device, 0x0004, &value);
  }
}

void openAndCloseSessions() {
  calling.fetch_add(1);
  for (;;) {
    uint32_t session = 0;
    if (CabledPcie_OpenSession(&session) == KESTREL_OK) CabledPcie_CloseSession(session);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "mixed";
  const long spin = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  uint32_t session = 0;
  if (CabledPcie_OpenSession(&session) != KESTREL_OK) return 3;
  uint16_t devices[8] = {};
  uint32_t count = 8;
  if (CabledPcie_GetDevices(session, devices, &count) != KESTREL_OK || count == 0) return 4;
  if (CabledPcie_OpenDeviceByDeviceIdentifier(session, devices[0]) != KESTREL_OK) return 5;
  for (int i = 0; i < 8; ++i) {
    const bool reads = mode == "attributes" || (mode == "mixed" && i % 2 == 0);
    if (reads) {
      std::thread(readAttributes, session, devices[0]).detach();
    } else {
      std::thread(openAndCloseSessions).detach();
    }
  }
  while (calling.load() < 8) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::microseconds(spin));
  return 0;  // the threads are still inside the library
}
