#include "mem0/vector_stores/stored_row_check.hpp"

#include <array>
#include <cmath>

namespace mem0::stored_row_check {
namespace {

constexpr std::array<const char*, 3> OWNER_KEYS{"user_id", "agent_id", "run_id"};

std::string kind_of(const host::Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a text";
  if (value.is_array()) return "a list";
  if (value.is_object()) return "a mapping";
  return "a value of no JSON kind";
}

}  // namespace

std::optional<std::string> vector_fault(std::span<const float> vector, std::size_t dims) {
  if (vector.size() != dims) {
    return "a vector of " + std::to_string(vector.size()) + " dimensions; the store's are " + std::to_string(dims);
  }
  double sum = 0;
  for (float x : vector) sum += static_cast<double>(x) * x;
  // A float squared stays far inside a double's range: the sum is finite exactly when every value is.
  if (!std::isfinite(sum)) {
    for (std::size_t i = 0; i < vector.size(); ++i) {
      if (!std::isfinite(vector[i])) {
        return "a vector whose element " + std::to_string(i) + " of " + std::to_string(dims) + " is " +
               (std::isnan(vector[i]) ? "NaN" : "infinite");
      }
    }
  }
  // Stored vectors are scaled to length 1 (all zeros stay zeros): any other length scores out of
  // cosine's range and ranks first or last for every query.
  if (sum != 0 && std::abs(sum - 1.0) > UNIT_LENGTH_TOLERANCE) {
    return "a vector of length " + std::to_string(std::sqrt(sum)) + ", where stored vectors are of length 1";
  }
  return std::nullopt;
}

std::optional<std::string> stored_width_fault(std::span<const std::uint8_t> bytes, std::size_t dims) {
  if (bytes.size() % sizeof(float) != 0) {
    return "a vector of " + std::to_string(bytes.size()) + " bytes, not a whole number of floats";
  }
  const std::size_t width = bytes.size() / sizeof(float);
  if (width != dims) return "a vector of " + std::to_string(width) + " dimensions; the store's are " + std::to_string(dims);
  return std::nullopt;
}

namespace {

// The fault of the first owner that is there (not null) and not a text.
std::optional<std::string> owner_fault(const host::Json& payload) {
  for (const char* key : OWNER_KEYS) {
    const auto found = payload.find(key);
    if (found != payload.end() && !found->is_null() && !found->is_string()) {
      return "its " + std::string(key) + " is " + kind_of(*found) + ", not a text";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> payload_fault(const host::Json& payload) {
  if (!payload.is_object()) return "a payload that is " + kind_of(payload) + ", not a mapping";
  // An owner is a text or nothing: a list of owners would be served to each of them, a number
  // to no one who asks by text.
  if (auto fault = owner_fault(payload)) return fault;
  // A row without a text is one the store keeps and always has (its filters read its other
  // keys); a text that is not one would be listed as whatever it holds.
  const auto data = payload.find("data");
  if (data != payload.end() && !data->is_string()) return "its data is " + kind_of(*data) + ", not a text";
  return std::nullopt;
}

bool owners_readable(const host::Json& payload) { return payload.is_object() && !owner_fault(payload); }

}  // namespace mem0::stored_row_check
