// Temporary: stands in for machineRequests.cpp until the driver's overlapped I/O it builds on is
// merged; removed then.
#include "simwin/server/server.h"

namespace simwin {
namespace server {

bool handleMachine(Server&, Session&, const std::string&) { return false; }
void closeInDriver(ServerFile& file) { file.device->driver->cancel(file.id); }

}  // namespace server
}  // namespace simwin
