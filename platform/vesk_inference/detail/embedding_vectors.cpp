#include "vesk_inference/detail/embedding_vectors.hpp"

#include <algorithm>
#include <utility>

#include "host/json.hpp"
#include "host/json_cursor.hpp"

namespace vesk_inference::detail {
namespace embedding_vectors_file {

using host::JsonCursor;
using Unknown = JsonCursor::Unknown;

// Room made up front for one vector at most: a hint past it grows as the numbers come.
constexpr std::size_t MAX_RESERVED_WIDTH = 16'384;

std::vector<double> read_numbers(JsonCursor& cursor, std::size_t width_hint) {
  if (cursor.peek() != '[') throw Unknown{};
  std::vector<double> numbers;
  numbers.reserve(std::min(width_hint, MAX_RESERVED_WIDTH));
  cursor.read_array([&] {
    const host::Json number = cursor.value();
    if (!number.is_number()) throw Unknown{};  // the tree reports it
    numbers.push_back(number.get<double>());
  });
  return numbers;
}

// One item of "data", put in the slot its "index" (or its position) names.
void read_item(JsonCursor& cursor, std::size_t position, std::vector<std::optional<std::vector<double>>>& slots,
               std::size_t& width_hint) {
  if (position >= slots.size() || cursor.peek() != '{') throw Unknown{};
  std::optional<std::size_t> index;
  std::optional<std::vector<double>> vector;
  cursor.read_object([&](std::string_view key) {
    if (key == "index") {
      if (index) throw Unknown{};  // the tree keeps the last of repeated keys
      const host::Json given = cursor.value();
      if (!given.is_number_integer() || given.get<long long>() < 0 ||
          given.get<long long>() >= static_cast<long long>(slots.size()))
        throw Unknown{};
      index = given.get<std::size_t>();
    } else if (key == "embedding") {
      if (vector) throw Unknown{};
      vector = read_numbers(cursor, width_hint);
    } else {
      cursor.skip_value();
    }
  });
  if (!vector) throw Unknown{};
  std::optional<std::vector<double>>& slot = slots[index.value_or(position)];
  if (slot) throw Unknown{};
  width_hint = vector->size();  // the next vector is most likely as wide
  slot = std::move(vector);
}

std::vector<std::vector<double>> read_body(std::string_view body, std::size_t count, std::size_t width_hint) {
  JsonCursor cursor(body);
  std::vector<std::optional<std::vector<double>>> slots(count);
  bool found = false;
  std::size_t items = 0;
  cursor.read_object([&](std::string_view key) {
    if (key != "data") return cursor.skip_value();
    if (found || cursor.peek() != '[') throw Unknown{};
    found = true;
    cursor.read_array([&] { read_item(cursor, items++, slots, width_hint); });
  });
  cursor.expect_end();
  if (!found || items != count) throw Unknown{};
  std::vector<std::vector<double>> vectors;
  vectors.reserve(count);
  for (auto& slot : slots) vectors.push_back(std::move(*slot));  // count items, no slot twice: all filled
  return vectors;
}

}  // namespace embedding_vectors_file

std::optional<std::vector<std::vector<double>>> embedding_vectors_in_one_pass(std::string_view body,
                                                                              std::size_t count,
                                                                              std::size_t width_hint) {
  try {
    return embedding_vectors_file::read_body(body, count, width_hint);
  } catch (const embedding_vectors_file::Unknown&) {
    return std::nullopt;
  }
}

}  // namespace vesk_inference::detail
