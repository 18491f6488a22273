#include "host/json_parse_sized.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace host {
namespace {

struct Open {
  bool object;
  std::size_t first;  // its first member or item on the stack
  std::size_t slot;   // a mapping's: the member its next value goes to
};

// The stacks a thread's reads gather on, kept from read to read so that reading many small
// texts (a store's rows) grows them once.
struct BuilderRoom {
  std::vector<Open> open;
  std::vector<std::pair<std::string, Json>> members;
  std::vector<Json> items;

  // Past this, the room is given back after the read instead of kept.
  static constexpr std::size_t KEPT_ENTRIES = 2048;

  void empty() {
    open.clear();
    members.clear();
    items.clear();
    if (members.capacity() > KEPT_ENTRIES) members = {};
    if (items.capacity() > KEPT_ENTRIES) items = {};
    if (open.capacity() > KEPT_ENTRIES) open = {};
  }
};

// Receives the reader's values (the interface of Json::sax_parse) and builds the answer.
// Members and items of the mappings and lists still open gather on two stacks, innermost last;
// a mapping or list is made, at its size, when it closes.
class SizedBuilder {
 public:
  explicit SizedBuilder(BuilderRoom& room) : _open(room.open), _members(room.members), _items(room.items), _room(room) {}
  // Also after a failed read, which leaves the entries it gathered.
  ~SizedBuilder() { _room.empty(); }
  SizedBuilder(const SizedBuilder&) = delete;
  SizedBuilder& operator=(const SizedBuilder&) = delete;

  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const string_t& /*text*/) { return value(Json(v)); }
  // Copied, not moved: the reader's buffer has room to spare, the copy has none.
  bool string(string_t& v) { return value(Json(v)); }
  bool binary(binary_t& v) { return value(Json::binary(std::move(v))); }

  bool start_object(std::size_t /*unknown in a text*/) {
    _open.push_back({.object = true, .first = _members.size(), .slot = 0});
    return true;
  }
  bool key(string_t& k) {
    Open& object = _open.back();
    // A key given twice: its later value goes to its first place.
    const auto first = _members.begin() + static_cast<std::ptrdiff_t>(object.first);
    const auto same = std::find_if(first, _members.end(), [&](const auto& member) { return member.first == k; });
    object.slot = static_cast<std::size_t>(same - _members.begin());
    if (same == _members.end()) _members.emplace_back(k, Json());
    return true;
  }
  bool end_object() {
    const std::size_t first = _open.back().first;
    _open.pop_back();
    Json object(Json::value_t::object);
    auto& entries = object.get_ref<Json::object_t&>();
    entries.reserve(_members.size() - first);
    for (auto it = _members.begin() + static_cast<std::ptrdiff_t>(first); it != _members.end(); ++it) {
      entries.emplace_back(std::move(it->first), std::move(it->second));
    }
    _members.resize(first);
    return value(std::move(object));
  }

  bool start_array(std::size_t /*unknown in a text*/) {
    _open.push_back({.object = false, .first = _items.size(), .slot = 0});
    return true;
  }
  bool end_array() {
    const std::size_t first = _open.back().first;
    _open.pop_back();
    Json array(Json::value_t::array);
    auto& items = array.get_ref<Json::array_t&>();
    items.reserve(_items.size() - first);
    std::move(_items.begin() + static_cast<std::ptrdiff_t>(first), _items.end(), std::back_inserter(items));
    _items.resize(first);
    return value(std::move(array));
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& error) {
    throw error;
  }

  Json take() && { return std::move(_root); }

 private:
  bool value(Json v) {
    if (_open.empty()) {
      _root = std::move(v);
    } else if (_open.back().object) {
      _members[_open.back().slot].second = std::move(v);
    } else {
      _items.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Open>& _open;
  std::vector<std::pair<std::string, Json>>& _members;
  std::vector<Json>& _items;
  BuilderRoom& _room;
  Json _root;
};

}  // namespace

Json parse_json_sized(std::string_view text) {
  // Nothing the builder calls reads JSON again, so a thread's one room is never in use twice.
  thread_local BuilderRoom room;
  SizedBuilder builder(room);
  // Strict, as Json::parse: text after the value is an error.
  Json::sax_parse(text, &builder);
  return std::move(builder).take();
}

}  // namespace host
