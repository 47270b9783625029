/*
 * Settles once whether this process uses a machine server and, if so, keeps a local replica of the
 * server's machine. Connecting creates the client, installs its callbacks, starts its receiver and
 * then builds the first replica from a snapshot. Later refreshes ask for the server's structure
 * number, rebuild only when it differs from the known one, and then copy the presence flags. The
 * single State is shared with the receiver thread, which swaps in an empty machine when the
 * connection is lost.
 */
#include "simwin/src/remote.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "simwin/machine.h"
#include "simwin/server/socket.h"
#include "simwin/src/faults.h"
#include "simwin/src/objects.h"

namespace simwin {
namespace detail {

// machine.cpp and faults.cpp.
std::shared_ptr<Machine> buildMachine(const MachineSpec& description, DEVINST firstDevInst);
void setRemoteArmedCalls(const std::vector<std::string>& functions);
void finishDecision();

namespace remote {
namespace {

// mutex guards replica and structure. The client pointer is set during the decision and not
// changed afterwards, so it is read without the lock.
struct State {
  std::once_flag decided;
  bool here = false;  // serveMachine: never a client
  Client* client = nullptr;  // left to the end of the process: its receiver may run to the last moment
  std::mutex mutex;
  std::shared_ptr<Machine> replica;
  uint64_t structure = 0;
};

State& state() {
  static State* s = new State;
  return *s;
}

std::shared_ptr<Machine> emptyMachine() { return buildMachine(MachineSpec(), 0); }

// A new replica from the server's snapshot; false when the server is gone or its text is bad.
bool rebuild(State& s) {
  std::string text;
  uint64_t structure = 0;
  uint32_t first = 0;
  if (!s.client->snapshot(text, structure, first)) return false;
  std::shared_ptr<Machine> next;
  try {
    // Parsing and building run before the mutex is taken, so readers of the replica wait only for
    // the pointer swap. Passing first keeps the device numbers equal to the server's.
    next = buildMachine(parseMachineJson(text, "the machine server's snapshot"), first);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simwin: the machine server on %s sent a machine this process cannot build: %s\n",
                 s.client->socket().c_str(), e.what());
    return false;
  }
  std::lock_guard<std::mutex> guard(s.mutex);
  // A server lost meanwhile has emptied the replica (lostServer), or is about to.
  if (!s.client->alive()) return false;
  // Replica and structure change under one lock, so the number describes the machine beside it.
  // Threads that still hold the old replica keep it alive through their shared_ptr.
  s.replica = std::move(next);
  s.structure = structure;
  return true;
}

void connect(State& s, const std::string& socket, bool chosen) {
  try {
    s.client = new Client(socket);
  } catch (const std::exception& e) {
    if (!chosen) return;  // the default socket without a live server: the machine is ours
    std::fprintf(stderr, "simwin: SIMWIN_SERVER=%s: %s\n", socket.c_str(), e.what());
    std::fflush(stderr);
    std::_Exit(2);
  }
  Client& c = *s.client;
  // The callbacks are installed before start(), since the receiver thread uses them without a
  // lock. This one returns false when the handle no longer names an event here.
  c.signalEvent = [](uint64_t handle) {
    auto event = findAs<EventObject>(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)), Kind::event);
    if (!event) return false;
    event->set();
    return true;
  };
  c.faultsArmed = [](const std::vector<std::string>& functions) { setRemoteArmedCalls(functions); };
  // The client is marked lost before this runs. A rebuild that takes the mutex later sees that and
  // stores nothing, and one that stored earlier is overwritten here.
  c.lostServer = [] {
    State& st = state();
    std::shared_ptr<Machine> empty = emptyMachine();
    std::lock_guard<std::mutex> guard(st.mutex);
    st.replica = std::move(empty);
  };
  // The greeting's list is applied before the receiver runs, so it cannot overwrite a newer list
  // that arrives as a message.
  setRemoteArmedCalls(c.armedAtStart());
  c.start();
  // The snapshot needs the running receiver, which delivers its answer. If it fails, an empty
  // machine keeps replica() from returning null.
  if (!rebuild(s)) {
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!s.replica) s.replica = emptyMachine();
  }
}

void decideNow(State& s) {
  if (s.here) return;
  const char* server = std::getenv("SIMWIN_SERVER");
  if (server != nullptr && *server != 0) {
    // "off" ends the decision here, with neither SIMWIN_MACHINE nor the default socket looked at.
    // An empty variable counts as unset.
    if (std::string(server) != "off") connect(s, server, true);
    return;
  }
  const char* machine = std::getenv("SIMWIN_MACHINE");
  if (machine != nullptr && *machine != 0) return;
  const std::string socket = sock::defaultSocketPath();
  struct stat st;
  if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) connect(s, socket, false);
}

}  // namespace

void decide() {
  State& s = state();
  // Concurrent first callers wait until the decision and the first replica are finished. Code that
  // runs inside must not call decide() or isClient(), since re-entering the same once_flag would
  // deadlock.
  std::call_once(s.decided, [&s] {
    decideNow(s);
    finishDecision();
  });
}

bool isClient() {
  decide();
  return state().client != nullptr;
}

Client& client() { return *state().client; }

std::shared_ptr<Machine> replica() {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.replica;
}

void refresh() {
  State& s = state();
  Client& c = *s.client;
  uint64_t structure = 0;
  std::vector<uint8_t> presence;
  if (!c.alive() || !c.epoch(structure, presence)) return;  // gone: the replica is empty already
  uint64_t known = 0;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    known = s.structure;
  }
  // With a known structure of 7, a reply of 7 costs no snapshot and only the presence flags are
  // copied, while a reply of 8 fetches and builds a new machine first.
  if (structure != known && !rebuild(s)) return;
  std::shared_ptr<Machine> m = replica();
  if (!c.alive()) return;
  // Flags are matched to devices by position in the interface order, and the shorter of the two
  // lists bounds the loop.
  for (std::size_t i = 0; i < m->kestrels.size() && i < presence.size(); ++i) {
    m->kestrels[i]->present.store(presence[i] != 0);
  }
}

void serveHere() {
  State& s = state();
  // The flag must be set before decide(), which reads it. It has an effect only when the decision
  // has not been made yet.
  s.here = true;
  decide();
}

std::string sharedMachineNote(const std::string& what) {
  return "simwin: this process uses the shared machine on " + state().client->socket() + "; " + what;
}

}  // namespace remote
}  // namespace detail
}  // namespace simwin
