// Kestrel devices of the server's machine by the names users give them.
#pragma once

#include <memory>
#include <string>

#include "simwin/machine/model.h"

namespace simwin {
namespace server {

// bus * 256 + device * 8 + function, as the library numbers the device: from the BusProperties
// values of its hardware key where they are DWORDs, else from its location.
uint16_t identifierOf(const detail::Device& device);

// "0x0010" (identifier, hex), "00:02.0" or "0000:00:02.0" (bus:device.function, hex, as lspci
// writes it) or an instance ID. Throws std::invalid_argument with a message for the user.
std::shared_ptr<detail::Device> findKestrel(const detail::Machine& machine, const std::string& name);

// "0x0010".
std::string identifierText(uint16_t identifier);

}  // namespace server
}  // namespace simwin
