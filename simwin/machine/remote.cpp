#include "simwin/machine/remote.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "simwin/machine.h"
#include "simwin/machine/faults.h"
#include "simwin/protocol/socket.h"

namespace simwin {
namespace detail {

// machine.cpp and faults.cpp.
std::shared_ptr<Machine> buildMachine(const MachineSpec& description, DEVINST firstDevInst);
bool ensureOwnMachine(std::string& problem);
void setRemoteArmedCalls(const std::vector<std::string>& functions);
void setUpDone(bool decided, bool machineReady);

namespace remote {
namespace {

enum Decision : int { kNone, kFailed, kOwn, kServer };

struct State {
  std::mutex setUpMutex;  // one thread sets the machine up at a time
  std::atomic<int> decision{kNone};
  bool here = false;      // serveMachine: never a client
  std::set<std::string> said;  // the problems said since the machine was last set up (setUpMutex)
  std::set<std::string> noted;  // the waits explained at calls that need no machine (setUpMutex)
  Client* client = nullptr;  // left to the end of the process: its receiver may run to the last moment
  std::mutex mutex;
  std::shared_ptr<Machine> replica;
  bool emptied = false;  // the replica is the empty machine of a lost server (guarded by mutex)
  uint64_t structure = 0;
};

State*& statePointer() {
  static State* s = new State;
  return s;
}
// Made at load, as everything a fork's child replaces (machine.cpp).
[[maybe_unused]] const bool kStateMadeAtLoad = statePointer() != nullptr;

State& state() { return *statePointer(); }

// The Win32 surface's way to set one of this process's events, and to know one (setEventSetter).
std::atomic<bool (*)(uint64_t)> gEventSetter{nullptr};
std::atomic<bool (*)(uint64_t)> gEventChecker{nullptr};


// A call that sets the machine up makes no Win32 call of its own; this keeps one that might from
// waiting for itself.
thread_local bool tSettingUp = false;

std::shared_ptr<Machine> emptyMachine() { return buildMachine(MachineSpec(), 0); }

// The replica once the server is gone: the empty machine, whoever finds out first.
void empty(State& s) {
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.emptied) return;
  }
  std::shared_ptr<Machine> none = emptyMachine();
  std::lock_guard<std::mutex> guard(s.mutex);
  if (s.emptied) return;
  s.replica = std::move(none);
  s.emptied = true;
}

// A replica from a snapshot's text; false when the server is gone or its text is bad.
bool install(State& s, const std::string& text, uint64_t structure, uint32_t first) {
  std::shared_ptr<Machine> next;
  try {
    next = buildMachine(parseMachineJson(text, "the machine server's snapshot"), first);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "simwin: the machine server on %s sent a machine this process cannot build: %s\n",
                 s.client->socket().c_str(), e.what());
    return false;
  }
  std::lock_guard<std::mutex> guard(s.mutex);
  // Checked under the lock that replica() takes: a server lost from here on is seen there.
  if (!s.client->alive()) return false;
  s.replica = std::move(next);
  s.structure = structure;
  return true;
}

// A new replica from the server's snapshot; false when the server is gone or its text is bad.
bool rebuild(State& s) {
  std::string text;
  uint64_t structure = 0;
  uint32_t first = 0;
  if (!s.client->snapshot(text, structure, first, false)) return false;
  return install(s, text, structure, first);
}

// True when connected; false with problem empty when an unchosen default socket has no server.
bool connect(State& s, const std::string& socket, bool chosen, std::string& problem) {
  struct stat st;
  if (chosen && ::stat(socket.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    // Refused alike, but "no machine server" would send the user to start one on a file.
    problem = "SIMWIN_SERVER=" + socket + ": '" + socket + "' is " +
              (S_ISDIR(st.st_mode) ? "a folder" : "not a socket") +
              "; SIMWIN_SERVER names the socket of a machine server ('simwin serve --socket PATH')";
    return false;
  }
  Client* c = nullptr;
  try {
    c = new Client(socket);
  } catch (const std::exception& e) {
    if (chosen) problem = "SIMWIN_SERVER=" + socket + ": " + e.what();
    return false;
  }
  s.client = c;
  c->signalEvent = [](uint64_t handle) {
    bool (*set)(uint64_t) = gEventSetter.load();
    return set != nullptr && set(handle);
  };
  c->isEvent = [](uint64_t handle) {
    bool (*check)(uint64_t) = gEventChecker.load();
    return check != nullptr && check(handle);
  };
  c->faultsArmed = [](const std::vector<std::string>& functions) { setRemoteArmedCalls(functions); };
  c->lostServer = [] { empty(state()); };
  setRemoteArmedCalls(c->armedAtStart());
  // The welcome carried the machine: no round trip for it.
  std::string text;
  uint64_t structure = 0;
  uint32_t first = 0;
  c->takeWelcomeMachine(text, structure, first);
  c->start();
  if (!install(s, text, structure, first)) {
    std::lock_guard<std::mutex> guard(s.mutex);
    if (!s.replica) s.replica = emptyMachine();
  }
  return true;
}

Decision decideNow(State& s, std::string& problem) {
  if (s.here) return kOwn;
  const char* server = std::getenv("SIMWIN_SERVER");
  if (server != nullptr && *server != 0) {
    if (std::string(server) == "off") return kOwn;
    return connect(s, server, true, problem) ? kServer : kFailed;
  }
  const char* machine = std::getenv("SIMWIN_MACHINE");
  if (machine != nullptr && *machine != 0) return kOwn;
  const std::string socket = sock::defaultSocketPath();
  struct stat st;
  if (!socket.empty() && ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      connect(s, socket, false, problem)) {
    return kServer;
  }
  return kOwn;  // without a live server on the default socket the machine is this process's
}

// Each problem once until it is mended: a process that keeps calling is not flooded, and one whose
// cause changes (a machine file written while the process retries) hears of the new one.
void say(State& s, const std::string& problem) {
  if (!s.said.insert(problem).second) return;
  std::fprintf(stderr, "simwin: %s; the calls that need the machine fail until that is mended\n", problem.c_str());
  std::fflush(stderr);
}

// A first attempt that kept a call needing no machine waiting (a server that takes the connection
// and never answers: a library's load, Python's import, stalls for the greeting's time) is
// explained there; the problem itself is said with the call that fails of it.
void noteWait(State& s, const std::string& problem) {
  if (!s.noted.insert(problem).second) return;
  std::fprintf(stderr, "simwin: %s; the calls that need the machine try again\n", problem.c_str());
  std::fflush(stderr);
}

}  // namespace

DWORD setUp(bool needMachine) {
  State& s = state();
  const int known = s.decision.load(std::memory_order_acquire);
  if (known == kServer || (!needMachine && known != kNone) || tSettingUp) return 0;
  std::lock_guard<std::mutex> guard(s.setUpMutex);
  tSettingUp = true;
  struct Done {
    ~Done() { tSettingUp = false; }
  } done;
  int decision = s.decision.load(std::memory_order_relaxed);
  if (decision == kNone || decision == kFailed) {
    std::string problem;
    const auto start = std::chrono::steady_clock::now();
    decision = decideNow(s, problem);
    s.decision.store(decision, std::memory_order_release);
    if (decision == kFailed) {
      // Said with the call that fails, not with the first call of the process (a library's load,
      // Python's import), where nothing the user sees has failed yet.
      if (!needMachine) {
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) noteWait(s, problem);
        return 0;
      }
      say(s, problem);
      return ERROR_NOT_READY;
    }
    s.said.clear();
    s.noted.clear();
    setUpDone(true, decision == kServer);
  }
  if (decision == kOwn && needMachine) {
    std::string problem;
    if (!ensureOwnMachine(problem)) {
      say(s, problem);
      return ERROR_NOT_READY;
    }
    s.said.clear();
    setUpDone(true, true);
  }
  return 0;
}

bool isClient() {
  setUp(false);
  return state().decision.load(std::memory_order_acquire) == kServer;
}

Client& client() { return *state().client; }

std::shared_ptr<Machine> replica() {
  State& s = state();
  if (!s.client->alive()) empty(s);
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.replica;
}

void refresh() {
  State& s = state();
  Client& c = *s.client;
  uint64_t structure = 0;
  std::vector<uint8_t> presence;
  // What the server sent since is read without waiting; the changes it holds are applied (the
  // hook below). Only when that cannot be done here is the server asked.
  if (!c.catchUp(structure, presence) && !c.epoch(structure, presence)) return;  // gone: the empty machine
  uint64_t known = 0;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    known = s.structure;
  }
  if (structure != known && !rebuild(s)) return;
  std::shared_ptr<Machine> m = replica();
  for (std::size_t i = 0; i < m->kestrels.size() && i < presence.size(); ++i) {
    m->kestrels[i]->present.store(presence[i] != 0);
  }
}

void setEventSetter(bool (*set)(uint64_t handle), bool (*isEvent)(uint64_t handle)) {
  gEventSetter.store(set);
  gEventChecker.store(isEvent);
}

void serveHere() {
  State& s = state();
  s.here = true;
  setUp(false);
}

std::string sharedMachineNote(const std::string& what) {
  return "simwin: this process uses the shared machine on " + state().client->socket() + "; " + what;
}

void forgetAfterFork(std::vector<void*>& kept) {
  State* old = statePointer();
  if (old->client != nullptr) old->client->forgetAfterFork();
  kept.push_back(old);
  State* fresh = new State;
  fresh->here = old->here;
  statePointer() = fresh;
}

}  // namespace remote
}  // namespace detail
}  // namespace simwin
