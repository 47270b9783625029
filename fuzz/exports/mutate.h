// The exports target's custom mutator: programs made and changed one part at a time, each part
// kept valid (a machine simwin takes, faults of the library's Win32 calls with their plausible
// errors, calls of the twelve exports and the machine's own actions with their edge values).
#pragma once

#include "fuzz/exports/program.h"
#include "fuzz/support/random.h"

namespace kestrelFuzz {
namespace exports {

Program randomProgram(Random& random);
void mutateProgram(Program& program, Random& random);
Program crossOver(const Program& a, const Program& b, Random& random);

}  // namespace exports
}  // namespace kestrelFuzz
