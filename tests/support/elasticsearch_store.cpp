/*
 * Answers Elasticsearch-style API calls from indexes held in memory. Each call enters through
 * handle, which first drops expired points in time and then picks a handler by the call's api
 * name. Handlers turn the index expression into entries of _indices, with find where one index is
 * meant and targets where several may be, and then read or change those entries. Refused requests
 * leave as a raised Failure, so checks stand before the changes they guard. A point in time
 * carries its own copies of mappings and documents, which lets search read it without going back
 * to _indices.
 */
#include "support/elasticsearch_store.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "host/hash.hpp"
#include "host/text.hpp"
#include "host/time.hpp"
#include "support/elasticsearch_field_names.hpp"
#include "support/elasticsearch_query.hpp"
#include "support/elasticsearch_values.hpp"

namespace test_support::es {

using host::Json;

namespace {

// Goes into each search answer unchanged, however many indexes were read.
const Json SHARDS = {{"total", 1}, {"successful", 1}, {"skipped", 0}, {"failed", 0}};

// Empty parts are kept: "a,,b" gives three parts, and a text without a comma gives one part
// holding the whole text. Callers that want no empty names must drop them, as source_spec does.
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // For the last part comma is npos, so the count is far larger than what is left and substr
    // stops at the end of the text.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// Index names as Elasticsearch accepts them at creation.
void check_index_name(const std::string& name) {
  // Relies on fail raising: the checks below have no else branches, so the first broken rule ends
  // the function.
  const auto invalid = [&](const std::string& why) {
    fail(400, "invalid_index_name_exception", "Invalid index name [" + name + "], " + why,
         {{"index_uuid", "_na_"}, {"index", name}});
  };
  // Must come first, because name.front() further down needs at least one character.
  if (name.empty()) invalid("must not be empty");
  if (name != host::lower(name)) invalid("must be lowercase");
  if (name.front() == '_' || name.front() == '-' || name.front() == '+') {
    invalid("must not start with '_', '-', or '+'");
  }
  if (name == "." || name == "..") invalid("must not be '.' or '..'");
  if (name.find_first_of("\\/*?\"<>| ,#:") != std::string::npos) {
    invalid("must not contain the following characters [ , \", *, \\, <, |, ,, >, /, ?]");
  }
}

// {"index": {...}} with every value as text, from a create body's "settings" in any of
// Elasticsearch's accepted shapes ({"index": {...}}, flat, or "index."-prefixed keys).
Json normalise_settings(const Json& settings) {
  // The result has an "index" object even when no settings were given. Other methods index into
  // settings["index"] without looking, so each stored Index needs settings that were built here.
  Json index = Json::object();
  // Values are kept as text; a nested group ("mapping": {"total_fields": ...}) stays nested.
  const auto as_text = [](const auto& self, const Json& value) -> Json {
    // Numbers and booleans become text too, so a limit of 500 is stored as "500" and readers have
    // to parse it back, as max_result_window does.
    if (!value.is_object()) return value.is_string() ? value : Json(keyword_text(value));
    Json out = Json::object();
    // A generic lambda can't name itself, so it is handed itself as the first argument in order to
    // recurse.
    for (const auto& [key, inner] : value.items()) out[key] = self(self, inner);
    return out;
  };
  const auto put = [&](std::string key, const Json& value) {
    // Only the leading "index." goes. "index.max_result_window" becomes "max_result_window", while
    // "index.blocks.write" becomes the single key "blocks.write" and is not split into a group;
    // put_settings takes that form into account.
    if (key.rfind("index.", 0) == 0) key = key.substr(6);
    index[key] = as_text(as_text, value);
  };
  if (!settings.is_object()) fail(400, "settings_exception", "settings must be an object");
  for (const auto& [key, value] : settings.items()) {
    // An "index" key whose value is not an object falls to the other branch and is stored like an
    // ordinary setting.
    if (key == "index" && value.is_object()) {
      for (const auto& [inner, inner_value] : value.items()) put(inner, inner_value);
    } else {
      put(key, value);
    }
  }
  return {{"index", index}};
}

}  // namespace

// An absent parameter gives nullopt, so the caller can choose its own default; a value that is
// present but not a number is refused rather than ignored.
std::optional<std::int64_t> long_param(const Call& call, const std::string& name) {
  auto it = call.params.find(name);
  if (it == call.params.end()) return std::nullopt;
  if (auto value = host::try_py_int(it->second)) return *value;
  bad_request("Failed to parse long parameter [" + name + "] with value [" + it->second + "]");
}

// Only validates the value: nothing is stored or returned.
void check_refresh(const Call& call) {
  auto it = call.params.find("refresh");
  if (it == call.params.end()) return;
  const std::string& value = it->second;
  if (value != "" && value != "true" && value != "false" && value != "wait_for") {
    bad_request("Unknown value for refresh: [" + value + "].");
  }
}

// The result has three shapes: false for no source, true for the whole source, or an object with
// "includes" and/or "excludes" lists. Callers must handle both the boolean and the object form.
Json source_spec(const Call& call) {
  auto list = [](const std::string& text) {
    Json out = Json::array();
    for (auto& part : split_commas(text))
      if (!part.empty()) out.push_back(part);
    return out;
  };
  Json spec = Json::object();
  if (auto it = call.params.find("_source"); it != call.params.end()) {
    // Returns at once, so "_source=false" wins over any include or exclude list in the same call.
    if (it->second == "false") return false;
    if (it->second != "true" && !it->second.empty()) spec["includes"] = list(it->second);
  }
  // Replaces a list taken from "_source" instead of adding to it: "_source=a,b" with
  // "_source_includes=c" leaves just ["c"].
  if (auto it = call.params.find("_source_includes"); it != call.params.end()) spec["includes"] = list(it->second);
  if (auto it = call.params.find("_source_excludes"); it != call.params.end()) spec["excludes"] = list(it->second);
  return spec.empty() ? Json(true) : spec;
}

// The clock is kept by reference, so it must outlive the store.
Store::Store(const host::Clock& clock, bool auto_create_index)
    : _clock(clock), _auto_create_index(auto_create_index) {}

// The caller must have filled call.index for the APIs that need one: the exists, create and delete
// index branches dereference it unchecked. An api name that matches no branch ends in a bad
// request.
Answer Store::handle(const Call& call) {
  // Runs before the dispatch so that no handler can find, extend or close a point in time whose
  // time is up.
  drop_expired_points_in_time();
  const std::string& api = call.api;
  if (api == "indices.exists") {
    // With several names, each must be found for a 200; the first missing one decides the answer.
    // The null body means the answer carries none.
    for (const auto& name : split_commas(*call.index)) {
      if (find(name) == nullptr) return {404, nullptr};
    }
    return {200, nullptr};
  }
  if (api == "indices.create") return create_index(call);
  if (api == "indices.get") return get_index(call);
  if (api == "indices.delete") return delete_index(call);
  if (api == "indices.get_mapping") return get_mapping(call);
  if (api == "indices.put_mapping") return put_mapping(call);
  if (api == "indices.refresh") return refresh(call);
  if (api == "indices.get_alias") return get_alias(call);
  if (api == "indices.update_aliases") return update_aliases(call);
  if (api == "indices.add_block") return add_block(call);
  if (api == "indices.put_settings") return put_settings(call);
  if (api == "search") return search(call);
  if (api == "open_point_in_time") return open_point_in_time(call);
  if (api == "close_point_in_time") return close_point_in_time(call);
  if (api == "get") return get(call);
  // Both APIs share one method; the flag makes the second a create-only write.
  if (api == "index") return index(call, false);
  if (api == "create") return index(call, true);
  if (api == "update") return update(call);
  if (api == "delete") return delete_(call);
  if (api == "mget") return mget(call);
  if (api == "bulk") return bulk(call);
  bad_request("no handler for [" + api + "]");
}

// ---- Index lookup --------------------------------------------------------------------------

Store::Index* Store::find(const std::string& name) {
  if (auto it = _indices.find(name); it != _indices.end()) return &it->second;
  Index* aliased = nullptr;
  // Scans on after the first hit, because only a second hit shows that the alias is ambiguous.
  for (auto& [index_name, index] : _indices) {
    if (!index.aliases.contains(name)) continue;
    if (aliased != nullptr) {
      bad_request("alias [" + name + "] has more than one index associated with it [" + aliased->name + ", " +
                  index_name + "], can't execute a single index op");
    }
    aliased = &index;
  }
  return aliased;
}

bool Store::resolves(const std::string& name) {
  try {
    return find(name) != nullptr;
  } catch (const Failure&) {
    return true;  // an alias of several indexes: there, though no single write may use it
  }
}

// Like find, but a missing name raises, so the caller gets a usable reference. Wildcards and comma
// lists are not expanded here.
Store::Index& Store::concrete(const std::string& expression) {
  Index* index = find(expression);
  if (index == nullptr) index_not_found(expression);
  return *index;
}

// Expands a comma list of names, aliases and wildcards; no expression at all means every index. A
// plain name that matches nothing raises, whereas a wildcard or "_all" that matches nothing adds
// nothing, so the result can be empty. Unlike find, an alias of several indexes yields all of
// them.
std::vector<Store::Index*> Store::targets(const std::optional<std::string>& expression) {
  std::vector<Index*> out;
  const auto add = [&](Index* index) {
    // Keeps an index named twice from being read twice: with an index "logs", the expression
    // "logs,lo*" gives it once, at its first place.
    if (std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
  };
  for (const auto& part : split_commas(expression.value_or("_all"))) {
    if (part == "_all" || part.find('*') != std::string::npos) {
      for (auto& [name, index] : _indices) {
        // Wildcards are compared with index names, not with aliases.
        if (part == "_all" || wildcard_match(part, name)) add(&index);
      }
      continue;
    }
    if (auto it = _indices.find(part); it != _indices.end()) {
      add(&it->second);
      continue;
    }
    bool aliased = false;
    for (auto& [name, index] : _indices) {
      if (index.aliases.contains(part)) {
        add(&index);
        aliased = true;
      }
    }
    if (!aliased) index_not_found(part);
  }
  return out;
}

// Index, create and update requests create a missing index, as the index and update API docs
// say ("If the target doesn't exist and doesn't match a data stream template, the operation
// automatically creates the index"; update: "By default, the index is created automatically if
// it doesn't exist"), unless action.auto_create_index forbids it. With require_alias the target
// must be an alias ("If true, the request's actions must target an index alias", bulk, index
// and update APIs): anything else, a concrete index included, is refused and nothing is made.
Store::Index& Store::index_for_write(const std::string& name, bool require_alias) {
  // The count test comes first because find also succeeds for a concrete index, which is just what
  // this flag refuses.
  if (require_alias && (_indices.count(name) > 0 || find(name) == nullptr)) {
    fail(404, "index_not_found_exception",
         "no such index [" + name + "] and [require_alias] request flag is [true] and [" + name + "] is not an alias",
         {{"index_uuid", "_na_"}, {"index", name}});
  }
  if (Index* index = find(name)) return *index;
  if (!_auto_create_index) {
    fail(404, "index_not_found_exception",
         "no such index [" + name + "] and [action.auto_create_index] is [false]",
         {{"index_uuid", "_na_"}, {"index", name}});
  }
  // Checked only once a new index is really needed; an existing name or alias has already returned
  // above.
  check_index_name(name);
  // The fields not listed take their defaults: no documents, sequence numbers from 0 and no write
  // block. The counter is also used for point-in-time ids, so a number is not handed out twice.
  Index index{name, "uuid-" + std::to_string(++_next_generated), normalise_settings(Json::object()),
              Json::object(), Json::object()};
  // References to std::map entries stay valid when others are inserted, so the caller can keep
  // this one while it writes.
  return _indices.emplace(name, std::move(index)).first->second;
}

std::int64_t Store::max_result_window(const std::vector<Index*>& indices) const {
  // The smallest window among the indexes counts: with one index at 500 and one without the
  // setting, the result is 500.
  std::int64_t window = 10000;
  for (const Index* index : indices) {
    const Json& settings = index->settings["index"];
    if (settings.contains("max_result_window")) {
      window = std::min<std::int64_t>(window, host::py_int(settings["max_result_window"].get<std::string>()));
    }
  }
  return window;
}

// ---- Index management ----------------------------------------------------------------------

Answer Store::create_index(const Call& call) {
  const std::string& name = *call.index;
  check_index_name(name);
  const Json body = call.body.is_null() ? Json::object() : call.body;
  if (!body.is_object()) fail(400, "parse_exception", "request body is required");
  for (const auto& [key, value] : body.items()) {
    if (key != "settings" && key != "mappings" && key != "aliases") {
      fail(400, "parse_exception", "unknown key [" + key + "] for create index");
    }
  }
  Json mappings = body.value("mappings", Json::object());
  check_mappings(mappings);
  Json settings = normalise_settings(body.value("settings", Json::object()));
  Json aliases = body.value("aliases", Json::object());
  if (!aliases.is_object()) fail(400, "parse_exception", "aliases must be an object");
  // find may return a different index that has this name as an alias. Comparing the names
  // separates "already exists" from the alias clash, which is reported below.
  if (const Index* existing = find(name); existing != nullptr && existing->name == name) {
    fail(400, "resource_already_exists_exception", "index [" + name + "/" + existing->uuid + "] already exists",
         {{"index_uuid", existing->uuid}, {"index", name}});
  }
  if (_indices.count(name) == 0 && find(name) != nullptr) {
    bad_request("Invalid index name [" + name + "], already exists as alias");
  }
  // A new index has no earlier mappings, so an empty object takes the place that the current
  // mappings have in put_mapping.
  check_total_fields(Json::object(), mappings, total_fields_limit(settings));
  const std::string uuid = "uuid-" + std::to_string(++_next_generated);
  settings["index"]["uuid"] = uuid;
  settings["index"]["provided_name"] = name;
  // settings, mappings and aliases are moved from here, so they must not be read afterwards.
  _indices.emplace(name, Index{name, uuid, std::move(settings), std::move(mappings), std::move(aliases)});
  return {200, {{"acknowledged", true}, {"shards_acknowledged", true}, {"index", name}}};
}

Answer Store::get_index(const Call& call) {
  Json out = Json::object();
  for (Index* index : targets(call.index)) {
    // Keyed by the concrete index name, even when the request asked by alias.
    out[index->name] = {{"aliases", index->aliases}, {"mappings", index->mappings}, {"settings", index->settings}};
  }
  return {200, std::move(out)};
}

Answer Store::delete_index(const Call& call) {
  // The first pass only checks and the second erases, so "a,missing" raises with "a" still in
  // place. Names are taken literally: aliases are refused and wildcards are not expanded.
  for (const auto& name : split_commas(*call.index)) {
    if (_indices.count(name) > 0) continue;
    if (find(name) != nullptr) {
      bad_request("The provided expression [" + name +
                  "] matches an alias, specify the corresponding concrete indices instead.");
    }
    index_not_found(name);
  }
  // A name listed twice does no harm, as erasing an absent key does nothing. Open points in time
  // on the index keep working from their own copies.
  for (const auto& name : split_commas(*call.index)) _indices.erase(name);
  return {200, {{"acknowledged", true}}};
}

Answer Store::get_mapping(const Call& call) {
  Json out = Json::object();
  for (Index* index : targets(call.index)) out[index->name] = {{"mappings", index->mappings}};
  return {200, std::move(out)};
}

Answer Store::put_mapping(const Call& call) {
  if (!call.body.is_object()) fail(400, "action_request_validation_exception", "Validation Failed: 1: mapping source is missing;");
  for (Index* index : targets(call.index)) {
    // Merges into a copy, so if the merge or the field limit check raises, this index keeps the
    // mappings it had.
    Json merged = index->mappings;
    merge_mappings(merged, call.body);
    check_total_fields(index->mappings, merged, total_fields_limit(index->settings));
    index->mappings = std::move(merged);
  }
  return {200, {{"acknowledged", true}}};
}

Answer Store::refresh(const Call& call) {
  // Nothing needs refreshing, because search reads the stored documents directly. Resolving the
  // targets still matters: it supplies the count and raises for an unknown index.
  const auto count = static_cast<int>(targets(call.index).size());
  return {200, {{"_shards", {{"total", count}, {"successful", count}, {"failed", 0}}}}};
}

Answer Store::get_alias(const Call& call) {
  Json out = Json::object();
  for (Index* index : targets(call.index)) out[index->name] = {{"aliases", index->aliases}};
  return {200, std::move(out)};
}

// The actions apply together or not at all; every "remove_index" runs before the "add" and
// "remove" actions, wherever it stands, so an index can give its name to an alias of another.
Answer Store::update_aliases(const Call& call) {
  if (!call.body.is_object() || !call.body.contains("actions") || !call.body["actions"].is_array()) {
    fail(400, "action_request_validation_exception", "Validation Failed: 1: no action specified;");
  }
  struct Action {
    std::string kind, index, alias;
  };
  // Kept in two lists so that removals can run first, while the other actions keep their order
  // among themselves.
  std::vector<Action> removals, changes;
  for (const Json& entry : call.body["actions"]) {
    // Each entry must be an object with a single key, the action's kind, as in {"add": {"index":
    // "a", "alias": "b"}}; the begin() calls below depend on it.
    if (!entry.is_object() || entry.size() != 1) fail(400, "parsing_exception", "Expected a single action");
    const std::string kind = entry.begin().key();
    const Json& spec = entry.begin().value();
    if (kind != "add" && kind != "remove" && kind != "remove_index") {
      fail(400, "x_content_parse_exception", "[1:1] [alias_action] unknown field [" + kind + "]");
    }
    if (!spec.is_object() || !spec.contains("index") || !spec["index"].is_string()) {
      fail(400, "action_request_validation_exception", "Validation Failed: 1: One of [index] or [indices] is required;");
    }
    Action action{kind, spec["index"].get<std::string>(), ""};
    if (kind != "remove_index") {
      if (!spec.contains("alias") || !spec["alias"].is_string()) {
        fail(400, "action_request_validation_exception", "Validation Failed: 1: One of [alias] or [aliases] is required;");
      }
      action.alias = spec["alias"].get<std::string>();
    }
    (kind == "remove_index" ? removals : changes).push_back(std::move(action));
  }
  // Checked against the state the earlier actions leave, then applied at once.
  std::set<std::string> names;
  // The actions are played through on these copies. Any of them may raise, and _indices must then
  // be unchanged.
  std::map<std::string, Json> aliases;
  for (const auto& [name, index] : _indices) {
    names.insert(name);
    aliases[name] = index.aliases;
  }
  for (const Action& action : removals) {
    if (names.count(action.index) == 0) {
      if (find(action.index) != nullptr) {
        bad_request("The provided expression [" + action.index +
                    "] matches an alias, specify the corresponding concrete indices instead.");
      }
      index_not_found(action.index);
    }
    // Frees the name for the "add" check below: removing index "a" and adding alias "a" to index
    // "b" in one request passes, because "a" has already left names.
    names.erase(action.index);
    aliases.erase(action.index);
  }
  for (const Action& action : changes) {
    // Needs a concrete index that survives the removals; an alias is not resolved here.
    if (names.count(action.index) == 0) index_not_found(action.index);
    if (action.kind == "add") {
      if (names.count(action.alias) > 0) {
        fail(400, "invalid_alias_name_exception",
             "Invalid alias name [" + action.alias + "]: an index or data stream exists with the same name as the alias",
             {{"index", action.alias}});
      }
      // Adding an alias that is already there just sets it again, so a repeated "add" succeeds.
      aliases[action.index][action.alias] = Json::object();
    } else {
      if (!aliases[action.index].contains(action.alias)) {
        fail(404, "aliases_not_found_exception", "aliases [" + action.alias + "] missing",
             {{"resource.type", "aliases"}, {"resource.id", action.alias}});
      }
      aliases[action.index].erase(action.alias);
    }
  }
  // Nothing below can be refused any more. The erased indexes have no entry left in aliases and
  // every remaining one does, so the lookup in the next line finds a prepared value for each.
  for (const Action& action : removals) _indices.erase(action.index);
  for (auto& [name, index] : _indices) index.aliases = aliases[name];
  return {200, {{"acknowledged", true}, {"errors", false}}};
}

Answer Store::add_block(const Call& call) {
  Json blocked = Json::array();
  for (Index* index : targets(call.index)) {
    // The flag and the settings text describe the same block, so they must change together, as
    // they do in put_settings; get_index shows the text.
    index->write_blocked = true;
    index->settings["index"]["blocks"]["write"] = "true";
    blocked.push_back({{"name", index->name}, {"blocked", true}});
  }
  return {200, {{"acknowledged", true}, {"shards_acknowledged", true}, {"indices", std::move(blocked)}}};
}

// The update index settings API
// (https://www.elastic.co/docs/api/elasticsearch/operation/operation-indices-put-settings) takes
// a setting bare, inside an "index" object, dotted, or any of these inside "settings"; a null
// resets a setting to its default. index.blocks.write is the dynamic setting of the write block
// (https://www.elastic.co/guide/en/elasticsearch/reference/8.17/index-modules-blocks.html): true
// sets it, false or null lifts it. Static settings cannot change on an open index.
Answer Store::put_settings(const Call& call) {
  if (!call.body.is_object() || call.body.empty()) {
    fail(400, "action_request_validation_exception", "Validation Failed: 1: no settings to update;");
  }
  // Unwraps "settings" only when it is the sole key; otherwise the body itself is taken as the
  // settings.
  const Json& given = call.body.size() == 1 && call.body.contains("settings") ? call.body["settings"] : call.body;
  if (!given.is_object()) fail(400, "settings_exception", "settings must be an object");
  std::map<std::string, Json> flat;  // without the "index." prefix
  // Brings the accepted shapes to one dotted key: {"index": {"blocks": {"write": true}}} and
  // {"index.blocks.write": true} both end as "blocks.write". Nulls are kept, since they mean a
  // reset.
  const auto flatten = [&](const auto& self, const std::string& prefix, const Json& value) -> void {
    if (value.is_object()) {
      for (const auto& [key, inner] : value.items()) self(self, prefix.empty() ? key : prefix + "." + key, inner);
      return;
    }
    flat[prefix.rfind("index.", 0) == 0 ? prefix.substr(6) : prefix] = value;
  };
  flatten(flatten, "", given);
  // Runs over all keys before any index is changed, so one static setting refuses the whole
  // request.
  for (const auto& [key, value] : flat) {
    if (key == "number_of_shards" || key == "codec" || key == "routing_partition_size") {
      bad_request("Can't update non dynamic settings [[index." + key + "]] for open indices [[" + *call.index + "]]");
    }
  }
  const std::vector<Index*> indices = targets(call.index);
  for (Index* index : indices) {
    for (const auto& [key, value] : flat) {
      Json& settings = index->settings["index"];
      // A create body with "index.blocks.write" leaves a literal "blocks.write" key. It is dropped
      // here so that it can't stay beside the nested value with an old text.
      settings.erase(key);
      // Nested as a create body's normalised settings keep a group.
      const std::size_t dot = key.find('.');
      // Splits at the first dot: "blocks.write" has group "blocks" and leaf "write". The lookup
      // creates a missing group as null, which the check below turns into an object.
      Json* group = dot == std::string::npos ? nullptr : &settings[key.substr(0, dot)];
      const std::string leaf = dot == std::string::npos ? key : key.substr(dot + 1);
      if (group != nullptr && !group->is_object()) *group = Json::object();
      Json& holder = group != nullptr ? *group : settings;
      if (value.is_null()) {
        holder.erase(leaf);
        // Removes a group that the reset emptied, so no bare "blocks": {} shows up in the
        // settings. The group pointer is dead after this.
        if (group != nullptr && group->empty()) settings.erase(key.substr(0, dot));
      } else {
        holder[leaf] = value.is_string() ? value : Json(keyword_text(value));
      }
      // Both the boolean and the text "true" set the block; any other value, null included, lifts
      // it.
      if (key == "blocks.write") index->write_blocked = value == true || value == "true";
    }
  }
  return {200, {{"acknowledged", true}}};
}

void check_writable(const std::string& index, bool write_blocked) {
  if (write_blocked) {
    fail(403, "cluster_block_exception", "index [" + index + "] blocked by: [FORBIDDEN/8/index write (api)];");
  }
}

// ---- Search and points in time -------------------------------------------------------------

const std::set<std::string>* Store::found_by_every_query(const std::string& index) const {
  auto it = _found_by_every_query.find(index);
  return it == _found_by_every_query.end() ? nullptr : &it->second;
}

Answer Store::search(const Call& call) {
  Json body = call.body.is_null() ? Json::object() : call.body;
  if (!body.is_object()) fail(400, "parsing_exception", "request body must be an object");
  for (const char* key : {"size", "from"}) {
    // A value in the body wins over the query parameter of the same name, though the parameter
    // must still parse.
    if (auto value = long_param(call, key); value && !body.contains(key)) body[key] = *value;
  }
  std::vector<SearchSource> sources;
  // Points either at the local list or at the one kept in the point in time, so that paging does
  // not rebuild or copy it.
  const std::vector<SearchSource>* read = &sources;
  SearchMemo* memo = nullptr;
  SearchSettings settings;
  Json answer = Json::object();
  if (body.contains("pit")) {
    // A point in time already fixes its index, so naming one as well is refused.
    if (call.index) {
      fail(400, "action_request_validation_exception",
           "Validation Failed: 1: [indices] cannot be used with point in time. Do not specify any index with "
           "point in time.;");
    }
    const Json& pit = body["pit"];
    const std::string id = pit.is_object() ? pit.value("id", std::string()) : std::string();
    auto it = _points_in_time.find(id);
    if (it == _points_in_time.end()) {
      fail(404, "search_context_missing_exception", "No search context found for id [" + id + "]");
    }
    if (pit.contains("keep_alive")) {
      // Counts from now, not from the old expiry: with 1000 ms, the point in time ends one second
      // after this search, even if it had longer left.
      it->second.expires_at = _clock.now() + std::chrono::milliseconds(
                                                 parse_time_value(keyword_text(pit["keep_alive"]), "keep_alive"));
    }
    PointInTime& point = it->second;
    // Built on the first search and not at opening, because the source holds pointers to the
    // mappings and documents of this very object. At opening the object was still to be moved into
    // the map; from here on it must stay where it is.
    if (point.sources.empty()) {
      SearchSource source{point.index, &point.mappings, {}, nullptr};
      for (const Document& document : point.documents) source.documents.push_back(&document);
      point.sources.push_back(std::move(source));
    }
    // A test's switched-on misbehaviour may change between pages: no memo while it is on.
    point.sources.front().found_by_every_query = found_by_every_query(point.index);
    if (point.sources.front().found_by_every_query == nullptr) memo = &point.memo;
    read = &point.sources;
    settings.point_in_time = true;
    answer["pit_id"] = id;
  } else {
    const auto indices = targets(call.index);
    settings.max_result_window = max_result_window(indices);
    for (Index* index : indices) {
      SearchSource source{index->name, &index->mappings, {}, found_by_every_query(index->name)};
      for (const auto& [id, document] : index->documents) source.documents.push_back(&document);
      // The map yields documents by id as text, where "10" comes before "9"; the search gets them
      // by doc_number instead.
      std::sort(source.documents.begin(), source.documents.end(),
                [](const Document* a, const Document* b) { return a->doc_number < b->doc_number; });
      sources.push_back(std::move(source));
    }
  }
  Json result = run_search(body, *read, settings, memo);
  answer["took"] = 1;
  answer["timed_out"] = false;
  answer["_shards"] = SHARDS;
  // Copied last, so a key that run_search also returns replaces the value set above.
  for (auto& [key, value] : result.items()) answer[key] = std::move(value);
  return {200, std::move(answer)};
}

Answer Store::open_point_in_time(const Call& call) {
  auto keep_alive = call.params.find("keep_alive");
  if (keep_alive == call.params.end()) {
    fail(400, "action_request_validation_exception", "Validation Failed: 1: [keep_alive] is not specified;");
  }
  const auto millis = parse_time_value(keep_alive->second, "keep_alive");
  const auto indices = targets(call.index);
  if (indices.size() != 1) bad_request("the stand-in opens points in time on one index only");
  const Index& index = *indices.front();
  // Mappings and documents are copied, so the point in time does not depend on the index staying
  // in _indices.
  PointInTime pit{index.name, index.mappings, {}, _clock.now() + std::chrono::milliseconds(millis)};
  for (const auto& [id, document] : index.documents) pit.documents.push_back(document);
  std::sort(pit.documents.begin(), pit.documents.end(),
            [](const Document& a, const Document& b) { return a.doc_number < b.doc_number; });
  const std::string number = std::to_string(++_next_generated);
  // The counter alone makes the id unique; the 16 hash characters only lengthen it, as in "pit-3-"
  // followed by 16 hex digits.
  const std::string id = "pit-" + number + "-" + host::sha256_hex(index.name + "/" + number).substr(0, 16);
  _points_in_time.emplace(id, std::move(pit));
  return {200, {{"id", id}}};
}

Answer Store::close_point_in_time(const Call& call) {
  if (!call.body.is_object() || !call.body.contains("id") || !call.body["id"].is_string()) {
    fail(400, "action_request_validation_exception", "Validation Failed: 1: no point-in-time id specified;");
  }
  // An expired point in time was already dropped by handle, so closing it gives the same 404 as an
  // unknown id.
  if (_points_in_time.erase(call.body["id"].get<std::string>()) == 0) {
    return {404, {{"succeeded", true}, {"num_freed", 0}}};
  }
  return {200, {{"succeeded", true}, {"num_freed", 1}}};
}

void Store::drop_expired_points_in_time() {
  const auto now = _clock.now();
  // The exact end counts as expired: opened at t with 1000 ms, it is gone for a call at t + 1000.
  // This runs only from handle, so open_point_in_time_count may still include expired ones until
  // the next call.
  std::erase_if(_points_in_time, [&](const auto& entry) { return entry.second.expires_at <= now; });
}

// ---- Direct reads --------------------------------------------------------------------------

const Document* Store::document(const std::string& index, const std::string& id) const {
  auto it = _indices.find(index);
  if (it == _indices.end()) return nullptr;
  auto doc = it->second.documents.find(id);
  return doc == it->second.documents.end() ? nullptr : &doc->second;
}

// Lists ids by doc_number, the same order in which search reads the documents. An unknown index
// gives an empty list, just like an index without documents.
std::vector<std::string> Store::document_ids(const std::string& index) const {
  std::vector<const Document*> documents;
  if (auto it = _indices.find(index); it != _indices.end()) {
    for (const auto& [id, document] : it->second.documents) documents.push_back(&document);
  }
  std::sort(documents.begin(), documents.end(),
            [](const Document* a, const Document* b) { return a->doc_number < b->doc_number; });
  std::vector<std::string> ids;
  for (const Document* document : documents) ids.push_back(document->id);
  return ids;
}

// Returns a copy, with null for an unknown index, so a caller can tell that apart from an index
// whose mappings are an empty object.
Json Store::mappings(const std::string& index) const {
  auto it = _indices.find(index);
  return it == _indices.end() ? Json(nullptr) : it->second.mappings;
}

}  // namespace test_support::es
