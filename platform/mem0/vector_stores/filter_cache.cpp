#include "mem0/vector_stores/filter_cache.hpp"

#include <bit>
#include <cstdint>

namespace mem0 {
namespace {

// Whether two filter mappings are written the same way: equal kinds throughout (integer,
// unsigned and float apart; floats by their bits, so 0.0 and -0.0 differ), keys in the same
// order.
bool filter_written_alike(const host::Json& a, const host::Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case host::Json::value_t::object: {
      if (a.size() != b.size()) return false;
      const auto& right = b.get_ref<const host::Json::object_t&>();
      auto other = right.begin();
      for (const auto& [key, value] : a.get_ref<const host::Json::object_t&>()) {
        if (key != other->first || !filter_written_alike(value, other->second)) return false;
        ++other;
      }
      return true;
    }
    case host::Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!filter_written_alike(a[i], b[i])) return false;
      }
      return true;
    }
    case host::Json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

// Nodes of a filter mapping, counted up to `limit` (then `limit` + 1).
std::size_t filter_nodes_up_to(const host::Json& value, std::size_t limit) {
  std::size_t count = 1;
  if (value.is_object() || value.is_array()) {
    for (const host::Json& item : value) {
      if (count > limit) break;
      count += filter_nodes_up_to(item, limit - count);
    }
  }
  return count;
}

}  // namespace

std::shared_ptr<const Filter> FilterCache::compiled(const host::Json& filters) {
  const bool cacheable = filter_nodes_up_to(filters, MAX_CACHED_NODES) <= MAX_CACHED_NODES;
  if (cacheable) {
    std::lock_guard lock(_mutex);
    for (const Entry& entry : _entries) {
      if (entry.filter && filter_written_alike(entry.source, filters)) return entry.filter;
    }
  }
  // Compiled outside the lock: another search need not wait for it.
  auto filter = std::make_shared<const Filter>(Filter::compile(filters));
  if (cacheable) {
    std::lock_guard lock(_mutex);
    _entries[_next] = {filters, filter};
    _next = (_next + 1) % _entries.size();
  }
  return filter;
}

}  // namespace mem0
