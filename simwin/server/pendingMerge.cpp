// Temporary: stands in for machineRequests.cpp and stateFile.cpp until the driver's overlapped
// I/O and the machine snapshot they build on are merged; removed then.
#include <stdexcept>

#include "simwin/server/server.h"

namespace simwin {
namespace server {

bool handleMachine(Server&, Session&, const std::string&) { return false; }
void closeInDriver(ServerFile& file) { file.device->driver->cancel(file.id); }
void saveMachine(const std::string&) { throw std::runtime_error("saving the machine is not available in this build"); }

}  // namespace server
}  // namespace simwin
