/*
 * Header fields sit in one vector in arrival order and are found by linear scan, so repeated names
 * survive. Lookup, replacement, removal and equality all match names through header_name_equals,
 * so they agree on what counts as the same field. The status error holds its own headers, endpoint
 * and body head, so it can outlive the response it describes.
 */
#include "http/errors.hpp"

#include <algorithm>

namespace http {

namespace {

// Header names are ASCII tokens, so an ASCII fold is exactly HTTP's rule (no locale, no
// Unicode mapping).
char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) noexcept {
  // The size test has to come first: this form of std::equal reads as many characters of b as a
  // has, and would run past a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

void Headers::add(std::string name, std::string value) {
  _fields.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  auto first = std::find_if(_fields.begin(), _fields.end(),
                            [&](const Field& f) { return header_name_equals(f.first, name); });
  if (first == _fields.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  // The stored name keeps its spelling. `name` is moved only in the branch that returns, because
  // the scan below still compares against it. With a=1, B=2, A=3, set("a", "9") leaves a=9, B=2.
  first->second = std::move(value);
  // Drop the later fields of that name, keeping the first in its place.
  auto later = std::remove_if(std::next(first), _fields.end(),
                              [&](const Field& f) { return header_name_equals(f.first, name); });
  // remove_if only shifts the kept fields forward; this cuts off the leftover tail.
  _fields.erase(later, _fields.end());
}

bool Headers::erase(std::string_view name) {
  const auto removed = std::erase_if(
      _fields, [&](const Field& f) { return header_name_equals(f.first, name); });
  return removed > 0;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  std::optional<std::string> value;
  for (const auto& [field_name, field_value] : _fields) {
    if (!header_name_equals(field_name, name)) continue;
    // Tests for a field seen, not for text, so an empty first value still counts: "" then "x"
    // gives ", x".
    if (value) {
      *value += ", ";
      *value += field_value;
    } else {
      value = field_value;
    }
  }
  return value;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [field_name, field_value] : _fields)
    if (header_name_equals(field_name, name)) values.push_back(field_value);
  return values;
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(_fields.begin(), _fields.end(),
                     [&](const Field& f) { return header_name_equals(f.first, name); });
}

bool operator==(const Headers& a, const Headers& b) {
  // Given both ends, std::equal also compares lengths, so a list that is only the start of the
  // other is unequal.
  return std::equal(a._fields.begin(), a._fields.end(), b._fields.begin(), b._fields.end(),
                    [](const Headers::Field& x, const Headers::Field& y) {
                      return header_name_equals(x.first, y.first) && x.second == y.second;
                    });
}

HTTPStatusError::HTTPStatusError(std::string message, int status_code, Headers headers, std::string endpoint,
                                 std::string body)
    : _status_code(status_code), _headers(std::move(headers)), _endpoint(std::move(endpoint)), _body(std::move(body)) {
  // Cuts by bytes, so a multi-byte character may be split at the end.
  if (_body.size() > STATUS_ERROR_BODY_BYTES) _body.resize(STATUS_ERROR_BODY_BYTES);
  set_message(std::move(message));
}

}  // namespace http
