#include "vesk_memory/knowledge/stores/graph_data_store_knowledge_client.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/number_text.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/knowledge/constants.hpp"
#include "vesk_memory/knowledge/models/memory_row_source.hpp"
#include "vesk_memory/knowledge/stores/graph_query_texts.hpp"
#include "vesk_memory/knowledge/stores/graph_storage_rules.hpp"
#include "vesk_memory/loop_cleanup/loop_cleanup.hpp"

namespace vesk_memory::knowledge {

namespace {

using host::Json;
using vesk_datastore::BaseGraphDataStore;
namespace rules = graph_storage;
namespace texts = graph_query_texts;

using EdgeKey = std::array<std::string, 3>;  // start node id, type, end node id

constexpr std::string_view DEFAULT_RELATION_TYPE = "RELATED_TO";

const std::shared_ptr<vesk_core::Logger>& knowledge_client_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("GraphDataStoreKnowledgeClient");
  return instance;
}

std::string key(std::string_view name) { return std::string(name); }

// The value under `name`, or null for a missing key or a value that is no mapping; the
// reference lives as long as `mapping`.
const Json& member(const Json& mapping, std::string_view name) {
  static const Json missing;
  if (!mapping.is_object()) return missing;
  const auto found = mapping.find(name);
  return found != mapping.end() ? *found : missing;
}

// "" for a missing or empty value, its str() otherwise.
std::string text_or_empty(const Json& value) { return host::truthy(value) ? host::py_str(value) : std::string(); }

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// ---- Scope ---------------------------------------------------------------------------------

std::string graph_namespace_of(const Json& metadata) {
  const Json& value = member(metadata, KG_GRAPH_NAMESPACE_METADATA_KEY);
  if (value.is_string()) {
    std::string trimmed = host::py_strip(value.get<std::string>());
    if (!trimmed.empty()) return trimmed;
  }
  return key(KG_DEFAULT_GRAPH_NAMESPACE);
}

struct Scope {
  std::string graph_namespace;
  std::optional<std::string> app_id;

  const std::string& pick(const std::string& plain, const std::string& with_app_id) const {
    return app_id ? with_app_id : plain;
  }
  // The query's own entries, then "graph_namespace", then "app_id" when there is one.
  Json parameters(Json own) const {
    own["graph_namespace"] = graph_namespace;
    if (app_id) own["app_id"] = *app_id;
    return own;
  }
};

Scope scope_of(const Json& metadata) { return {graph_namespace_of(metadata), rules::resolve_app_id(metadata)}; }

// ---- Storage normalisation -----------------------------------------------------------------

std::string display_name(const vesk_core::Node& node) {
  const Json& name = member(node.metadata, KG_NODE_NAME_METADATA_KEY);
  if (name.is_string()) {
    std::string trimmed = host::py_strip(name.get<std::string>());
    if (!trimmed.empty()) return trimmed;
  }
  return host::py_strip(node.id);
}

std::optional<std::string> endpoint_type_hint(const std::string& raw_id, const Json& edge_metadata,
                                              std::string_view hint_key,
                                              const std::map<std::string, std::string>& type_by_raw_id) {
  if (auto it = type_by_raw_id.find(raw_id); it != type_by_raw_id.end()) return it->second;
  const Json& hint = member(edge_metadata, hint_key);
  if (!hint.is_string()) return std::nullopt;
  std::string trimmed = host::py_strip(hint.get<std::string>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A contribution in its stored shape, with the earlier id of each node that has one.
struct StoredContribution {
  GraphContribution contribution;
  std::map<std::string, std::string> earlier_id_by_id;
};

StoredContribution normalize_for_storage(GraphContribution contribution) {
  contribution.metadata = contribution.metadata.is_object() ? contribution.metadata : Json::object();
  contribution.metadata[key(KG_GRAPH_NAMESPACE_METADATA_KEY)] = KG_DEFAULT_GRAPH_NAMESPACE;
  // The app id is stored as lookups and deletes resolve it, or not at all.
  const std::optional<std::string> app_id = rules::resolve_app_id(contribution.metadata);
  if (app_id) {
    contribution.metadata[key(KG_APP_ID_METADATA_KEY)] = *app_id;
  } else {
    contribution.metadata.erase(key(KG_APP_ID_METADATA_KEY));
  }
  std::map<std::string, std::string> earlier_id_by_id;
  auto storage_id = [&](const std::string& type, const std::string& raw_id) {
    const rules::StorageIdScope scope{
        .app_id = app_id, .user_id = contribution.user_id, .node_type = type, .raw_node_id = raw_id};
    std::string id = rules::build_storage_node_id(scope);
    if (auto earlier = rules::build_earlier_storage_node_id(scope)) earlier_id_by_id[id] = std::move(*earlier);
    return id;
  };

  std::map<std::string, std::string> storage_id_by_raw_id;
  std::map<std::string, std::string> type_by_raw_id;
  for (vesk_core::Node& node : contribution.nodes) {
    Json metadata = node.metadata.is_object() ? node.metadata : Json::object();
    metadata[key(KG_NODE_NAME_METADATA_KEY)] = display_name(node);
    const std::string raw_id = node.id;
    node.id = storage_id(node.type, raw_id);
    node.metadata = std::move(metadata);
    storage_id_by_raw_id[raw_id] = node.id;  // a later node with the same raw id wins
    type_by_raw_id[raw_id] = node.type;
  }
  // An endpoint the row does not list becomes a node of the row, typed by the edge's hint
  // (else "entity"), so that it is owned and leaves with its owners like any other.
  std::vector<vesk_core::Node> endpoint_nodes;
  auto endpoint = [&](const std::string& raw_id, const Json& edge_metadata, std::string_view hint_key) {
    if (auto it = storage_id_by_raw_id.find(raw_id); it != storage_id_by_raw_id.end()) return it->second;
    const auto hint = endpoint_type_hint(raw_id, edge_metadata, hint_key, type_by_raw_id);
    vesk_core::Node node{.type = hint && !hint->empty() ? *hint : key(KG_STORAGE_GENERIC_NODE_TYPE),
                         .metadata = {{key(KG_NODE_NAME_METADATA_KEY), host::py_strip(raw_id)}}};
    node.id = storage_id(node.type, raw_id);
    storage_id_by_raw_id[raw_id] = node.id;
    type_by_raw_id[raw_id] = node.type;
    endpoint_nodes.push_back(node);
    return node.id;
  };
  for (vesk_core::Edge& edge : contribution.edges) {
    const std::string source = endpoint(edge.source_id, edge.metadata, KG_EDGE_SOURCE_TYPE_METADATA_KEY);
    const std::string target = endpoint(edge.target_id, edge.metadata, KG_EDGE_TARGET_TYPE_METADATA_KEY);
    edge.source_id = source;
    edge.target_id = target;
  }
  for (vesk_core::Node& node : endpoint_nodes) contribution.nodes.push_back(std::move(node));
  return {std::move(contribution), std::move(earlier_id_by_id)};
}

// The id a node had in the earlier form, or nothing.
Json earlier_id_of(const StoredContribution& stored, const std::string& id) {
  const auto found = stored.earlier_id_by_id.find(id);
  return found == stored.earlier_id_by_id.end() ? Json(nullptr) : Json(found->second);
}

// ---- Ownership -----------------------------------------------------------------------------

std::vector<std::string> non_empty_strings(const Json& list) {
  std::vector<std::string> values;
  for (const Json& item : list)
    if (item.is_string() && !item.get<std::string>().empty()) values.push_back(item.get<std::string>());
  return values;
}

std::vector<std::string> owner_identity_keys(const Json& metadata) {
  if (!metadata.is_object()) return {};
  const Json& keys = member(metadata, KG_OWNER_IDENTITY_KEYS_METADATA_KEY);
  if (keys.is_array()) return non_empty_strings(keys);
  const Json& source = member(metadata, KG_SOURCE_ID_METADATA_KEY);
  if (source.is_string() && !source.get<std::string>().empty()) {
    return {rules::build_identity_key(source.get<std::string>(), member(metadata, KG_USER_ID_METADATA_KEY),
                                      member(metadata, KG_AGENT_ID_METADATA_KEY))};
  }
  return {};
}

// What an upsert sets on a record: a copy of `own` with the contribution's metadata over it
// and the contribution as primary owner, sanitised. The owner lists are left out: the store
// appends the contribution to them itself.
Json record_properties(const Json& own, const GraphContribution& contribution) {
  Json properties = own.is_object() ? own : Json::object();
  for (const auto& [name, value] : contribution.metadata.items()) properties[name] = value;
  properties[key(KG_SOURCE_ID_METADATA_KEY)] = contribution.source_id;
  properties[key(KG_USER_ID_METADATA_KEY)] = optional_text(contribution.user_id);
  properties[key(KG_AGENT_ID_METADATA_KEY)] = optional_text(contribution.agent_id);
  properties.erase(key(KG_OWNER_SOURCE_IDS_METADATA_KEY));
  properties.erase(key(KG_OWNER_IDENTITY_KEYS_METADATA_KEY));
  return rules::sanitize_properties(properties);
}

// What a detach of `source_id` needs to know of the owner keys the caller read of a record:
// the keys to drop besides those of the source in the written form (the source's keys in any
// other form, and keys that do not parse, each logged), the owner of every other key, and
// the key a record without a key list stands for.
Json detach_parameters(const Json& properties, const std::string& source_id) {
  Json dropped = Json::array();
  Json owners = Json::object();
  for (const std::string& identity : owner_identity_keys(properties)) {
    const auto parsed = rules::safe_parse_identity_key(identity);
    if (!parsed || parsed->source_id == source_id) {
      dropped.push_back(identity);
      continue;
    }
    if (!owners.contains(identity)) {
      owners[identity] = {{"source_id", parsed->source_id.empty() ? Json(nullptr) : Json(parsed->source_id)},
                          {"user_id", parsed->user_id},
                          {"agent_id", parsed->agent_id}};
    }
  }
  const Json& keys = member(properties, KG_OWNER_IDENTITY_KEYS_METADATA_KEY);
  return {{"owner_source_id", source_id},
          {"owner_identity_part", rules::identity_key_source_part(source_id)},
          {"dropped_identity_keys", std::move(dropped)},
          {"identity_owners", std::move(owners)},
          {"derived_identity_keys", keys.is_array() ? Json::array() : Json(owner_identity_keys(properties))},
          // The owner's collection mark goes with it (SET += of null removes a property).
          {"owner_collection_cleared", Json{{owner_collection_key(source_id), nullptr}}}};
}

EdgeKey relationship_key(const Json& record) {
  return {text_or_empty(member(record, "source_id")), text_or_empty(member(record, "type")),
          text_or_empty(member(record, "target_id"))};
}

// A record's "properties" mapping, or an empty one.
const Json& properties_of(const Json& record) {
  static const Json none = Json::object();
  if (!record.is_object()) return none;
  const auto found = record.find("properties");
  return found != record.end() && found->is_object() ? *found : none;
}

void merge_into(Json& target, const Json& more) {
  for (const auto& [name, value] : more.items()) target[name] = value;
}

// ---- Store reads and detaches --------------------------------------------------------------

// The owner lists are filtered in the store, in the statement that deletes what is left
// without owners: an owner another client adds meanwhile is never lost.
host::Task<void> detach_source_from_relationship(BaseGraphDataStore& store, Json record, std::string source_id,
                                                 Scope scope) {
  const EdgeKey found = relationship_key(record);
  Json parameters = {{"source_id", found[0]}, {"relation_type", found[1]}, {"target_id", found[2]}};
  merge_into(parameters, detach_parameters(properties_of(record), source_id));
  co_await store.query(scope.pick(texts::detach_relationship_owner(), texts::detach_relationship_owner_with_app_id()),
                       scope.parameters(std::move(parameters)));
}

host::Task<void> detach_source_from_node(BaseGraphDataStore& store, Json record, std::string source_id, Scope scope) {
  const std::string node_id = text_or_empty(member(record, "id"));
  if (node_id.empty()) co_return;
  Json parameters = {{"node_id", node_id}};
  merge_into(parameters, detach_parameters(properties_of(record), source_id));
  co_await store.query(scope.pick(texts::detach_node_owner(), texts::detach_node_owner_with_app_id()),
                       scope.parameters(std::move(parameters)));
}

host::Task<void> cleanup_contribution_records(BaseGraphDataStore& store, std::string source_id, Json metadata,
                                              std::set<EdgeKey> retained_edge_keys,
                                              std::set<std::string> retained_node_ids) {
  const Scope scope = scope_of(metadata);
  const auto relationships = co_await store.query(
      scope.pick(texts::fetch_contribution_relationships(), texts::fetch_contribution_relationships_with_app_id()),
      scope.parameters({{"source_id", source_id}}));
  const auto nodes = co_await store.query(
      scope.pick(texts::fetch_contribution_nodes(), texts::fetch_contribution_nodes_with_app_id()),
      scope.parameters({{"source_id", source_id}}));
  // Relationships first, so a node whose only links were this source's can go as an orphan.
  for (const Json& record : relationships) {
    if (retained_edge_keys.contains(relationship_key(record))) continue;
    co_await detach_source_from_relationship(store, record, source_id, scope);
  }
  for (const Json& record : nodes) {
    const std::string node_id = text_or_empty(member(record, "id"));
    if (node_id.empty() || retained_node_ids.contains(node_id)) continue;
    co_await detach_source_from_node(store, record, source_id, scope);
  }
}

// REQUIRES: the client's write lock is held.
host::Task<void> write_contribution(BaseGraphDataStore& store, StoredContribution stored) {
  const GraphContribution& normalized = stored.contribution;
  const std::string identity_key = rules::build_identity_key(
      normalized.source_id, optional_text(normalized.user_id), optional_text(normalized.agent_id));
  const std::optional<std::string> app_id = rules::resolve_app_id(normalized.metadata);
  // Nodes first: a relationship only joins nodes that exist.
  for (const vesk_core::Node& node : normalized.nodes) {
    Json properties = record_properties(node.metadata, normalized);
    properties.erase("id");  // the node's id is its identity, never a property to overwrite
    co_await store.query(texts::upsert_owned_node(),
                         {{"node_id", node.id},
                          {"properties", std::move(properties)},
                          {"owner_source_id", normalized.source_id},
                          {"owner_identity_key", identity_key},
                          {"earlier_node_id", earlier_id_of(stored, node.id)},
                          {"graph_namespace", key(KG_DEFAULT_GRAPH_NAMESPACE)},
                          {"app_id", optional_text(app_id)},
                          {"owner_user_tail", rules::identity_key_user_tail(optional_text(normalized.user_id))}});
  }
  for (const vesk_core::Edge& edge : normalized.edges) {
    co_await store.query(texts::upsert_owned_relationship(), {{"source_id", edge.source_id},
                                                              {"target_id", edge.target_id},
                                                              {"type", edge.type},
                                                              {"properties", record_properties(edge.metadata, normalized)},
                                                              {"owner_source_id", normalized.source_id},
                                                              {"owner_identity_key", identity_key}});
  }
}

// ---- Traversal -----------------------------------------------------------------------------

// One traversal's nodes by store identifier, an integer or a text ("1" and 1 stay apart); a
// later record with one identifier replaces an earlier. Text identifiers are looked up in
// place, so the records must outlive the lookup.
class NodeLookup {
 public:
  void add(const Json& record) {
    const Json& id = member(record, "id");
    if (id.is_string()) {
      _by_text[id.get_ref<const std::string&>()] = &record;
    } else if (id.is_number_integer()) {
      _by_integer[id.dump()] = &record;
    }
  }
  // The record with identifier `id`, or null.
  const Json* find(const Json& id) const {
    if (id.is_string()) {
      const auto found = _by_text.find(id.get_ref<const std::string&>());
      return found == _by_text.end() ? nullptr : found->second;
    }
    if (id.is_number_integer()) {
      const auto found = _by_integer.find(id.dump());
      return found == _by_integer.end() ? nullptr : found->second;
    }
    return nullptr;
  }

 private:
  std::unordered_map<std::string_view, const Json*> _by_text;
  std::map<std::string, const Json*, std::less<>> _by_integer;  // by decimal text: signed and unsigned alike
};

std::string traversal_display_name(const Json& record) {
  const Json& properties = properties_of(record);
  for (std::string_view name : {KG_NODE_NAME_METADATA_KEY, std::string_view("id")}) {
    const auto value = properties.find(name);
    if (value != properties.end() && host::truthy(*value)) return host::py_str(*value);
  }
  return host::py_str(member(record, "id"));
}

// The record itself goes into the fact, after its properties were copied in front of it.
KnowledgeFact make_fact(std::string fact_id, std::string text, std::vector<std::string> entities,
                        std::vector<std::string> relations, std::vector<std::string> path, Json record,
                        const KnowledgeSeed& seed) {
  // The properties copied once into room for the keys set below: growing a mapping copies
  // every entry's key again.
  static constexpr std::array<std::string_view, 8> FACT_KEYS = {
      KG_RAW_RECORD_METADATA_KEY, KG_SOURCE_KIND_METADATA_KEY, KG_FACT_ID_METADATA_KEY,   KG_ENTITIES_METADATA_KEY,
      KG_RELATIONS_METADATA_KEY,  KG_PATH_METADATA_KEY,        KG_SEED_TEXT_METADATA_KEY, KG_SEED_SOURCE_METADATA_KEY};
  const Json::object_t& properties = properties_of(record).get_ref<const Json::object_t&>();
  Json metadata = Json::object();
  Json::object_t& entries = metadata.get_ref<Json::object_t&>();
  entries.reserve(properties.size() + FACT_KEYS.size());
  for (const auto& [name, value] : properties) entries.emplace_back(name, value);
  // A fact key the record holds as a property is replaced where it stands; the others, as a
  // rule all of them, are appended without a search.
  const bool held = std::ranges::any_of(properties, [](const auto& entry) {
    return std::ranges::find(FACT_KEYS, std::string_view(entry.first)) != FACT_KEYS.end();
  });
  auto set = [&](std::string_view name, Json value) {
    if (held) {
      metadata[std::string(name)] = std::move(value);
    } else {
      entries.emplace_back(std::string(name), std::move(value));
    }
  };
  set(KG_RAW_RECORD_METADATA_KEY, std::move(record));
  set(KG_SOURCE_KIND_METADATA_KEY, KG_SOURCE_KIND_VALUE);
  set(KG_FACT_ID_METADATA_KEY, fact_id);
  set(KG_ENTITIES_METADATA_KEY, entities);
  set(KG_RELATIONS_METADATA_KEY, relations);
  set(KG_PATH_METADATA_KEY, path);
  set(KG_SEED_TEXT_METADATA_KEY, seed.seed_text);
  set(KG_SEED_SOURCE_METADATA_KEY, seed.source);
  return KnowledgeFact{.fact_id = std::move(fact_id),
                       .text = std::move(text),
                       .score = DEFAULT_KNOWLEDGE_SCORE,
                       .entities = std::move(entities),
                       .relations = std::move(relations),
                       .path = std::move(path),
                       .metadata = std::move(metadata)};
}

// Which records of a set of traversals have been through fact building already.
struct RecordsDone {
  std::vector<char> nodes;
  std::vector<char> relationships;
};

// Keeps a traversal's facts in the order they are offered: each content once, only those the
// caller's metadata filter passes, at most `limit` of them. The content key is asked for
// before a fact is built, so a repeat costs no copy of its record.
class FactSink {
 public:
  // `candidates`: how many facts could be offered at most, so the list is made once.
  FactSink(std::optional<Json> filter, std::size_t limit, std::size_t candidates)
      : _filter(std::move(filter)), _limit(limit) {
    _facts.reserve(std::min(limit, candidates));
  }

  // Nothing offered later can be kept.
  bool full() const { return _facts.size() >= _limit; }
  // No kept fact has this content yet.
  bool fresh(const std::string& content_key) const { return !_content_keys.contains(content_key); }
  // A refused fact leaves its content free: an equal fact that passes may still come.
  void offer(KnowledgeFact fact, std::string content_key) {
    if (full() || !metadata_matches(fact.metadata, _filter)) return;
    if (!_content_keys.insert(std::move(content_key)).second) return;
    _facts.push_back(std::move(fact));
  }
  std::vector<KnowledgeFact> take() && { return std::move(_facts); }

 private:
  static bool metadata_matches(const Json& fact_metadata, const std::optional<Json>& filter) {
    if (!filter) return true;
    for (const auto& [name, value] : filter->items()) {
      const auto found = fact_metadata.find(name);
      if (found == fact_metadata.end() || *found != value) return false;
    }
    return true;
  }

  std::optional<Json> _filter;
  std::size_t _limit;
  std::set<std::string> _content_keys;
  std::vector<KnowledgeFact> _facts;
};

// Offers one seed's facts, built from the records its traversal found, to `sink`, and stops
// once it is full. A record an earlier seed went through is passed over: it would give the
// very fact that seed kept or refused already (one record, one set of endpoint names). `keep`
// sees each record's properties before its fact is built, so a record it refuses costs no copy.
template <class Keep>
void offer_seed_facts(const KnowledgeSeed& seed, vesk_datastore::SeedTraversals& found, std::size_t index,
                      RecordsDone& done, Keep keep, FactSink& sink) {
  const std::vector<std::size_t>& node_indexes = found.nodes_of_seed[index];
  const std::vector<std::size_t>& relationship_indexes = found.relationships_of_seed[index];
  if (!relationship_indexes.empty()) {
    // The nodes only name the relationships' ends; a later record with one id replaces an earlier.
    NodeLookup lookup;
    for (std::size_t n : node_indexes) lookup.add(found.nodes[n]);
    const Json no_record = Json::object();
    auto endpoint_name = [&](const Json& relationship, std::string_view end) {
      const Json* record = lookup.find(member(relationship, end));
      return traversal_display_name(record == nullptr ? no_record : *record);
    };
    for (std::size_t r : relationship_indexes) {
      if (sink.full()) return;
      if (std::exchange(done.relationships[r], 1)) continue;
      Json& relationship = found.relationships[r];
      if (!keep(properties_of(relationship))) continue;
      std::string start = endpoint_name(relationship, "start_node");
      std::string end = endpoint_name(relationship, "end_node");
      const Json& type_value = member(relationship, "type");
      std::string type = host::truthy(type_value) ? host::py_str(type_value) : key(DEFAULT_RELATION_TYPE);
      std::string text = start + " -[" + type + "]-> " + end;
      std::vector<std::string> entities{start, end};
      std::vector<std::string> relations{type};
      std::vector<std::string> path{std::move(start), std::move(type), std::move(end)};
      std::string content_key = rules::fact_content_key(text, entities, relations, path);
      if (!sink.fresh(content_key)) continue;
      const Json& id = member(relationship, "id");
      std::string fact_id = host::truthy(id) ? host::py_str(id) : rules::hash_record(relationship);
      sink.offer(make_fact(std::move(fact_id), std::move(text), std::move(entities), std::move(relations),
                           std::move(path), std::move(relationship), seed),
                 std::move(content_key));
    }
    return;
  }
  for (std::size_t n : node_indexes) {
    if (sink.full()) return;
    if (std::exchange(done.nodes[n], 1)) continue;
    const Json& node = found.nodes[n];
    if (!keep(properties_of(node))) continue;
    std::string name = traversal_display_name(node);
    std::string content_key = rules::fact_content_key(name, {name}, {}, {name});
    if (!sink.fresh(content_key)) continue;
    const Json& id = member(node, "id");
    std::string fact_id = "node:" + (host::truthy(id) ? host::py_str(id) : rules::hash_record(node));
    // A copy: the record may still name a relationship's end for a later seed.
    sink.offer(make_fact(std::move(fact_id), name, {name}, {}, {name}, node, seed), std::move(content_key));
  }
}

// A user or agent id counts only when it is non-empty.
bool owner_id_given(const std::optional<std::string>& id) { return id && !id->empty(); }

// A fact is in scope of a user when one of its owners is that user (and one is the agent,
// when one is asked for), and of an agent alone only when one of its owners is that agent
// with no user: a row of some user never answers a search that names no user. The owners are
// the fact's owner identity keys, parsed in order only until the answer is known (a key that
// does not parse is skipped with a warning), or without keys its primary owner.
// REQUIRES: the traversal names a user or an agent.
bool owners_in_scope(const Json& metadata, const TraverseArgs& args) {
  auto is_text = [](const Json& value, const std::string& text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
  };
  const bool by_user = owner_id_given(args.user_id);
  const bool by_agent = owner_id_given(args.agent_id);
  bool user_seen = false;
  bool agent_seen = false;
  // Takes one owner; true once the owners so far put the fact in scope.
  auto owner = [&](const Json& user_id, const Json& agent_id) {
    if (!by_user) return !host::truthy(user_id) && is_text(agent_id, *args.agent_id);
    user_seen = user_seen || is_text(user_id, *args.user_id);
    agent_seen = agent_seen || (by_agent && is_text(agent_id, *args.agent_id));
    return user_seen && (!by_agent || agent_seen);
  };
  // A key in the written form is read in place; an empty id there is a null one.
  auto written_owner = [&](const rules::IdentityKeyView& ids) {
    if (!by_user) return ids.user_id.empty() && ids.agent_id == *args.agent_id;
    user_seen = user_seen || ids.user_id == *args.user_id;
    agent_seen = agent_seen || (by_agent && ids.agent_id == *args.agent_id);
    return user_seen && (!by_agent || agent_seen);
  };
  auto parsed_owner = [&](std::string_view identity) {
    if (const auto written = rules::read_written_identity_key(identity)) return written_owner(*written);
    const auto parsed = rules::safe_parse_identity_key(identity);
    return parsed && owner(parsed->user_id, parsed->agent_id);
  };
  const Json& keys = member(metadata, KG_OWNER_IDENTITY_KEYS_METADATA_KEY);
  bool listed = false;
  if (keys.is_array()) {
    // Read in place: a record's key list is not copied for a test.
    for (const Json& identity : keys) {
      if (!identity.is_string() || identity.get_ref<const std::string&>().empty()) continue;
      listed = true;
      if (parsed_owner(identity.get_ref<const std::string&>())) return true;
    }
  } else {
    for (const std::string& identity : owner_identity_keys(metadata)) {
      listed = true;
      if (parsed_owner(identity)) return true;
    }
  }
  if (listed) return false;
  return owner(member(metadata, KG_USER_ID_METADATA_KEY), member(metadata, KG_AGENT_ID_METADATA_KEY));
}

// The caller's metadata filter, its app id resolved as writes store it.
std::optional<Json> metadata_filter(const std::optional<Json>& metadata) {
  if (!metadata || !metadata->is_object() || metadata->empty()) return std::nullopt;
  Json filter = *metadata;
  if (filter.contains(key(KG_APP_ID_METADATA_KEY))) {
    if (auto app_id = rules::resolve_app_id(filter)) {
      filter[key(KG_APP_ID_METADATA_KEY)] = *app_id;
    } else {
      filter.erase(key(KG_APP_ID_METADATA_KEY));
    }
  }
  return filter;
}

host::Task<vesk_datastore::GraphTraversal> traverse_one(std::shared_ptr<BaseGraphDataStore> store, Json properties,
                                                        int depth) {
  co_return co_await store->traverse_graph(std::move(properties), depth);
}

// Separate traversals, held as those of several seeds that share no record.
vesk_datastore::SeedTraversals side_by_side(std::vector<vesk_datastore::GraphTraversal> traversals) {
  vesk_datastore::SeedTraversals found;
  for (vesk_datastore::GraphTraversal& traversal : traversals) {
    std::vector<std::size_t>& nodes = found.nodes_of_seed.emplace_back();
    for (Json& node : traversal.nodes) {
      nodes.push_back(found.nodes.size());
      found.nodes.push_back(std::move(node));
    }
    std::vector<std::size_t>& relationships = found.relationships_of_seed.emplace_back();
    for (Json& relationship : traversal.relationships) {
      relationships.push_back(found.relationships.size());
      found.relationships.push_back(std::move(relationship));
    }
  }
  return found;
}

// A store's answer for `count` seeds: one list per seed, each index naming a record it holds.
void check_seed_traversals(const vesk_datastore::SeedTraversals& found, std::size_t count) {
  auto fits = [&](const std::vector<std::vector<std::size_t>>& of_seed, std::size_t records) {
    return of_seed.size() == count && std::ranges::all_of(of_seed, [&](const std::vector<std::size_t>& indexes) {
             return std::ranges::all_of(indexes, [&](std::size_t i) { return i < records; });
           });
  };
  if (!fits(found.nodes_of_seed, found.nodes.size()) || !fits(found.relationships_of_seed, found.relationships.size()))
    throw host::ValueError("the graph store's traversals do not match the " + std::to_string(count) + " seeds asked for");
  for (const auto* records : {&found.nodes, &found.relationships})
    for (const Json& record : *records)
      if (!record.is_object()) throw host::TypeError("traversal records must be mappings");
}

// Each seed's traversal: in one call when the store takes several seeds at once, else one
// traverse_graph per seed, all in flight together.
host::Task<vesk_datastore::SeedTraversals> traverse_all(std::shared_ptr<BaseGraphDataStore> store,
                                                        std::vector<Json> seeds, int depth) {
  const std::size_t count = seeds.size();
  vesk_datastore::SeedTraversals found;
  if (auto* multi = dynamic_cast<vesk_datastore::MultiSeedGraphDataStore*>(store.get())) {
    found = co_await multi->traverse_graphs(std::move(seeds), depth);
  } else {
    std::vector<host::Task<vesk_datastore::GraphTraversal>> traversals;
    for (Json& properties : seeds) traversals.push_back(traverse_one(store, std::move(properties), depth));
    found = side_by_side(co_await host::gather(std::move(traversals)));
  }
  check_seed_traversals(found, count);
  co_return found;
}

}  // namespace

// ---- The client ----------------------------------------------------------------------------

struct GraphDataStoreKnowledgeClient::Shared {
  std::shared_ptr<vesk_datastore::BaseGraphDataStore> store;
  bool closed = false;

  // Closes the store the first time only.
  host::Task<void> close_once() {
    if (closed) co_return;
    closed = true;
    if (auto* closable = dynamic_cast<vesk_datastore::ClosableGraphDataStore*>(store.get()))
      co_await closable->close();
  }
};

GraphDataStoreKnowledgeClient::GraphDataStoreKnowledgeClient(
    std::shared_ptr<vesk_datastore::BaseGraphDataStore> graph_data_store)
    : _graph_data_store(std::move(graph_data_store)) {
  if (!_graph_data_store) throw host::AttributeError("graph_data_store must expose a callable query method");
  _shared = std::make_shared<Shared>();
  _shared->store = _graph_data_store;
}

GraphDataStoreKnowledgeClient::~GraphDataStoreKnowledgeClient() = default;

void GraphDataStoreKnowledgeClient::_register_runtime_cleanup() {
  if (_cleanup_registered) return;
  if (dynamic_cast<vesk_datastore::ClosableGraphDataStore*>(_graph_data_store.get()) == nullptr) return;
  host::EventLoop* loop = host::current_loop();
  if (loop == nullptr) throw host::RuntimeError("no running event loop");
  auto shared = _shared;
  register_loop_cleanup_callback(*loop, [shared]() -> host::Task<void> { return shared->close_once(); }, knowledge_client_logger());
  _cleanup_registered = true;
}

host::Task<void> GraphDataStoreKnowledgeClient::upsert_contribution(GraphContribution contribution) {
  _register_runtime_cleanup();
  auto guard = co_await _write_lock.acquire();
  co_await write_contribution(*_graph_data_store, normalize_for_storage(std::move(contribution)));
}

host::Task<void> GraphDataStoreKnowledgeClient::replace_contribution(GraphContribution contribution) {
  _register_runtime_cleanup();
  // One hold across clean-up and upsert: nobody sees the row half replaced.
  auto guard = co_await _write_lock.acquire();
  StoredContribution stored = normalize_for_storage(std::move(contribution));
  const GraphContribution& normalized = stored.contribution;
  // A record the new state names under an earlier id is kept too: the write adopts it.
  auto forms = [&](const std::string& id) {
    std::vector<std::string> ids{id};
    if (auto earlier = stored.earlier_id_by_id.find(id); earlier != stored.earlier_id_by_id.end())
      ids.push_back(earlier->second);
    return ids;
  };
  std::set<EdgeKey> retained_edges;
  for (const vesk_core::Edge& edge : normalized.edges)
    for (const std::string& source : forms(edge.source_id))
      for (const std::string& target : forms(edge.target_id)) retained_edges.insert({source, edge.type, target});
  std::set<std::string> retained_nodes;
  for (const vesk_core::Node& node : normalized.nodes)
    for (std::string& id : forms(node.id)) retained_nodes.insert(std::move(id));
  co_await cleanup_contribution_records(*_graph_data_store, normalized.source_id, normalized.metadata,
                                        std::move(retained_edges), std::move(retained_nodes));
  co_await write_contribution(*_graph_data_store, std::move(stored));
}

host::Task<void> GraphDataStoreKnowledgeClient::delete_contribution(KnowledgeDeleteTarget target) {
  _register_runtime_cleanup();
  auto guard = co_await _write_lock.acquire();
  co_await cleanup_contribution_records(*_graph_data_store, std::move(target.source_id), std::move(target.metadata),
                                        {}, {});
}

host::Task<std::vector<KnowledgeFact>> GraphDataStoreKnowledgeClient::traverse(TraverseArgs args) {
  _register_runtime_cleanup();
  // No identity, no facts: the graph holds every user's records.
  if (args.seeds.empty() || args.top_k <= 0 || (!owner_id_given(args.user_id) && !owner_id_given(args.agent_id)))
    co_return std::vector<KnowledgeFact>{};
  std::vector<Json> seed_properties;
  seed_properties.reserve(args.seeds.size());
  // The facts keep only each seed's text and source: its properties go to the store.
  for (KnowledgeSeed& seed : args.seeds)
    seed_properties.push_back(seed.node_properties.is_object() ? std::move(seed.node_properties) : Json::object());
  vesk_datastore::SeedTraversals found = co_await traverse_all(_graph_data_store, std::move(seed_properties), args.depth);

  // Scope first, then repeats: an out-of-scope fact must not hide an equal in-scope one. The
  // owners are read from the record, whose owner properties the fact's metadata keeps as
  // they are, so another user's records are never built into facts.
  // Scope first, then repeats: an out-of-scope fact must not hide an equal in-scope one. The
  // owners are read from the record, whose owner properties the fact's metadata keeps as
  // they are, so another user's records are never built into facts. Equal content keys are
  // equal signatures; the key spares a hash per fact. Facts are built only until `top_k` are
  // kept: later ones could only be cut.
  auto in_scope = [&](const Json& properties) { return owners_in_scope(properties, args); };
  FactSink sink(metadata_filter(args.metadata), static_cast<std::size_t>(args.top_k),
                found.nodes.size() + found.relationships.size());
  RecordsDone done{.nodes = std::vector<char>(found.nodes.size()),
                   .relationships = std::vector<char>(found.relationships.size())};
  for (std::size_t i = 0; i < args.seeds.size() && !sink.full(); ++i)
    offer_seed_facts(args.seeds[i], found, i, done, in_scope, sink);
  co_return std::move(sink).take();
}

host::Task<void> GraphDataStoreKnowledgeClient::aclose() { co_await _shared->close_once(); }

std::string GraphDataStoreKnowledgeClient::endpoint() const {
  return _graph_data_store ? _graph_data_store->endpoint() : std::string();
}

}  // namespace vesk_memory::knowledge
