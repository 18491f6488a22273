// The one check of a row of the embedded "memory" store: asked of every row a write makes and of
// every row an open reads from the file, so a row the store serves is one it could have written.
//
//   if (auto fault = stored_row_check::vector_fault(floats, dims)) ...  // "a vector of 60 dimensions ..."
//   if (auto fault = stored_row_check::payload_fault(payload)) ...  // "its data is a number, not a text"
//
// A fault is a short phrase naming what is wrong, for a message or a warning naming the row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "host/json.hpp"

namespace mem0::stored_row_check {

// How far a stored vector's squared length may be from 1: a float rounding of a normalised
// vector stays far inside it, a flipped exponent bit far outside.
inline constexpr double UNIT_LENGTH_TOLERANCE = 1e-3;

// The fault of a vector as stored (scaled to length 1, or all zeros), `dims` floats wide.
std::optional<std::string> vector_fault(std::span<const float> vector, std::size_t dims);
// The fault of a vector's width as the file holds it (`bytes` of floats), before its floats are
// read: vector_fault() then checks them.
std::optional<std::string> stored_width_fault(std::span<const std::uint8_t> bytes, std::size_t dims);
// The fault of a payload: not a mapping, an owner ("user_id", "agent_id", "run_id") that is
// there, not null and not a text, or a "data" that is there and not a text. A payload without
// "data" passes: writes have always taken one.
std::optional<std::string> payload_fault(const host::Json& payload);
// Whether a payload names its owners as texts (or not at all): what a read needs to know whose
// row set aside it is.
bool owners_readable(const host::Json& payload);

}  // namespace mem0::stored_row_check
