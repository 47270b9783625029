// What simwin status and simwin log print: text for people, JSON for scripts.
#pragma once

#include <ostream>
#include <vector>

#include "simwin/protocol/messages.h"

namespace simwin_tool {

void printStatus(std::ostream& out, const simwin::wire::StatusReply& status, bool json);
// devices: the machine's devices, to name each request's device by its identifier.
void printLog(std::ostream& out, const std::vector<simwin::wire::LogEntry>& entries,
              const std::vector<simwin::wire::DeviceState>& devices, bool json);

}  // namespace simwin_tool
