// The commands. Each opens its own session, does its work and returns its result as JSON
// (printed by output.cpp); failures come back as ApiError, InputError or UsageError. watch and
// __complete print as they go.
#pragma once

#include "arguments.h"
#include "catalogue.h"
#include "output.h"

namespace kestrelctl {

// list: devices that answered and failed are both reported; failed is set when any device
// could not be opened.
Json runList(const Invocation& invocation, const Catalogue& catalogue, bool& failed);
Json runShow(const Invocation& invocation, const Catalogue& catalogue);
Json runGet(const Invocation& invocation, const Catalogue& catalogue);
Json runSet(const Invocation& invocation, const Catalogue& catalogue);
Json runFirmwareLoad(const Invocation& invocation, const Catalogue& catalogue);
Json runFirmwareApply(const Invocation& invocation, const Catalogue& catalogue);
// Until SIGINT or SIGTERM; returns the exit status.
int runWatch(const Invocation& invocation, const Catalogue& catalogue);
// Words for the shell's completion, one per line.
int runComplete(const Invocation& invocation, const Catalogue& catalogue);

}  // namespace kestrelctl
