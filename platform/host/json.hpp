// The one JSON type of the project: an insertion-ordered mapping, like a Python dict.
#pragma once

#include <nlohmann/json.hpp>

namespace host {

using Json = nlohmann::ordered_json;

}  // namespace host
