// The JSON type of kestrelctl: members keep the order they were written in.
#pragma once

#include <nlohmann/json.hpp>

namespace kestrelctl {

using Json = nlohmann::ordered_json;

}  // namespace kestrelctl
