// What kestrelctl reads of an open device: the catalogue's readable attributes that it answers.
#pragma once

#include "catalogue.h"
#include "json.h"
#include "session.h"

namespace kestrelctl {

// Name -> value (number or text) of every readable catalogue attribute the device answers; an
// attribute that this device or driver version does not know is left out, not a failure.
Json readAttributes(const OpenDevice& device, const Catalogue& catalogue);

// Only the attributes the roles name (serial number, model, firmware version): enough for one
// line about the device.
Json readRoleAttributes(const OpenDevice& device, const Catalogue& catalogue);

}  // namespace kestrelctl
