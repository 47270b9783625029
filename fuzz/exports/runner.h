// Runs one program of the exports target: installs its machine, arms its faults, makes its calls
// through the twelve exports with real buffers, and holds every answer, every Win32 call and
// what simwin holds open against the model. A mismatch is a finding: the machine, the input and
// the calls as a C program are written out before the target stops.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fuzz/exports/model.h"
#include "fuzz/exports/program.h"

namespace kestrelFuzz {
namespace exports {

// One call as it was made, for the replay.
struct Made {
  Call call;
  Resolved args;
  std::optional<Expected> expected;
  std::vector<Fault> armed;  // armed right before it
  unsigned long openAfter = 0;  // what the model expected simwin to hold after it, above its baseline
};

// Before the first input: the calls before any session, and the first session.
void initialise();
// 0, or -1 for an input that is no program or whose machine simwin refuses.
int run(const std::string& input);

// The replay of a run: machine.json, input.txt, replay.c and finding.txt in `folder`.
// How the target ends an input: every session closed, with nothing failing.
struct Ending {
  std::vector<uint32_t> sessions;
  unsigned long keptOpen = 0;  // what failed releases kept
};

// With an ending, the replay closes the sessions afterwards and checks what stays open.
void writeReplay(const std::string& folder, const Program& program, const std::vector<Made>& made,
                 const std::string& finding, const Ending* ending = nullptr);

}  // namespace exports
}  // namespace kestrelFuzz
