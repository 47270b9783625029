// Configuration manager: the device tree walk. Unplugged kestrel devices drop out of the
// child and sibling lists; their own node still answers for its parent and ID.
#include <cstring>

#include "simwin/machine/faults.h"
#include "simwin/machine/model.h"

namespace simwin {
namespace detail {
namespace {

bool visible(const Machine& m, DEVINST devInst) {
  const Device* d = m.find(devInst);
  return d != nullptr && (!d->isKestrel || d->present.load());
}

// Shared checks; on success `device` is the node asked about.
CONFIGRET begin(PDEVINST out, DEVINST devInst, ULONG flags, const Machine& m, const Device*& device) {
  if (out == nullptr) return CR_INVALID_POINTER;
  *out = 0;
  if (flags != 0) return CR_INVALID_FLAG;
  device = m.find(devInst);
  return device == nullptr ? CR_NO_SUCH_DEVNODE : CR_SUCCESS;
}

}  // namespace
}  // namespace detail
}  // namespace simwin

using namespace simwin::detail;

extern "C" {

CONFIGRET WINAPI CM_Get_Parent(PDEVINST out, DEVINST devInst, ULONG flags) {
  if (DWORD e = enterCall(Fn::CM_Get_Parent)) return e;
  std::shared_ptr<Machine> m = currentMachine();
  const Device* d = nullptr;
  if (CONFIGRET r = begin(out, devInst, flags, *m, d)) return r;
  if (d->parent == 0) return CR_NO_SUCH_DEVNODE;
  *out = d->parent;
  return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Child(PDEVINST out, DEVINST devInst, ULONG flags) {
  if (DWORD e = enterCall(Fn::CM_Get_Child)) return e;
  std::shared_ptr<Machine> m = currentMachine();
  const Device* d = nullptr;
  if (CONFIGRET r = begin(out, devInst, flags, *m, d)) return r;
  for (DEVINST child : d->children) {
    if (visible(*m, child)) {
      *out = child;
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

CONFIGRET WINAPI CM_Get_Sibling(PDEVINST out, DEVINST devInst, ULONG flags) {
  if (DWORD e = enterCall(Fn::CM_Get_Sibling)) return e;
  std::shared_ptr<Machine> m = currentMachine();
  const Device* d = nullptr;
  if (CONFIGRET r = begin(out, devInst, flags, *m, d)) return r;
  const Device* parent = m->find(d->parent);
  if (parent == nullptr) return CR_NO_SUCH_DEVNODE;
  bool after = false;
  for (DEVINST sibling : parent->children) {
    if (after && visible(*m, sibling)) {
      *out = sibling;
      return CR_SUCCESS;
    }
    if (sibling == devInst) after = true;
  }
  return CR_NO_SUCH_DEVNODE;
}

CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST devInst, PSTR buffer, ULONG bufferLen, ULONG flags) {
  if (DWORD e = enterCall(Fn::CM_Get_Device_IDA)) return e;
  if (buffer == nullptr) return CR_INVALID_POINTER;
  if (flags != 0) return CR_INVALID_FLAG;
  std::shared_ptr<Machine> m = currentMachine();
  const Device* d = m->find(devInst);
  if (d == nullptr) return CR_NO_SUCH_DEVNODE;
  const std::string& id = d->instanceId;
  if (bufferLen < id.size() + 1) {  // as much as fits, no NUL
    std::memcpy(buffer, id.data(), bufferLen);
    return CR_BUFFER_SMALL;
  }
  std::memcpy(buffer, id.c_str(), id.size() + 1);
  return CR_SUCCESS;
}

}  // extern "C"
