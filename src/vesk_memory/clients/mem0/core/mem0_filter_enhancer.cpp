#include "vesk_memory/clients/mem0/core/mem0_filter_enhancer.hpp"

#include <string_view>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/nesting.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "host/time.hpp"
#include "vesk_memory/clients/utils.hpp"

namespace vesk_memory::clients {

namespace {

using host::Json;

constexpr std::string_view START_TIME_KEY = "start_time";
constexpr std::string_view END_TIME_KEY = "end_time";
constexpr const char* EXPECTED_FORMATS = "Expected formats: YYYY-MM-DD HH:mm:ss, YYYY-MM-DD HH:mm, YYYY-MM-DD";

bool nonempty(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

// The caller's own groups: an entry of one of these names holding a list is a group of the
// tree, whatever road reads it, never a metadata key.
constexpr std::string_view CALLER_GROUPS[] = {"AND", "OR", "NOT"};
// Entries every reader takes as they are at the tree's level: the "keywords" match on the memory
// text, and the groups whose alternatives are read as the engine reads a filter.
constexpr std::string_view TREE_LEVEL_KEYS[] = {"keywords", "$or", "$not"};

bool one_of(std::string_view key, const auto& names) {
  for (std::string_view name : names)
    if (key == name) return true;
  return false;
}

void append_caller_clauses(const Json& mapping, std::size_t depth, Json& clauses);

// One item of a caller's group as a node of the tree: its one clause, or an "AND" of them all.
Json caller_node(const Json& item, std::size_t depth) {
  if (!item.is_object()) return item;  // refused by every reader, as given
  Json clauses = Json::array();
  append_caller_clauses(item, depth, clauses);
  if (clauses.size() == 1) return std::move(clauses[0]);
  return Json::object({{"AND", std::move(clauses)}});
}

// The clauses of a caller's filter mapping, in order: a group holding a list becomes that group
// of the tree over its items, a nested "metadata" mapping gives its own clauses, the
// TREE_LEVEL_KEYS go as they are and every other entry is a metadata leaf {"metadata": {K: V}}.
// So a group reaches each road's reader as a group and its leaves as metadata keys (never as
// owner identifiers, which choose whose memories are read). Past the nesting limit the rest
// stays one metadata leaf, as the caller gave it, for the readers to refuse: the walk never
// goes deeper than that.
void append_caller_clauses(const Json& mapping, std::size_t depth, Json& clauses) {
  const bool within = depth < host::MAX_JSON_NESTING_DEPTH;
  for (const auto& [key, value] : mapping.items()) {
    if (within && one_of(key, CALLER_GROUPS) && value.is_array()) {
      Json items = Json::array();
      for (const Json& item : value) items.push_back(caller_node(item, depth + 1));
      clauses.push_back(Json::object({{key, std::move(items)}}));
    } else if (within && key == "metadata" && value.is_object()) {
      append_caller_clauses(value, depth + 1, clauses);
    } else if (one_of(key, TREE_LEVEL_KEYS)) {
      clauses.push_back(Json::object({{key, value}}));
    } else {
      clauses.push_back(Json::object({{"metadata", Json::object({{key, value}})}}));
    }
  }
}

// Adds `clauses` after the root's clauses. An "AND" root grows in place; an "OR" root becomes
// the first clause of a new "AND" root, so a tree is wrapped once however many steps add to it.
Json attach(Json filters, Json clauses) {
  if (filters.is_object()) {
    if (auto found = filters.find("AND"); found != filters.end()) {
      if (!found->is_array()) throw host::in_own_words(host::TypeError("the \"AND\" entry of a filter tree must be a list"));
      for (auto& clause : clauses) found->push_back(std::move(clause));
      return filters;
    }
    if (auto found = filters.find("OR"); found != filters.end()) {
      Json list = Json::array({Json::object({{"OR", std::move(*found)}})});
      for (auto& clause : clauses) list.push_back(std::move(clause));
      return Json::object({{"AND", std::move(list)}});
    }
  }
  throw host::in_own_words(host::KeyError("'OR'"));
}

// The raw metadata value of a bound; nothing when the key is missing or its value is null.
std::optional<Json> raw_bound(const Json& metadata, std::string_view key) {
  auto found = metadata.find(key);
  if (found == metadata.end() || found->is_null()) return std::nullopt;
  return *found;
}

// Only text can be a time; anything else reads as unreadable.
std::optional<std::string> convert_bound(const Json& raw, bool is_end_time) {
  if (!raw.is_string()) return std::nullopt;
  return convert_to_utc_iso(raw.get<std::string>(), is_end_time);
}

// `text` is convert_to_utc_iso() output; the ISO reader takes its trailing "Z" as is.
host::UtcTime parse_utc(const std::string& text) {
  const auto parsed = host::parse_iso8601(text);
  if (!parsed) throw host::ValueError("Invalid isoformat string: " + host::py_repr_text(text));
  return parsed->to_utc();
}

}  // namespace

void require_metadata_mapping(const std::optional<host::Json>& metadata) {
  if (metadata && host::truthy(*metadata) && !metadata->is_object())
    throw host::in_own_words(host::TypeError(std::string("metadata must be a mapping, not ") + metadata->type_name()));
}

Mem0FilterEnhancer::Mem0FilterEnhancer() : _logger(vesk_core::LoggerManager().get_logger("Mem0FilterEnhancer")) {}

TimeRange Mem0FilterEnhancer::extract_time_range(const std::optional<host::Json>& metadata) const {
  require_metadata_mapping(metadata);
  if (!metadata || !host::truthy(*metadata)) return {std::nullopt, std::nullopt};

  const std::optional<Json> start_raw = raw_bound(*metadata, START_TIME_KEY);
  const std::optional<Json> end_raw = raw_bound(*metadata, END_TIME_KEY);
  if (!start_raw && !end_raw) return {std::nullopt, std::nullopt};

  // Not logged here: the operation that meets the error tells its cause, once. The message quotes
  // the caller's values (debug lines only); the cause names the field and the rule.
  auto fail = [](const std::string& message, std::string cause) {
    throw host::with_library_cause(host::ValueError(message), std::move(cause));
  };

  std::optional<std::string> start_time;
  if (start_raw) {
    start_time = convert_bound(*start_raw, /*is_end_time=*/false);
    if (!start_time)
      fail("Invalid start_time format: '" + host::py_str(*start_raw) + "'. " + EXPECTED_FORMATS,
           "Invalid start_time format. " + std::string(EXPECTED_FORMATS));
  }
  std::optional<std::string> end_time;
  if (end_raw) {
    // A date-only end bound covers the whole of that local day.
    end_time = convert_bound(*end_raw, /*is_end_time=*/true);
    if (!end_time)
      fail("Invalid end_time format: '" + host::py_str(*end_raw) + "'. " + EXPECTED_FORMATS,
           "Invalid end_time format. " + std::string(EXPECTED_FORMATS));
  }
  if (start_time && end_time && parse_utc(*start_time) > parse_utc(*end_time)) {
    fail("start_time '" + host::py_str(*start_raw) + "' (" + *start_time + ") cannot be greater than end_time '" +
         host::py_str(*end_raw) + "' (" + *end_time + "). Time range would be invalid.",
         "start_time cannot be greater than end_time. Time range would be invalid.");
  }
  return {start_time, end_time};
}

std::optional<FilterDict> Mem0FilterEnhancer::enhance_filters(std::optional<FilterDict> base_filters,
                                                              const EnhanceFiltersArgs& args) const {
  if (!base_filters || base_filters->empty()) return std::nullopt;
  // Our own copy: clauses are appended to it, never to the caller's tree.
  FilterDict filters = std::move(*base_filters);

  require_metadata_mapping(args.metadata);
  if (args.metadata && host::truthy(*args.metadata)) {
    Json filtered_metadata = Json::object();
    for (const auto& [key, value] : args.metadata->items()) {
      if (key == START_TIME_KEY || key == END_TIME_KEY) continue;  // they select the time window
      filtered_metadata[key] = value;
    }
    if (!filtered_metadata.empty()) filters = _add_metadata_filters(std::move(filters), filtered_metadata);
  }
  if (nonempty(args.app_id)) filters = _add_app_id_filter(std::move(filters), *args.app_id);
  if (args.keywords && host::truthy(*args.keywords)) filters = _add_keyword_filters(std::move(filters), *args.keywords);
  if (nonempty(args.start_time) || nonempty(args.end_time))
    filters = _add_time_filters(std::move(filters), args.start_time, args.end_time);
  return filters;
}

FilterDict Mem0FilterEnhancer::_add_metadata_filters(FilterDict filters, const Json& metadata) {
  Json clauses = Json::array();
  append_caller_clauses(metadata, 0, clauses);
  if (clauses.empty()) return filters;  // an empty nested "metadata" adds nothing
  return attach(std::move(filters), std::move(clauses));
}

FilterDict Mem0FilterEnhancer::_add_app_id_filter(FilterDict filters, const std::string& app_id) {
  return attach(std::move(filters), Json::array({Json::object({{"app_id", app_id}})}));
}

FilterDict Mem0FilterEnhancer::_add_keyword_filters(FilterDict filters, const Json& keywords) const {
  Json clauses = _keywords_clauses(keywords);
  if (clauses.empty()) return filters;  // nothing to add: an "OR" root stays unwrapped
  return attach(std::move(filters), std::move(clauses));
}

FilterDict Mem0FilterEnhancer::_add_time_filters(FilterDict filters, const std::optional<std::string>& start_time,
                                                 const std::optional<std::string>& end_time) {
  if (!nonempty(start_time) && !nonempty(end_time)) return filters;
  Json branches = Json::array();
  for (const char* field_name : {"created_at", "updated_at"}) {
    Json conditions = _build_field_conditions(field_name, start_time, end_time);
    if (!conditions.empty()) branches.push_back(_build_and_conditions_from_list(std::move(conditions)));
  }
  return _add_time_condition_to_filters(std::move(filters), _build_or_conditions_from_list(std::move(branches)));
}

Json Mem0FilterEnhancer::_build_field_conditions(const std::string& field_name,
                                                 const std::optional<std::string>& start_time,
                                                 const std::optional<std::string>& end_time) {
  Json conditions = Json::array();
  if (nonempty(start_time)) conditions.push_back(Json::object({{field_name, Json::object({{"gte", *start_time}})}}));
  if (nonempty(end_time)) conditions.push_back(Json::object({{field_name, Json::object({{"lte", *end_time}})}}));
  return conditions;
}

Json Mem0FilterEnhancer::_build_and_conditions_from_list(Json conditions) {
  if (conditions.size() == 1) return std::move(conditions[0]);
  return Json::object({{"AND", std::move(conditions)}});
}

Json Mem0FilterEnhancer::_build_or_conditions_from_list(Json branches) {
  if (branches.size() == 1) return std::move(branches[0]);
  return Json::object({{"OR", std::move(branches)}});
}

FilterDict Mem0FilterEnhancer::_add_time_condition_to_filters(FilterDict filters, Json time_condition) {
  return attach(std::move(filters), Json::array({std::move(time_condition)}));
}

Json Mem0FilterEnhancer::_keywords_clauses(const Json& keywords) const {
  if (keywords.is_string()) {
    const auto& text = keywords.get_ref<const std::string&>();
    if (host::py_strip(text).empty()) return Json::array();
    return Json::array({Json::object({{"keywords", Json::object({{"icontains", text}})}})});
  }
  if (keywords.is_array()) {
    Json tokens = Json::array();
    for (const auto& token : keywords)
      if (_is_nonempty(token)) tokens.push_back(host::py_str(token));
    if (tokens.empty()) return Json::array();
    return Json::array({Json::object({{"keywords", Json::object({{"in", std::move(tokens)}})}})});
  }
  return Json::array();  // a mapping or a number selects nothing
}

bool Mem0FilterEnhancer::_is_nonempty(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !host::py_strip(value.get_ref<const std::string&>()).empty();
  return true;
}

}  // namespace vesk_memory::clients
