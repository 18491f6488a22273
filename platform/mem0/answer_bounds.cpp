#include "mem0/answer_bounds.hpp"

#include <optional>
#include <string>

#include "host/errors.hpp"
#include "host/json_cursor.hpp"

namespace mem0 {

namespace {

// Rows are mappings of at least "{}" and a separator: a shorter text cannot hold too many.
constexpr std::size_t MIN_ROW_BYTES = 3;

// The rows of `text` counted up to one past `cap`; nothing for a text of another shape.
std::optional<std::size_t> count_rows(std::string_view text, std::size_t cap) {
  host::JsonCursor cursor(text);
  std::size_t rows = 0;
  // Past the cap the text is refused whatever follows: the count stops there.
  struct Enough {};
  const auto count = [&] {
    cursor.read_array([&] {
      cursor.skip_value();
      if (++rows > cap) throw Enough{};
    });
  };
  try {
    if (cursor.peek() == '[') {
      count();
    } else {
      cursor.read_object([&](std::string_view key) {
        if (key == "results" && cursor.peek() == '[') count();
        else cursor.skip_value();
      });
    }
  } catch (const Enough&) {
    return rows;
  } catch (const host::JsonCursor::Unknown&) {
    return std::nullopt;
  }
  return rows;
}

}  // namespace

void check_answer_rows(std::string_view text) {
  if (text.size() < MIN_ROW_BYTES * MAX_ANSWER_ROWS) return;
  const std::optional<std::size_t> rows = count_rows(text, MAX_ANSWER_ROWS);
  if (rows && *rows > MAX_ANSWER_ROWS)
    throw host::ValueError("The memory service answered more than " + std::to_string(MAX_ANSWER_ROWS) +
                           " rows (MAX_ANSWER_ROWS)");
}

void ListingWalk::next_page() {
  if (_pages >= MAX_LISTING_PAGES)
    throw host::ValueError(_listing + " walk stopped after " + std::to_string(MAX_LISTING_PAGES) +
                           " pages (MAX_LISTING_PAGES) without reaching the end of the listing");
  ++_pages;
}

void ListingWalk::add_rows(std::size_t rows) {
  _rows += rows;
  if (_rows > MAX_LISTING_ROWS)
    throw host::ValueError(_listing + " walk stopped after " + std::to_string(_rows) +
                           " rows, past MAX_LISTING_ROWS (" + std::to_string(MAX_LISTING_ROWS) + ")");
}

}  // namespace mem0
