// How GoogleTest shows a host::Json in a failure message: its compact JSON text. The test
// precompiled header declares it for every test file, so GoogleTest's generic container printer
// is not instantiated for the JSON type (and its elements, recursively) in each of them. In the
// JSON type's own namespace, where GoogleTest's argument-dependent lookup of PrintTo finds it.
#pragma once

#include <ostream>

#include "host/json.hpp"

namespace nlohmann {

void PrintTo(const ordered_json& value, std::ostream* os);

}  // namespace nlohmann
