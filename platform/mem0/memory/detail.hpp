// Internal to mem0; do not include directly.
//
// What the engine's operations (memory/main.cpp, memory/add.cpp) share.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"
#include "host/value.hpp"
#include "mem0/vector_stores/row_payload.hpp"
#include "vesk_core/logging.hpp"

namespace mem0::detail {

// The keys that say whose a memory is.
inline constexpr std::array<std::string_view, 3> IDENTITY_KEYS{"user_id", "agent_id", "run_id"};

// The engine's logger ("mem0.memory.main").
vesk_core::Logger& engine_logger();

// Now, in UTC, as ISO-8601 text with "+00:00".
std::string now_iso();

// The JSON form of a keyword argument that must hold plain data, with room for `room` more
// entries (a mapping that grows copies every entry it holds on each growth). Throws
// host::TypeError "<name> must be a mapping" for a non-map (null gives an empty object).
host::Json json_mapping(const host::Value* value, std::string_view name, std::size_t room = 0);

// The text of an optional text argument; host::TypeError "<name> must be a text" otherwise.
std::optional<std::string> optional_text(const host::Value::Map& kwargs, std::string_view name);

// The text under `key`, or nothing when absent or not a text.
std::optional<std::string> text_field(const host::Json& payload, std::string_view key);

// The entries of `payload` under the identity keys whose values are set (not null, not "").
host::Json identity_of(const host::Json& payload);

// The row of one stored memory as reads answer it; the payload's values move into it.
host::Json memory_row(const std::string& id, host::Json payload, std::optional<double> score);
// The same from a store's row: a payload the store shares is read in place, never copied whole.
host::Json memory_row(const std::string& id, RowPayload payload, std::optional<double> score);

}  // namespace mem0::detail
