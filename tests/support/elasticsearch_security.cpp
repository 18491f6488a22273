/*
 * Decides whether an API key may make a call, working from the key's index grants and a table of
 * what each API needs. Both entry points end in the same test, grants, and build the same 403
 * failure through unauthorized. A single call goes to refusal_of, which answers with one failure
 * or none. A bulk goes first through screen_bulk, then its allowed part is run by the caller, and
 * merged_bulk_answer puts the two sets of answers back in order. The store is only asked whether a
 * written name already resolves.
 */
#include "support/elasticsearch_security.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "support/elasticsearch_query.hpp"

namespace test_support::es {

using host::Json;

namespace {

// An action and the index privileges that grant it ("all" grants every one).
struct Needed {
  std::string action;
  std::vector<std::string> privileges;
};

const Needed VIEW_INDEX{"indices:admin/get", {"view_index_metadata", "manage"}};
const Needed VIEW_MAPPING{"indices:admin/mappings/get", {"view_index_metadata", "manage"}};
const Needed VIEW_ALIASES{"indices:admin/aliases/get", {"view_index_metadata", "manage"}};
const Needed AUTO_CREATE{"indices:admin/auto_create", {"auto_configure", "create_index", "manage"}};

// Splits a comma-separated index expression and drops empty parts, so "a,,b" gives a and b, and an
// empty text gives no names.
std::vector<std::string> names_of(const std::string& expression) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= expression.size()) {
    const std::size_t comma = expression.find(',', start);
    const std::string part = expression.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!part.empty()) names.push_back(part);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

// Every grant that covers the name is tried, so privileges spread over several grants add up. The
// wildcards are those of the key's grants; the requested name is passed on as it stands and is not
// expanded here.
bool grants(const ElasticsearchApiKey& key, const std::string& name, const Needed& needed) {
  for (const ElasticsearchIndexGrant& grant : key.indices) {
    const bool named = std::any_of(grant.names.begin(), grant.names.end(),
                                   [&](const std::string& pattern) { return wildcard_match(pattern, name); });
    if (!named) continue;
    for (const std::string& privilege : grant.privileges) {
      if (privilege == "all" ||
          std::find(needed.privileges.begin(), needed.privileges.end(), privilege) != needed.privileges.end())
        return true;
    }
  }
  return false;
}

Failure unauthorized(const ElasticsearchApiKey& key, const std::string& name, const Needed& needed) {
  std::string privileges;
  // Each privilege brings its own comma because "all" closes the list: {"read"} ends up as
  // [read,all].
  for (const std::string& privilege : needed.privileges) privileges += privilege + ",";
  return {403, "security_exception",
          "action [" + needed.action + "] is unauthorized for API key id [" + key.id + "] of user [" + key.user +
              "] on indices [" + name + "], this action is granted by the index privileges [" + privileges + "all]"};
}

// Stops at the first name that is not granted, so the failure names that one alone even when later
// names would be refused too.
std::optional<Failure> refusal_on(const ElasticsearchApiKey& key, const std::vector<std::string>& names,
                                  const Needed& needed) {
  for (const std::string& name : names) {
    if (!grants(key, name, needed)) return unauthorized(key, name, needed);
  }
  return std::nullopt;
}

// A write to `name`: its own privileges, and those of making the index when nothing is there.
std::optional<Failure> write_refusal(const ElasticsearchApiKey& key, const std::string& name, const Needed& needed,
                                     bool makes_index, Store& store) {
  // The write privilege is tested first, so a key lacking both it and the right to make the index
  // is told about the write. The store is consulted only once the write itself is granted.
  if (!grants(key, name, needed)) return unauthorized(key, name, needed);
  if (makes_index && !store.resolves(name) && !grants(key, name, AUTO_CREATE)) {
    return unauthorized(key, name, AUTO_CREATE);
  }
  return std::nullopt;
}

// Anything other than "delete" and "update" gets the index action, which covers "create" and
// "index" alike.
Needed document_write(const std::string& action) {
  if (action == "delete") return {"indices:data/write/delete", {"delete", "write"}};
  if (action == "update") return {"indices:data/write/update", {"index", "write"}};
  return {"indices:data/write/index", {"create_doc", "create", "index", "write"}};
}

std::optional<Needed> needed_for(const std::string& api) {
  static const std::map<std::string, Needed> by_api = {
      {"indices.exists", VIEW_INDEX},
      {"indices.get", VIEW_INDEX},
      {"indices.get_mapping", VIEW_MAPPING},
      {"indices.get_alias", VIEW_ALIASES},
      {"indices.create", {"indices:admin/create", {"create_index", "manage"}}},
      {"indices.delete", {"indices:admin/delete", {"delete_index", "manage"}}},
      {"indices.put_mapping", {"indices:admin/mapping/put", {"manage"}}},
      {"indices.refresh", {"indices:admin/refresh", {"maintenance", "manage"}}},
      {"indices.add_block", {"indices:admin/block/add", {"manage"}}},
      {"search", {"indices:data/read/search", {"read"}}},
      {"get", {"indices:data/read/get", {"read"}}},
      {"mget", {"indices:data/read/mget", {"read"}}},
      {"open_point_in_time", {"indices:data/read/open_point_in_time", {"read"}}},
  };
  const auto it = by_api.find(api);
  if (it == by_api.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<Failure> refusal_of(const ElasticsearchApiKey& key, const Call& call, Store& store) {
  if (call.api == "indices.update_aliases") {
    // "To use the add or remove action, you must have the manage index privilege for the alias
    // and its data streams or indices"; remove_index, for the index.
    const Needed manage{"indices:admin/aliases", {"manage"}};
    // A body without a usable "actions" list gets no refusal here, and neither does a malformed
    // entry below.
    if (!call.body.is_object() || !call.body.contains("actions") || !call.body["actions"].is_array()) return std::nullopt;
    for (const Json& entry : call.body["actions"]) {
      if (!entry.is_object() || entry.size() != 1 || !entry.begin().value().is_object()) continue;
      const Json& action = entry.begin().value();
      // Both names of one action are checked: {"add": {"index": "a", "alias": "b"}} needs manage
      // on a and on b.
      for (const char* field : {"index", "alias"}) {
        if (!action.contains(field) || !action[field].is_string()) continue;
        if (auto refused = refusal_on(key, names_of(action[field].get<std::string>()), manage)) return refused;
      }
    }
    return std::nullopt;
  }
  if (call.api == "index" || call.api == "create" || call.api == "update" || call.api == "delete") {
    if (!call.index) return std::nullopt;
    const std::string action = call.api == "create" ? "index" : call.api;
    // The target of a document write is taken as one name and not split at commas. Deleting never
    // makes an index, hence the flag.
    return write_refusal(key, *call.index, document_write(action), call.api != "delete", store);
  }
  // A request naming no index (GET /_alias, /_mapping, /_search over everything) answers what
  // the key may see; the stand-in's tests ask those as a full key.
  if (!call.index) return std::nullopt;
  const std::optional<Needed> needed = needed_for(call.api);
  // An API with no row in the table is not refused here.
  if (!needed) return std::nullopt;
  return refusal_on(key, names_of(*call.index), *needed);
}

ScreenedBulk screen_bulk(const ElasticsearchApiKey& key, const Call& call, Store& store) {
  ScreenedBulk screened{call, {}, 0};
  // The copy keeps the rest of the call, such as its default index; only the lines are rebuilt.
  screened.allowed.lines.clear();
  for (std::size_t line = 0; line < call.lines.size(); ++line) {
    const Json& action_line = call.lines[line];
    const bool readable = action_line.is_object() && action_line.size() == 1 && action_line.begin().value().is_object();
    const std::string action = readable ? action_line.begin().key() : "";
    // A delete is a single line, while the other actions are followed by a source line that must
    // travel with them.
    const bool has_source = readable && action != "delete";
    // The position is taken before the verdict, so allowed and refused items share one numbering.
    // For the lines index, source, delete, the items are 0 and 1.
    const std::size_t item = screened.items++;
    std::optional<Failure> refused;
    std::string index;
    if (readable) {
      const Json& meta = action_line.begin().value();
      // An item's own "_index" wins over the index of the call. With neither, the name stays empty
      // and the item is passed on unchecked.
      index = meta.contains("_index") && meta["_index"].is_string() ? meta["_index"].get<std::string>()
                                                                     : call.index.value_or("");
      if (!index.empty()) refused = write_refusal(key, index, document_write(action), action != "delete", store);
    }
    if (!refused) {
      // Malformed lines go on to the store, which refuses the whole request as Elasticsearch does.
      screened.allowed.lines.push_back(action_line);
      // Advancing here keeps the source from being read as the next action. The bound covers a
      // final action whose source is absent.
      if (has_source && line + 1 < call.lines.size()) screened.allowed.lines.push_back(call.lines[++line]);
      continue;
    }
    // The source of a refused item is skipped too, or it would be taken for an action line.
    if (has_source) ++line;
    // Only a readable line can have been refused, so taking its first value is valid here.
    const Json& meta = action_line.begin().value();
    screened.refused[item] = {{action,
                               {{"_index", index},
                                {"_id", meta.contains("_id") ? meta["_id"] : Json(nullptr)},
                                {"status", refused->status},
                                {"error", refused->error()}}}};
  }
  return screened;
}

// Walks all positions and takes the store's answers in order wherever no refusal is recorded. With
// 3 items, item 1 refused and answers A and B, the result is A, the refusal, B.
Json merged_bulk_answer(const ScreenedBulk& screened, const Json& allowed_answer) {
  Json items = Json::array();
  // A named value, because the reference below may bind to it and is used throughout the loop.
  const Json none = Json::array();
  const Json& allowed = allowed_answer.is_object() && allowed_answer.contains("items") ? allowed_answer["items"] : none;
  std::size_t next_allowed = 0;
  for (std::size_t item = 0; item < screened.items; ++item) {
    if (const auto refused = screened.refused.find(item); refused != screened.refused.end()) {
      items.push_back(refused->second);
    } else if (next_allowed < allowed.size()) {
      // The bound check means that a position left without an answer adds nothing, so the list can
      // be shorter than the item count.
      items.push_back(allowed[next_allowed++]);
    }
  }
  // One refused item is enough to set the flag, even when the store reports no errors of its own.
  const bool errors = !screened.refused.empty() || (allowed_answer.is_object() && allowed_answer.value("errors", false));
  return {{"errors", errors}, {"took", 1}, {"items", std::move(items)}};
}

}  // namespace test_support::es
