#include "vesk_memory/knowledge/stores/graph_storage_rules.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "host/errors.hpp"
#include "host/hash.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/knowledge/constants.hpp"

namespace vesk_memory::knowledge::graph_storage {

namespace {

constexpr std::size_t STORAGE_ID_HASH_LENGTH = 12;

const std::shared_ptr<vesk_core::Logger>& storage_rules_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("GraphDataStoreKnowledgeClient");
  return instance;
}

bool is_storage_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The kind of a primitive property value, or "" for anything else.
std::string_view primitive_kind(const host::Json& value) {
  if (value.is_string()) return "text";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer()) return "integer";
  if (value.is_number_float()) return "float";
  return "";
}

std::string json_text(const host::Json& value) { return host::json_dumps(value, {.sort_keys = true}); }

// Trimmed and case-folded; ASCII text, what facts almost always hold, folds by lowering its
// letters, as full case folding does, without the Unicode machinery.
std::string folded_fact_part(std::string_view item) {
  std::string trimmed = host::py_strip(item);
  for (char& c : trimmed) {
    if (static_cast<unsigned char>(c) >= 0x80) return host::casefold(trimmed);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return trimmed;
}

}  // namespace

std::string hash_record(const host::Json& record) { return host::sha256_hex(json_text(record)); }

namespace {

// The first STORAGE_ID_HASH_LENGTH hex digits of the record hash of the exact text.
std::string value_digest(std::string_view value) {
  return hash_record({{"value", std::string(value)}}).substr(0, STORAGE_ID_HASH_LENGTH);
}

// The trimmed, folded text with runs outside [a-z0-9] as single "-"; "" when nothing is left.
std::string readable_fragment(std::string_view value) {
  const std::string folded = host::casefold(host::py_strip(value));
  // Byte by byte: every non-ASCII code point is outside [a-z0-9] too, so runs come out alike.
  std::string fragment;
  bool in_run = false;
  for (char c : folded) {
    if (is_storage_char(c)) {
      fragment += c;
      in_run = false;
    } else if (!in_run) {
      fragment += '-';
      in_run = true;
    }
  }
  const auto first = fragment.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = fragment.find_last_not_of('-');
  return fragment.substr(first, last - first + 1);
}

}  // namespace

std::string normalize_storage_fragment(std::string_view value) {
  std::string readable = readable_fragment(value);
  return readable.empty() ? value_digest(value) : readable;
}

std::string normalize_identity_fragment(std::string_view value) {
  const std::string readable = readable_fragment(value);
  // A digest alone holds no "-", so the two shapes never meet.
  return readable.empty() ? value_digest(value) : readable + "-" + value_digest(value);
}

std::optional<std::string> resolve_app_id(const host::Json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  const auto found = metadata.find(std::string(KG_APP_ID_METADATA_KEY));
  if (found == metadata.end() || !found->is_string()) return std::nullopt;
  std::string trimmed = host::py_strip(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string build_storage_node_id(const StorageIdScope& scope) {
  std::string prefix = "memory:";
  if (scope.app_id) prefix += normalize_identity_fragment(*scope.app_id) + ":";
  prefix += normalize_identity_fragment(scope.user_id.value_or("")) + ":";
  prefix += normalize_storage_fragment(scope.node_type) + ":";
  if (scope.raw_node_id.starts_with(prefix)) return scope.raw_node_id;
  return prefix + normalize_storage_fragment(scope.raw_node_id);
}

std::optional<std::string> build_earlier_storage_node_id(const StorageIdScope& scope) {
  if (build_storage_node_id(scope) == scope.raw_node_id) return std::nullopt;
  const std::string prefix = "memory:" + normalize_storage_fragment(scope.user_id.value_or("")) + ":" +
                             normalize_storage_fragment(scope.node_type) + ":";
  if (scope.raw_node_id.starts_with(prefix)) return scope.raw_node_id;
  return prefix + normalize_storage_fragment(scope.raw_node_id);
}

host::Json sanitize_property_value(const host::Json& value) {
  if (value.is_null() || !primitive_kind(value).empty()) return value;
  if (value.is_array()) {
    // Neo4j stores only lists of one primitive kind; anything else would fail the write.
    const std::string_view kind = value.empty() ? "" : primitive_kind(value.front());
    bool uniform = true;
    for (const host::Json& item : value) uniform = uniform && !kind.empty() && primitive_kind(item) == kind;
    if (uniform) return value;
  }
  return json_text(value);
}

host::Json sanitize_properties(const host::Json& properties) {
  host::Json sanitized = host::Json::object();
  if (!properties.is_object()) return sanitized;
  for (const auto& [key, value] : properties.items()) {
    host::Json stored = sanitize_property_value(value);
    if (!stored.is_null()) sanitized[key] = std::move(stored);
  }
  return sanitized;
}

std::string build_identity_key(std::string_view source_id, const host::Json& user_id, const host::Json& agent_id) {
  host::Json key = {{"agent_id", agent_id}, {"source_id", std::string(source_id)}, {"user_id", user_id}};
  return host::json_dumps(key, {.sort_keys = true, .separators = host::COMPACT_SEPARATORS});
}

std::string identity_key_user_tail(const host::Json& user_id) {
  return R"(,"user_id":)" + host::json_dumps(user_id, {.sort_keys = true, .separators = host::COMPACT_SEPARATORS}) + "}";
}

std::string identity_key_source_part(std::string_view source_id) {
  return R"(,"source_id":)" +
         host::json_dumps(host::Json(std::string(source_id)), {.sort_keys = true, .separators = host::COMPACT_SEPARATORS}) +
         R"(,"user_id":)";
}

namespace {

// Reads `text` from `at` when it holds `expected` there.
bool read_identity_literal(std::string_view text, std::size_t& at, std::string_view expected) {
  if (text.substr(at, expected.size()) != expected) return false;
  at += expected.size();
  return true;
}

// A null, or a string of printable ASCII without escapes, as the id it stands for (empty for
// null and for the empty string alike); false for any other value, which the generic reading
// handles.
bool read_identity_id(std::string_view text, std::size_t& at, std::string_view& id) {
  if (read_identity_literal(text, at, "null")) {
    id = {};
    return true;
  }
  if (!read_identity_literal(text, at, "\"")) return false;
  const std::size_t start = at;
  for (; at < text.size() && text[at] != '"'; ++at)
    if (text[at] < 0x20 || text[at] > 0x7e || text[at] == '\\') return false;
  if (at == text.size()) return false;
  id = text.substr(start, at++ - start);
  return true;
}

host::Json id_or_null(std::string_view id) { return id.empty() ? host::Json(nullptr) : host::Json(std::string(id)); }

}  // namespace

std::optional<IdentityKeyView> read_written_identity_key(std::string_view identity_key) {
  std::size_t at = 0;
  IdentityKeyView view;
  if (!read_identity_literal(identity_key, at, R"({"agent_id":)") || !read_identity_id(identity_key, at, view.agent_id) ||
      !read_identity_literal(identity_key, at, R"(,"source_id":)") || !read_identity_id(identity_key, at, view.source_id) ||
      !read_identity_literal(identity_key, at, R"(,"user_id":)") || !read_identity_id(identity_key, at, view.user_id) ||
      !read_identity_literal(identity_key, at, "}") || at != identity_key.size())
    return std::nullopt;
  return view;
}

ParsedIdentity parse_identity_key(std::string_view identity_key) {
  // Keys are read on every traversal, once per owner of each record found.
  if (auto written = read_written_identity_key(identity_key))
    return {.source_id = std::string(written->source_id),
            .user_id = id_or_null(written->user_id),
            .agent_id = id_or_null(written->agent_id)};
  const host::Json parsed = host::json_loads(identity_key);
  if (!parsed.is_object())
    throw host::AttributeError("'" + std::string(host::py_type_name(parsed)) + "' object has no attribute 'get'");
  auto member = [&](const char* name) -> host::Json {
    return parsed.contains(name) && host::truthy(parsed[name]) ? parsed[name] : host::Json(nullptr);
  };
  const host::Json source = member("source_id");
  return {.source_id = source.is_null() ? "" : host::py_str(source),
          .user_id = member("user_id"),
          .agent_id = member("agent_id")};
}

std::optional<ParsedIdentity> safe_parse_identity_key(std::string_view identity_key) {
  try {
    return parse_identity_key(identity_key);
  } catch (const host::JSONDecodeError& e) {
    storage_rules_logger()->warning("knowledge_owner_identity_cleanup_skipped error_type=%s", e.class_name());
  } catch (const host::AttributeError& e) {
    storage_rules_logger()->warning("knowledge_owner_identity_cleanup_skipped error_type=%s", e.class_name());
  }
  return std::nullopt;
}

namespace {

// The ASCII characters str.strip() removes: what text written by the graph side is trimmed of.
constexpr std::string_view ASCII_PY_SPACE = " \t\n\v\f\r\x1c\x1d\x1e\x1f";

// Appends folded_fact_part(item) to `key`, its length in front. ASCII text, what facts almost
// always hold, is trimmed and lowered in place, without a string of its own.
void append_folded_part(std::string& key, std::string_view item) {
  const bool ascii = std::all_of(item.begin(), item.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    const std::string folded = folded_fact_part(item);
    key += std::to_string(folded.size());
    key += ':';
    key += folded;
    return;
  }
  const std::size_t first = item.find_first_not_of(ASCII_PY_SPACE);
  const std::string_view trimmed =
      first == std::string_view::npos ? std::string_view() : item.substr(first, item.find_last_not_of(ASCII_PY_SPACE) - first + 1);
  key += std::to_string(trimmed.size());
  key += ':';
  const std::size_t at = key.size();
  key.append(trimmed);
  for (auto c = key.begin() + static_cast<std::ptrdiff_t>(at); c != key.end(); ++c)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
}

}  // namespace

std::string fact_content_key(const std::string& text, const std::vector<std::string>& entities,
                             const std::vector<std::string>& relations, const std::vector<std::string>& path) {
  // Each part with its length in front, each list with its size: no two contents share a key.
  std::size_t size = text.size() + 8;
  for (const std::vector<std::string>* list : {&entities, &relations, &path})
    for (const std::string& item : *list) size += item.size() + 8;
  std::string key;
  key.reserve(size);
  append_folded_part(key, text);
  for (const std::vector<std::string>* list : {&entities, &relations, &path}) {
    key += '#';
    key += std::to_string(list->size());
    for (const std::string& item : *list) append_folded_part(key, item);
  }
  return key;
}

std::string build_fact_signature(const std::string& text, const std::vector<std::string>& entities,
                                 const std::vector<std::string>& relations, const std::vector<std::string>& path) {
  auto normal_list = [](const std::vector<std::string>& items) {
    host::Json list = host::Json::array();
    for (const std::string& item : items) list.push_back(folded_fact_part(item));
    return list;
  };
  return hash_record({{"text", folded_fact_part(text)},
                      {"entities", normal_list(entities)},
                      {"relations", normal_list(relations)},
                      {"path", normal_list(path)}});
}

}  // namespace vesk_memory::knowledge::graph_storage
