#include "vesk_memory/clients/mem0/core/mem0_filter_strategy.hpp"

#include "host/text.hpp"

namespace vesk_memory::clients {

namespace {

using host::Json;

bool present(const std::optional<std::string>& id) { return id.has_value() && !id->empty(); }

// Every search and listing builds these trees, so each node is made at its final size: a
// mapping of one entry, a list of as many clauses as it will hold. Entries are placed, not
// looked up (each key is new), and clauses are moved in, never copied out of a brace list.
Json one_entry(const char* key, Json value) {
  Json node(Json::value_t::object);
  auto& entries = node.get_ref<Json::object_t&>();
  entries.reserve(1);
  entries.emplace_back(key, std::move(value));
  return node;
}

Json leaf(const char* key, const std::string& value) { return one_entry(key, Json(value)); }

Json metadata_leaf(const char* key, const std::string& value) { return one_entry("metadata", leaf(key, value)); }

Json lane_clause_list(std::initializer_list<Json*> clauses) {
  Json list(Json::value_t::array);
  auto& items = list.get_ref<Json::array_t&>();
  items.reserve(clauses.size());
  for (Json* clause : clauses) items.push_back(std::move(*clause));
  return list;
}

// The clauses of a user-lane pair: the user's row, written by the user to the agent.
Json user_lane_clauses(const std::string& user_id, const std::string& agent_id) {
  Json user = leaf("user_id", user_id);
  Json source = metadata_leaf("source", user_id);
  Json target = metadata_leaf("target", agent_id);
  return lane_clause_list({&user, &source, &target});
}

// The clauses of an assistant-lane pair: identifiers swapped, written by the agent to the user.
Json assistant_lane_clauses(const std::string& user_id, const std::string& agent_id) {
  Json user = leaf("user_id", agent_id);
  Json agent = leaf("agent_id", user_id);
  Json source = metadata_leaf("source", agent_id);
  Json target = metadata_leaf("target", user_id);
  return lane_clause_list({&user, &agent, &source, &target});
}

// A root of one clause.
Json single_clause(const char* key, const char* field, const std::string& value) {
  Json clause = leaf(field, value);
  return one_entry(key, lane_clause_list({&clause}));
}

// A root "OR" of the assistant bucket and the user bucket of one identifier.
Json either_bucket(const std::string& id) {
  Json assistant = leaf("agent_id", id);
  Json user = leaf("user_id", id);
  return one_entry("OR", lane_clause_list({&assistant, &user}));
}

Json root(const char* key, Json clauses) { return one_entry(key, std::move(clauses)); }

std::optional<std::string> normalize_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  std::string stripped = host::py_strip(*id);
  if (stripped.empty()) return std::nullopt;
  return stripped;
}

}  // namespace

Mem0FilterStrategy::Mem0FilterStrategy()
    : _builders{
          {{IdentifierMode::user_only, ScopeKey::user}, &_build_user_only_user_scope},
          {{IdentifierMode::user_only, ScopeKey::assistant}, &_build_user_only_assistant_scope},
          {{IdentifierMode::user_only, ScopeKey::both}, &_build_user_only_both_scopes},
          {{IdentifierMode::agent_only, ScopeKey::user}, &_build_agent_only_user_scope},
          {{IdentifierMode::agent_only, ScopeKey::assistant}, &_build_agent_only_assistant_scope},
          {{IdentifierMode::agent_only, ScopeKey::both}, &_build_agent_only_both_scopes},
          {{IdentifierMode::both, ScopeKey::user}, &_build_both_ids_user_scope},
          {{IdentifierMode::both, ScopeKey::assistant}, &_build_both_ids_assistant_scope},
          {{IdentifierMode::both, ScopeKey::both}, &_build_both_ids_both_scopes},
      } {}

std::optional<FilterDict> Mem0FilterStrategy::get_base_filters(
    const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id,
    const std::optional<std::set<MemoryScope>>& scopes) const {
  const std::optional<std::string> user = _normalize_user_id(user_id);
  const std::optional<std::string> agent = _normalize_agent_id(agent_id);
  if (!user && !agent) return std::nullopt;

  static const std::set<MemoryScope> NO_SCOPES;
  const std::set<MemoryScope>& scope_set = scopes ? *scopes : NO_SCOPES;  // read, not copied
  ScopeKey scope_key;
  if (scope_set.size() == 1) {
    scope_key = *scope_set.begin() == MemoryScope::USER ? ScopeKey::user : ScopeKey::assistant;
  } else if (scope_set.size() == BOTH_SCOPES_LENGTH && scope_set == BOTH_SCOPES_SET) {
    scope_key = ScopeKey::both;
  } else {
    return std::nullopt;
  }

  const IdentifierMode mode = user && agent ? IdentifierMode::both
                              : user        ? IdentifierMode::user_only
                                            : IdentifierMode::agent_only;
  const auto entry = _builders.find({mode, scope_key});
  if (entry == _builders.end()) return std::nullopt;
  return entry->second(user, agent);
}

std::optional<FilterDict> Mem0FilterStrategy::_build_user_only_user_scope(const std::optional<std::string>& user_id,
                                                                          const std::optional<std::string>&) {
  if (!present(user_id)) return std::nullopt;
  return single_clause("AND", "user_id", *user_id);
}

std::optional<FilterDict> Mem0FilterStrategy::_build_user_only_assistant_scope(
    const std::optional<std::string>& user_id, const std::optional<std::string>&) {
  if (!present(user_id)) return std::nullopt;
  // The assistant bucket holds the user's identifier under "agent_id".
  return single_clause("AND", "agent_id", *user_id);
}

std::optional<FilterDict> Mem0FilterStrategy::_build_user_only_both_scopes(const std::optional<std::string>& user_id,
                                                                           const std::optional<std::string>&) {
  if (!present(user_id)) return std::nullopt;
  return either_bucket(*user_id);
}

// With the agent alone both single-scope trees look for the agent under "user_id".
std::optional<FilterDict> Mem0FilterStrategy::_build_agent_only_user_scope(const std::optional<std::string>&,
                                                                           const std::optional<std::string>& agent_id) {
  if (!present(agent_id)) return std::nullopt;
  return single_clause("AND", "user_id", *agent_id);
}

std::optional<FilterDict> Mem0FilterStrategy::_build_agent_only_assistant_scope(
    const std::optional<std::string>&, const std::optional<std::string>& agent_id) {
  if (!present(agent_id)) return std::nullopt;
  return single_clause("AND", "user_id", *agent_id);
}

std::optional<FilterDict> Mem0FilterStrategy::_build_agent_only_both_scopes(
    const std::optional<std::string>&, const std::optional<std::string>& agent_id) {
  if (!present(agent_id)) return std::nullopt;
  return either_bucket(*agent_id);
}

std::optional<FilterDict> Mem0FilterStrategy::_build_both_ids_user_scope(const std::optional<std::string>& user_id,
                                                                         const std::optional<std::string>& agent_id) {
  if (!present(user_id) || !present(agent_id)) return std::nullopt;
  return root("AND", user_lane_clauses(*user_id, *agent_id));
}

std::optional<FilterDict> Mem0FilterStrategy::_build_both_ids_assistant_scope(
    const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id) {
  if (!present(user_id) || !present(agent_id)) return std::nullopt;
  return root("AND", assistant_lane_clauses(*user_id, *agent_id));
}

std::optional<FilterDict> Mem0FilterStrategy::_build_both_ids_both_scopes(const std::optional<std::string>& user_id,
                                                                          const std::optional<std::string>& agent_id) {
  if (!present(user_id) || !present(agent_id)) return std::nullopt;
  Json user_lane = root("AND", user_lane_clauses(*user_id, *agent_id));
  Json assistant_lane = root("AND", assistant_lane_clauses(*user_id, *agent_id));
  return root("OR", lane_clause_list({&user_lane, &assistant_lane}));
}

std::optional<std::string> Mem0FilterStrategy::_normalize_user_id(const std::optional<std::string>& user_id) {
  return normalize_id(user_id);
}

std::optional<std::string> Mem0FilterStrategy::_normalize_agent_id(const std::optional<std::string>& agent_id) {
  return normalize_id(agent_id);
}

}  // namespace vesk_memory::clients
