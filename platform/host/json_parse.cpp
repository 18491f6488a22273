#include "host/json_parse.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace host {
namespace {

// Json::parse's handler of the lexer's events, except that a mapping's members and a list's
// items gather on stacks the whole text shares, and each mapping or list is made once all of
// its members are read.
class SizedJsonBuilder {
 public:
  // The stacks a thread's reads share, emptied.
  struct Room {
    std::vector<std::pair<std::string, Json>> members;
    std::vector<Json> items;
  };
  explicit SizedJsonBuilder(Room& room) : _members(room.members), _items(room.items) {
    // A read that failed may have left members and items behind.
    _members.clear();
    _items.clear();
  }

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json take() && { return std::move(_root); }

  bool null() { return _put(Json(nullptr)); }
  bool boolean(bool value) { return _put(Json(value)); }
  bool number_integer(number_integer_t value) { return _put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return _put(Json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return _put(Json(value)); }
  // Copied, as Json::parse does: the copy holds the text's own length, the lexer's room more.
  bool string(string_t& value) { return _put(Json(value)); }
  bool binary(binary_t& value) { return _put(Json(std::move(value))); }

  bool start_object(std::size_t /*elements: unknown in a text*/) {
    _levels.push_back({true, _members.size(), std::move(_key)});
    return true;
  }
  bool key(string_t& value) {
    _key = value;
    return true;
  }
  bool end_object() {
    Level level = std::move(_levels.back());
    _levels.pop_back();
    Json object(Json::value_t::object);
    auto& entries = object.get_ref<Json::object_t&>();
    entries.reserve(_members.size() - level.first);
    for (auto it = _members.begin() + static_cast<std::ptrdiff_t>(level.first); it != _members.end(); ++it) {
      entries.emplace_back(std::move(it->first), std::move(it->second));
    }
    _members.resize(level.first);
    _key = std::move(level.key);
    return _put(std::move(object));
  }

  bool start_array(std::size_t /*elements: unknown in a text*/) {
    _levels.push_back({false, _items.size(), std::move(_key)});
    return true;
  }
  bool end_array() {
    Level level = std::move(_levels.back());
    _levels.pop_back();
    Json array(Json::value_t::array);
    auto& items = array.get_ref<Json::array_t&>();
    items.reserve(_items.size() - level.first);
    std::move(_items.begin() + static_cast<std::ptrdiff_t>(level.first), _items.end(), std::back_inserter(items));
    _items.resize(level.first);
    _key = std::move(level.key);
    return _put(std::move(array));
  }

  // Raised as Json::parse raises it.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& error) {
    throw error;
  }

 private:
  // A mapping or list being read: where its members or items start on the shared stack, and
  // the key it goes under in the mapping around it.
  struct Level {
    bool object;
    std::size_t first;
    std::string key;
  };

  // `value` goes to the mapping or list being read, or is the text's value.
  bool _put(Json value) {
    if (_levels.empty()) {
      _root = std::move(value);
    } else if (!_levels.back().object) {
      _items.push_back(std::move(value));
    } else {
      // A repeated key keeps its first place and takes the last value, as in Json::parse.
      const auto first = _members.begin() + static_cast<std::ptrdiff_t>(_levels.back().first);
      const auto same = std::find_if(first, _members.end(), [&](const auto& member) { return member.first == _key; });
      if (same != _members.end()) {
        same->second = std::move(value);
      } else {
        _members.emplace_back(std::move(_key), std::move(value));
      }
      _key.clear();
    }
    return true;
  }

  Json _root;
  std::vector<Level> _levels;
  std::string _key;  // the key of the next member of the innermost mapping
  // Kept by the thread between reads, so a read of a small text allocates nothing for them.
  std::vector<std::pair<std::string, Json>>& _members;
  std::vector<Json>& _items;
};

}  // namespace

Json parse_json(std::string_view text) {
  // Nothing that runs inside a read reads JSON, so one room per thread serves every read.
  thread_local SizedJsonBuilder::Room room;
  SizedJsonBuilder builder(room);
  Json::sax_parse(text, &builder);
  return std::move(builder).take();
}

}  // namespace host
