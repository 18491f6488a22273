#include "vesk_memory/utils/metadata_keys.hpp"

#include <cctype>
#include <map>
#include <string_view>
#include <vector>

namespace vesk_memory::utils {
namespace {

bool blank(std::string_view text) {
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// What one path of the document holds once dotted keys are read as paths.
enum class Held { value, mapping };

class KeyChecker {
 public:
  // `writer` names the keys leading to `mapping`, one per level, so that two keys of other
  // spellings reaching one path ("a.b" beside {"a": {"b": ...}}) are told apart.
  std::optional<MetadataKeyDefect> check(const host::Json& mapping, const std::string& base,
                                         const std::string& writer = "") {
    for (const auto& [key, value] : mapping.items()) {
      const std::string shown = base.empty() ? key : base + "." + key;
      if (auto defect = check_key(key, shown)) return defect;
      if (auto defect = hold(shown, value, shown, writer + '\0' + key)) return defect;
    }
    return std::nullopt;
  }

 private:
  static std::optional<MetadataKeyDefect> check_key(const std::string& key, const std::string& shown) {
    if (key.empty()) return MetadataKeyDefect{shown, "an empty key"};
    if (blank(key)) return MetadataKeyDefect{shown, "a key of blanks only"};
    std::string_view rest = key;
    for (;;) {
      const std::size_t dot = rest.find('.');
      const std::string_view part = rest.substr(0, dot);
      if (part.empty()) return MetadataKeyDefect{shown, "a key with an empty part between dots"};
      if (blank(part)) return MetadataKeyDefect{shown, "a key with a blank part between dots"};
      if (dot == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(dot + 1);
    }
  }

  // Records what `value` puts at `path` and at every path leading to it.
  std::optional<MetadataKeyDefect> hold(const std::string& path, const host::Json& value, const std::string& shown,
                                        const std::string& writer) {
    if (value.is_null()) return std::nullopt;
    if (value.is_array()) {
      for (const host::Json& item : value) {
        if (auto defect = hold(path, item, shown, writer)) return defect;
      }
      return std::nullopt;
    }
    for (std::size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
      if (auto defect = record(path.substr(0, dot), Held::mapping, shown, writer)) return defect;
    }
    if (auto defect = record(path, value.is_object() ? Held::mapping : Held::value, shown, writer)) return defect;
    return value.is_object() ? check(value, path, writer) : std::nullopt;
  }

  std::optional<MetadataKeyDefect> record(const std::string& path, Held held, const std::string& shown,
                                          const std::string& writer) {
    const auto [at, fresh] = _held.emplace(path, Place{held, writer});
    if (fresh) return std::nullopt;
    if (at->second.held != held) {
      return MetadataKeyDefect{shown, "'" + path + "' would hold both a value and a mapping"};
    }
    // Values of two keys at one path would be read as one list of both.
    if (held == Held::value && at->second.writer != writer) {
      return MetadataKeyDefect{shown, "'" + path + "' would be reached by two keys"};
    }
    return std::nullopt;
  }

  struct Place {
    Held held;
    std::string writer;
  };
  std::map<std::string, Place> _held;
};

}  // namespace

std::optional<MetadataKeyDefect> metadata_key_defect(const host::Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  return KeyChecker().check(metadata, "");
}

}  // namespace vesk_memory::utils
