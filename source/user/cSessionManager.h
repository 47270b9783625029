// The process's sessions and, per session, the devices it can use; every operation runs under
// the manager's one lock.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "codegen/iInterfaceProxy_KestrelInterface.h"
#include "source/devices/iDeviceIterFactory.h"
#include "zyvela/quarks/synchronization/tCriticalSection.h"
#include "zyvela/quarks/threadSafety.h"

namespace nKestrel_19_5 {

// Raise sites of the manager name this file, whichever of its sources holds them.
constexpr const char* kSessionManagerFile = "source/user/cSessionManager.cpp";

// Fixed lines of the raise sites that clients of the library know by number.
constexpr int kLineFindUnknownSession = 409;
constexpr int kLineFindUnknownDevice = 418;
constexpr int kLineFindDeviceNotOpen = 423;
constexpr int kLineGetAttributeUTF8NullSize = 249;
constexpr int kLineGetAttributeUTF8Failed = 273;
constexpr int kLineGetAttributeU32NullValue = 286;
constexpr int kLineSetAttributeUTF8BadValue = 314;
constexpr int kLineLoadFirmwareImageBadImage = 363;

class cSessionManager {
 public:
  using tDeviceReference = boost::shared_ptr<iInterfaceProxy_KestrelInterface>;
  using tDeviceTable = std::map<uint16_t, tDeviceReference>;

  // firstHandle: the first session handle to issue (after a fork, the next the parent's manager
  // would have issued, so that no handle of the parent's names a session of the new process).
  explicit cSessionManager(const boost::shared_ptr<iDeviceIterFactory>& factory, uint32_t firstHandle = 1);
  ~cSessionManager();
  cSessionManager(const cSessionManager&) = delete;
  cSessionManager& operator=(const cSessionManager&) = delete;
  cSessionManager(cSessionManager&&) = delete;
  cSessionManager& operator=(cSessionManager&&) = delete;

  uint32_t openSession() KESTREL_EXCLUDES(lock);
  void closeSession(uint32_t session) KESTREL_EXCLUDES(lock);
  void getDevices(uint32_t session, uint16_t* devices, uint32_t* count) KESTREL_EXCLUDES(lock);
  void openDevice(uint32_t session, uint16_t identifier) KESTREL_EXCLUDES(lock);
  void closeDevice(uint32_t session, uint16_t identifier) KESTREL_EXCLUDES(lock);

  void getAttributeUTF8(uint32_t session, uint16_t identifier, uint32_t attribute, char* value,
                        uint64_t* valueSize) KESTREL_EXCLUDES(lock);
  void getAttributeU32(uint32_t session, uint16_t identifier, uint32_t attribute, uint32_t* value) KESTREL_EXCLUDES(lock);
  void setAttributeUTF8(uint32_t session, uint16_t identifier, uint32_t attribute, const char* value,
                        uint64_t valueSize) KESTREL_EXCLUDES(lock);
  void setAttributeU32(uint32_t session, uint16_t identifier, uint32_t attribute, uint32_t value) KESTREL_EXCLUDES(lock);

  void loadFirmwareImage(uint32_t session, uint16_t identifier, uint32_t value1, uint32_t value2,
                         const uint8_t* image, uint64_t imageSize) KESTREL_EXCLUDES(lock);
  void applyFirmware(uint32_t session, uint32_t value, uint16_t identifier) KESTREL_EXCLUDES(lock);

  // Across a fork (Linux). A thread that forks from inside an operation (a call from inside one
  // of the library's own system calls) holds the lock across the fork, and in the new process
  // the threads that waited for it are forgotten. Otherwise the new process leaves the manager
  // as it was, never to be used or destroyed there: its lock no longer counts as open.
  bool heldByCaller() const { return lock.heldByCaller(); }
  // The next fresh handle, read without the lock by the new process's one thread.
  uint32_t abandonAfterFork() KESTREL_NO_THREAD_SAFETY_ANALYSIS {
    lock.deleteSection();
    return nextFreshHandle;
  }
  void holdAcrossFork() KESTREL_ACQUIRE(lock) { lock.enter(); }
  void releaseAfterFork(bool inNewProcess) KESTREL_RELEASE(lock) {
    if (inNewProcess) lock.forgetOtherThreads();
    lock.leave();
  }

 private:
  // The device of one request, from the lookup to the request's end. Every request runs on the
  // thread that holds lock, and one made from inside another (a hook of the system's call that
  // calls back into the library; the lock is recursive) runs nested within it, so the requests
  // under way form a chain on that thread's stack. A close meanwhile leaves the device's
  // reference to the outermost request that uses it, which lets go of it as it ends, still under
  // lock: the proxy stays alive for the whole request without a copy of the reference (and its
  // two atomic operations) on every request.
  class tDeviceInUse {
   public:
    tDeviceInUse(cSessionManager& manager, uint32_t session, uint16_t identifier) KESTREL_REQUIRES(manager.lock);
    // Runs within the operation's hold of lock (its guard is made first and goes last), which the
    // analysis cannot see through the reference.
    ~tDeviceInUse() KESTREL_NO_THREAD_SAFETY_ANALYSIS { manager.requests = outer; }
    tDeviceInUse(const tDeviceInUse&) = delete;
    tDeviceInUse& operator=(const tDeviceInUse&) = delete;

    iInterfaceProxy_KestrelInterface* operator->() const { return device; }

   private:
    friend class cSessionManager;
    cSessionManager& manager;
    iInterfaceProxy_KestrelInterface* device;
    tDeviceInUse* outer;
    tDeviceReference kept;  // the reference a close left to this request; released after it
  };

  // The open device's proxy; the caller holds lock.
  iInterfaceProxy_KestrelInterface& findOpenDevice(uint32_t session, uint16_t identifier) KESTREL_REQUIRES(lock);
  // Drops a device reference of the tables, or hands it to the outermost request that still uses
  // the device.
  void releaseDevice(tDeviceReference& reference) KESTREL_REQUIRES(lock);
  // The requests under way beneath the current call: none when it holds lock once. A chain left
  // then is of a thread the process lost inside a request (a fork on the Linux build), whose
  // frames are not to be read; it is dropped.
  tDeviceInUse* requestsBeneath() KESTREL_REQUIRES(lock) {
    if (lock.heldOnce()) requests = nullptr;
    return requests;
  }

  boost::shared_ptr<iDeviceIterFactory> factory;
  nZYVELA000::tCriticalSection lock;
  std::map<uint32_t, tDeviceTable> sessions KESTREL_GUARDED_BY(lock);
  // Every handle from nextFreshHandle up is free; the closed ones below it wait in freeHandles, a
  // heap with the smallest on top, so choosing a handle never walks the handles in use.
  uint32_t nextFreshHandle KESTREL_GUARDED_BY(lock) = 1;
  std::vector<uint32_t> freeHandles KESTREL_GUARDED_BY(lock);
  tDeviceInUse* requests KESTREL_GUARDED_BY(lock) = nullptr;  // the innermost request under way
  // The device the last lookup found, until a session or a device is opened or closed: a thread
  // that keeps talking to one device finds it without the two map lookups.
  struct tLastFound {
    uint32_t session = 0;
    uint16_t identifier = 0;
    iInterfaceProxy_KestrelInterface* device = nullptr;
  } lastFound KESTREL_GUARDED_BY(lock);
};

inline cSessionManager::tDeviceInUse::tDeviceInUse(cSessionManager& manager, uint32_t session, uint16_t identifier)
    : manager(manager), device(&manager.findOpenDevice(session, identifier)), outer(manager.requestsBeneath()) {
  manager.requests = this;
}

}  // namespace nKestrel_19_5
