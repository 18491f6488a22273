#include "vesk_memory/utils/metadata_keys.hpp"

#include <cctype>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk_memory::utils {
namespace {

using host::Json;

bool blank(std::string_view text) {
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<std::string> key_defect(std::string_view key) {
  if (key.empty()) return "an empty key";
  if (blank(key)) return "a key of blanks only";
  std::string_view rest = key;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.empty()) return "a key with an empty part between dots";
    if (blank(part)) return "a key with a blank part between dots";
    if (dot == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dot + 1);
  }
}

// What one path of the document holds once dotted keys are read as paths.
enum class Held : std::uint8_t { nothing, value, mapping };

// A name below a parent: a path's part below the path above it, or a key below the keys that
// lead to its mapping. Names point into the document, which outlives the check.
struct Below {
  std::uint32_t parent;
  std::string_view name;
  bool operator==(const Below&) const = default;
};

struct BelowHash {
  std::size_t operator()(const Below& below) const noexcept {
    return std::hash<std::string_view>{}(below.name) ^ (std::size_t{below.parent} * 0x9E3779B97F4A7C15ULL);
  }
};

// One path of the document, as a tree: "a.b" and {"a": {"b": ...}} reach the same node.
struct PathNode {
  std::uint32_t parent;
  std::string_view part;
  Held held = Held::nothing;
  // The keys that put a value here (an id of their sequence): two spellings of one path are
  // told apart, the items of one list are not.
  std::uint32_t writer = 0;
};

// A mapping or list being walked. A mapping's entries sit below `node`, written by `writer`;
// a list's items are all held at `node`, by `writer`.
struct KeyWalkFrame {
  const Json* container;
  std::uint32_t node;
  std::uint32_t writer;
  std::size_t next = 0;
  std::size_t current = 0;
};

constexpr std::uint32_t ROOT = 0;

// Walks the document once, iteratively: each key is split once, each path node is marked once,
// and a path is spelled out only for the defect reported.
class KeyChecker {
 public:
  std::optional<MetadataKeyDefect> check(const Json& metadata) {
    _nodes.push_back(PathNode{ROOT, {}, Held::mapping});
    _frames.push_back(KeyWalkFrame{&metadata, ROOT, ROOT});
    while (!_frames.empty()) {
      KeyWalkFrame& top = _frames.back();
      if (top.next == top.container->size()) {
        _frames.pop_back();
        continue;
      }
      top.current = top.next++;
      if (top.container->is_array()) {
        const KeyWalkFrame list = top;
        if (auto reason = hold((*list.container)[list.current], list.node, list.writer)) return defect(*reason);
        continue;
      }
      const auto& [key, value] = top.container->get_ref<const Json::object_t&>().data()[top.current];
      if (auto reason = key_defect(key)) return defect(*reason);
      const std::uint32_t node = path_below(top.node, key);
      const std::uint32_t writer = writer_below(top.writer, key);
      if (auto reason = hold(value, node, writer)) return defect(*reason);
    }
    return std::nullopt;
  }

 private:
  // Records what `value` puts at `node` and at every path leading to it; a mapping or list is
  // walked next.
  std::optional<std::string> hold(const Json& value, std::uint32_t node, std::uint32_t writer) {
    if (value.is_null()) return std::nullopt;
    if (value.is_array()) {
      if (!value.empty()) _frames.push_back(KeyWalkFrame{&value, node, writer});
      return std::nullopt;
    }
    if (auto reason = mark_paths_above(node)) return reason;
    const Held held = value.is_object() ? Held::mapping : Held::value;
    PathNode& place = _nodes[node];
    if (place.held == Held::nothing) {
      place.held = held;
      place.writer = writer;
    } else if (place.held != held) {
      return "'" + path_text(node) + "' would hold both a value and a mapping";
    } else if (held == Held::value && place.writer != writer) {
      // Values of two keys at one path would be read as one list of both.
      return "'" + path_text(node) + "' would be reached by two keys";
    }
    if (value.is_object() && !value.empty()) _frames.push_back(KeyWalkFrame{&value, node, writer});
    return std::nullopt;
  }

  // Marks the paths above `node` as mappings. A marked path has every path above it marked
  // already, so the walk up stops at the first marked one, which names the shortest path
  // that cannot be a mapping when it holds a value.
  std::optional<std::string> mark_paths_above(std::uint32_t node) {
    _unmarked.clear();
    std::uint32_t above = _nodes[node].parent;
    while (_nodes[above].held == Held::nothing) {
      _unmarked.push_back(above);
      above = _nodes[above].parent;
    }
    if (_nodes[above].held == Held::value) {
      return "'" + path_text(above) + "' would hold both a value and a mapping";
    }
    for (std::uint32_t path : _unmarked) _nodes[path].held = Held::mapping;
    return std::nullopt;
  }

  // The node of `key` read as a path below `base`, made on first use.
  std::uint32_t path_below(std::uint32_t base, std::string_view key) {
    std::uint32_t node = base;
    for (;;) {
      const std::size_t dot = key.find('.');
      const std::string_view part = key.substr(0, dot);
      const auto fresh = static_cast<std::uint32_t>(_nodes.size());
      const auto [at, made] = _paths.try_emplace(Below{node, part}, fresh);
      if (made) _nodes.push_back(PathNode{node, part});
      node = at->second;
      if (dot == std::string_view::npos) return node;
      key.remove_prefix(dot + 1);
    }
  }

  // The id of the keys leading to `key`'s value: those of its mapping (`writer`), then `key`.
  std::uint32_t writer_below(std::uint32_t writer, std::string_view key) {
    const auto [at, made] = _writers.try_emplace(Below{writer, key}, _writer_count);
    if (made) ++_writer_count;
    return at->second;
  }

  std::string path_text(std::uint32_t node) const {
    std::vector<std::string_view> parts;
    for (; node != ROOT; node = _nodes[node].parent) parts.push_back(_nodes[node].part);
    std::string text;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
      if (!text.empty()) text += '.';
      text += *part;
    }
    return text;
  }

  // The defect named by the keys leading to the entry under way, dotted from the top level.
  MetadataKeyDefect defect(std::string reason) const {
    std::string shown;
    bool first = true;
    for (const KeyWalkFrame& frame : _frames) {
      if (!frame.container->is_object()) continue;
      if (!first) shown += '.';
      shown += frame.container->get_ref<const Json::object_t&>().data()[frame.current].first;
      first = false;
    }
    return MetadataKeyDefect{std::move(shown), std::move(reason)};
  }

  std::vector<PathNode> _nodes;
  std::unordered_map<Below, std::uint32_t, BelowHash> _paths;
  std::unordered_map<Below, std::uint32_t, BelowHash> _writers;
  std::uint32_t _writer_count = 1;  // 0: no key, the top level's
  std::vector<KeyWalkFrame> _frames;
  std::vector<std::uint32_t> _unmarked;
};

}  // namespace

std::optional<MetadataKeyDefect> metadata_key_defect(const host::Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  return KeyChecker().check(metadata);
}

}  // namespace vesk_memory::utils
