// The commands. Each opens its own session, does its work and returns its result as JSON
// (printed by output.cpp); failures come back as ApiError or UsageError.
#pragma once

#include "arguments.h"
#include "catalogue.h"
#include "output.h"

namespace kestrelctl {

// list: devices that answered and failed are both reported; failed is set when any device
// could not be opened.
Json runList(const Catalogue& catalogue, bool& failed);
Json runGet(const Invocation& invocation, const Catalogue& catalogue);
Json runSet(const Invocation& invocation, const Catalogue& catalogue);
Json runFirmwareLoad(const Invocation& invocation);
Json runFirmwareApply(const Invocation& invocation);

}  // namespace kestrelctl
