#include "source/user/cSessionManager.h"

#include <algorithm>
#include <functional>
#include <typeinfo>

#include <boost/pointer_cast.hpp>

#include "source/user/makeDeviceIdentifier.h"
#include "zyvela/protons/driver/windowsU/tDeviceInterfaceProxy.h"
#include "zyerr/Exception.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {

using nZYVELA000::statusOf;
using nZYVELA000::tCriticalSectionGuard;
using nZYVELA000::tStatusScope;

namespace {

// One 4-byte bus property of the iterator's current device; a failed read is raised at once.
uint8_t readBusNumber(iDeviceIterator& iterator, const char* name) {
  uint32_t value = 0;
  {
    tStatusScope scope;
    iterator.getBusProperty(name, &value, sizeof value, nullptr, scope);
  }
  return static_cast<uint8_t>(value & 0xFFu);
}

// Every value from 1 to 4294967295 is a session's handle.
[[noreturn]] void noFreeHandle() { zyerr::throwError(-388833, "(-388830-3)", kSessionManagerFile, __LINE__); }

uint16_t currentIdentifier(iDeviceIterator& iterator) {
  const uint8_t bus = readBusNumber(iterator, "pciBusNumber");
  const uint8_t device = readBusNumber(iterator, "pciDeviceNumber");
  const uint8_t function = readBusNumber(iterator, "pciFunctionNumber");
  return makeDeviceIdentifier(bus, device, function);
}

}  // namespace

cSessionManager::cSessionManager(const boost::shared_ptr<iDeviceIterFactory>& factory, uint32_t firstHandle)
    : factory(factory), lock(statusOf(tStatusScope())), sessions(), nextFreshHandle(firstHandle) {}

cSessionManager::~cSessionManager() {
  // Each session goes as closeSession would take it, in ascending handle order.
  for (;;) {
    uint32_t handle = 0;
    {
      tCriticalSectionGuard guard(lock);
      if (sessions.empty()) break;
      handle = sessions.begin()->first;
    }
    closeSession(handle);
  }
}

uint32_t cSessionManager::openSession() {
  tCriticalSectionGuard guard(lock);

  if (freeHandles.empty() && nextFreshHandle == 0) noFreeHandle();

  boost::shared_ptr<iInterfaceDeviceIterator> iterator = factory->createIterator();
  tDeviceTable table;
  while (!iterator->isDone()) {
    // emplace keeps the entry of the device enumerated first.
    table.emplace(currentIdentifier(*iterator), tDeviceReference());
    iterator->next();
  }

  // The handle is chosen only now, after the system's calls of the enumeration: a session opened
  // from inside them (a hook calling back into the library; the locks are recursive) has taken its
  // own by then. The smallest handle from 1 upward not in use: the smallest closed one, else the
  // next fresh one. Room for every handle closeSession may give back, so that it never allocates.
  freeHandles.reserve(nextFreshHandle);
  const bool reuse = !freeHandles.empty();
  if (!reuse && nextFreshHandle == 0) noFreeHandle();
  const uint32_t handle = reuse ? freeHandles.front() : nextFreshHandle;
  sessions.emplace(handle, std::move(table));
  // Taken only now that the session exists.
  if (reuse) {
    std::pop_heap(freeHandles.begin(), freeHandles.end(), std::greater<uint32_t>());
    freeHandles.pop_back();
  } else {
    ++nextFreshHandle;
  }
  return handle;
}

void cSessionManager::closeSession(uint32_t session) {
  tCriticalSectionGuard guard(lock);
  lastFound = tLastFound();
  const auto found = sessions.find(session);
  if (found == sessions.end()) return;
  // The table and its device references go with the entry, closing every open device, except
  // those that a request under way still uses.
  if (requestsBeneath() != nullptr) {
    for (auto& entry : found->second) releaseDevice(entry.second);
  }
  sessions.erase(found);
  freeHandles.push_back(session);
  std::push_heap(freeHandles.begin(), freeHandles.end(), std::greater<uint32_t>());
}

void cSessionManager::getDevices(uint32_t session, uint16_t* devices, uint32_t* count) {
  if (count == nullptr) zyerr::throwError(-388831, "(-388830-1)", kSessionManagerFile, __LINE__);
  tCriticalSectionGuard guard(lock);

  const auto found = sessions.find(session);
  if (found == sessions.end()) zyerr::throwError(-388830, "(-388830-0)", kSessionManagerFile, __LINE__);
  const tDeviceTable& table = found->second;

  const uint32_t capacity = *count;
  const uint32_t number = static_cast<uint32_t>(table.size());
  *count = number;
  if (devices == nullptr || capacity < number)
    zyerr::throwError(-388838, "(-388830-8)", kSessionManagerFile, __LINE__);

  uint32_t index = 0;
  for (const auto& entry : table) devices[index++] = entry.first;
}

void cSessionManager::openDevice(uint32_t session, uint16_t identifier) {
  tCriticalSectionGuard guard(lock);
  lastFound = tLastFound();

  const auto found = sessions.find(session);
  if (found == sessions.end()) zyerr::throwError(-388830, "(-388830-0)", kSessionManagerFile, __LINE__);
  const auto entry = found->second.find(identifier);
  if (entry == found->second.end()) zyerr::throwError(-388839, "(-388830-9)", kSessionManagerFile, __LINE__);
  if (entry->second) zyerr::throwError(-388840, "(-388830-10)", kSessionManagerFile, __LINE__);

  // Found again by a fresh walk: the first present device with the identifier is opened.
  boost::shared_ptr<iInterfaceDeviceIterator> iterator = factory->createIterator();
  for (;;) {
    if (iterator->isDone()) zyerr::throwError(-388839, "(-388830-9)", kSessionManagerFile, __LINE__);
    if (currentIdentifier(*iterator) == identifier) break;
    iterator->next();
  }

  boost::shared_ptr<nZYVELA000::iInterfaceProxy> proxy;
  iterator->openInterface(proxy);
  tDeviceReference device = boost::dynamic_pointer_cast<iInterfaceProxy_KestrelInterface>(proxy);
  // The factory only makes kestrel proxies; anything else would leave the device unusable.
  if (!device) throw std::bad_cast();
  // Every request through it runs under lock.
  if (auto* platformProxy = dynamic_cast<nZYVELA000::tDeviceInterfaceProxy*>(device.get())) {
    platformProxy->setRequestsSerialised(true);
  }
  // Looked up again: a call made from inside the system's calls above (the lock is recursive)
  // may have closed the session or opened the device meanwhile. The new connection then goes.
  const auto now = sessions.find(session);
  if (now == sessions.end()) zyerr::throwError(-388830, "(-388830-0)", kSessionManagerFile, __LINE__);
  const auto slot = now->second.find(identifier);
  if (slot == now->second.end()) zyerr::throwError(-388839, "(-388830-9)", kSessionManagerFile, __LINE__);
  if (slot->second) zyerr::throwError(-388840, "(-388830-10)", kSessionManagerFile, __LINE__);
  slot->second = std::move(device);
}

void cSessionManager::closeDevice(uint32_t session, uint16_t identifier) {
  tCriticalSectionGuard guard(lock);
  lastFound = tLastFound();
  const auto found = sessions.find(session);
  if (found == sessions.end()) return;
  const auto entry = found->second.find(identifier);
  if (entry == found->second.end()) return;
  releaseDevice(entry->second);
}

void cSessionManager::releaseDevice(tDeviceReference& reference) {
  tDeviceInUse* holder = nullptr;
  for (tDeviceInUse* request = requestsBeneath(); request != nullptr; request = request->outer) {
    if (request->device == reference.get()) holder = request;
  }
  if (holder != nullptr) {
    holder->kept = std::move(reference);
  } else {
    reference.reset();
  }
}

iInterfaceProxy_KestrelInterface& cSessionManager::findOpenDevice(uint32_t session, uint16_t identifier) {
  if (lastFound.device != nullptr && lastFound.session == session && lastFound.identifier == identifier) {
    return *lastFound.device;
  }
  const auto found = sessions.find(session);
  if (found == sessions.end())
    zyerr::throwError(-388830, "(-388830-0)", kSessionManagerFile, kLineFindUnknownSession);
  const auto entry = found->second.find(identifier);
  if (entry == found->second.end())
    zyerr::throwError(-388839, "(-388830-9)", kSessionManagerFile, kLineFindUnknownDevice);
  if (!entry->second) zyerr::throwError(-388841, "(-388830-11)", kSessionManagerFile, kLineFindDeviceNotOpen);
  lastFound = tLastFound{session, identifier, entry->second.get()};
  return *entry->second;
}

}  // namespace nKestrel_19_5
