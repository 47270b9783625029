// A process on the shared machine: whether this process's machine is a server's, and the
// replica of that machine's device tree, registry and interfaces that SetupAPI, CM_* and Reg*
// read locally. Handles, last error, events, threads and critical sections stay in the process;
// files, requests and the driver are the server's.
//
// Decided at the process's first Win32 call: SIMWIN_SERVER=path uses that server (off: none);
// else, unless SIMWIN_MACHINE is set, a live server on the user's default socket; else the
// machine is the process's own, as without a server. A child made by fork decides anew.
#pragma once

#include <memory>
#include <vector>

#include "simwin/client/remote_client.h"
#include "simwin/machine/model.h"

namespace simwin {
namespace detail {
namespace remote {

// Chooses the machine and sets it up: at the process's first call, and again at each call that
// needs the machine (needMachine) until that succeeds. 0 when done, else ERROR_NOT_READY for a
// call that needs the machine: SIMWIN_SERVER names a server that cannot be reached, or
// SIMWIN_MACHINE a file that cannot be used; the problem is said once on standard error. Never
// ends the process. Cheap once the machine is set up.
DWORD setUp(bool needMachine);
// True when the machine is a server's.
bool isClient();
// The connection; only when isClient().
Client& client();
// The replica of the server's machine; an empty machine once the server is gone.
std::shared_ptr<Machine> replica();
// Brings the replica up to date. The welcome carried the machine, and the server sends every
// change of it to every process before the change is answered, so what has come is read (without
// waiting) and nothing more is asked; only while another thread of the process reads the
// connection does it ask the server (one round trip). A new snapshot only when the server's
// machine changed other than in presence.
void refresh();
// How the server's driver sets an event of this process, and how a handle is known for one:
// given by the Win32 surface, which owns the events, when simwin is loaded. Not through SetEvent,
// as a kernel driver sets an event itself.
void setEventSetter(bool (*set)(uint64_t handle), bool (*isEvent)(uint64_t handle));
// serveMachine: this process holds the machine itself, whatever the environment says.
void serveHere();
// "simwin: this process uses the shared machine on PATH; " + what, for refusals.
std::string sharedMachineNote(const std::string& what);
// In the child of a fork: the parent's connection and replica are left alone (kept reachable in
// kept), and the child chooses its machine anew at its first call.
void forgetAfterFork(std::vector<void*>& kept);

}  // namespace remote
}  // namespace detail
}  // namespace simwin
