// __complete: what the bash completion offers, read fresh on every <Tab>.
#include <iostream>

#include "commands.h"
#include "session.h"

namespace kestrelctl {

int runComplete(const Invocation& invocation, const Catalogue& catalogue) {
  if (invocation.completeWhat == "attributes" || invocation.completeWhat == "writable-attributes") {
    // set is offered only what can be written.
    const bool writableOnly = invocation.completeWhat == "writable-attributes";
    for (const Attribute& attribute : catalogue.attributes()) {
      if (!writableOnly || attribute.writable()) std::cout << attribute.name << '\n';
    }
    return exitOk;
  }
  // Devices: one session, no device opened. A failure just offers nothing.
  try {
    Session session;
    for (uint16_t identifier : session.devices()) {
      std::cout << formatIdentifier(identifier) << '\n' << formatLocation(identifier) << '\n';
    }
  } catch (const ApiError&) {
  }
  return exitOk;
}

}  // namespace kestrelctl
