#include "vesk_memory/clients/mem0/core/mem0_filter_strategy.hpp"

#include "host/text.hpp"
#include "vesk_memory/clients/identifiers.hpp"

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

// `room`: clauses still to come (a lane's marker).
Json lane_clause_list(std::initializer_list<Json*> clauses, std::size_t room = 0) {
  Json list(Json::value_t::array);
  auto& items = list.get_ref<Json::array_t&>();
  items.reserve(clauses.size() + room);
  for (Json* clause : clauses) items.push_back(std::move(*clause));
  return list;
}

std::size_t marker_room(LaneMarking marking) { return marking == LaneMarking::every_row ? 1 : 0; }

// The lane marker clause, when the tree carries one.
void mark_lane(Json& clauses, LaneMarking marking, const char* role) {
  if (marking == LaneMarking::every_row) clauses.get_ref<Json::array_t&>().push_back(metadata_leaf("role", role));
}

// The clauses of a user-lane pair: the user's row, written by the user to the agent.
Json user_lane_clauses(const std::string& user_id, const std::string& agent_id, LaneMarking marking) {
  Json user = leaf("user_id", user_id);
  Json source = metadata_leaf("source", user_id);
  Json target = metadata_leaf("target", agent_id);
  Json clauses = lane_clause_list({&user, &source, &target}, marker_room(marking));
  mark_lane(clauses, marking, USER_LANE_ROLE);
  return clauses;
}

// The clauses of an assistant-lane pair: identifiers swapped, written by the agent to the user.
Json assistant_lane_clauses(const std::string& user_id, const std::string& agent_id, LaneMarking marking) {
  Json user = leaf("user_id", agent_id);
  Json agent = leaf("agent_id", user_id);
  Json source = metadata_leaf("source", agent_id);
  Json target = metadata_leaf("target", user_id);
  Json clauses = lane_clause_list({&user, &agent, &source, &target}, marker_room(marking));
  mark_lane(clauses, marking, ASSISTANT_LANE_ROLE);
  return clauses;
}

// An "AND" root of one identifier clause, and the lane's marker when the tree carries one.
Json single_lane(const char* field, const std::string& value, LaneMarking marking, const char* role) {
  Json clause = leaf(field, value);
  Json clauses = lane_clause_list({&clause}, marker_room(marking));
  mark_lane(clauses, marking, role);
  return one_entry("AND", std::move(clauses));
}

// A root "OR" of two lanes of one identifier. Without markers (LaneMarking::where_written) each
// lane is its bare identifier clause, the tree services have always been sent; with them, each
// is an "AND" of the clause and its marker.
Json either_lane(Json first, Json second, LaneMarking marking) {
  if (marking == LaneMarking::where_written) {
    Json bare_first = std::move(first["AND"][0]);
    Json bare_second = std::move(second["AND"][0]);
    return one_entry("OR", lane_clause_list({&bare_first, &bare_second}));
  }
  return one_entry("OR", lane_clause_list({&first, &second}));
}

Json root(const char* key, Json clauses) { return one_entry(key, std::move(clauses)); }

// Absent means every owner of that kind; a blank id never does: the identifier rule refuses it
// where the operation starts, and refuses it here too, rather than widen the filter.
std::optional<std::string> normalize_id(const std::optional<std::string>& id, std::string_view field) {
  if (!id) return std::nullopt;
  std::string stripped = host::py_strip(*id);
  if (stripped.empty()) refuse_blank_owner_id(field);
  return stripped;
}

}  // namespace

Mem0FilterStrategy::Mem0FilterStrategy(LaneMarking marking)
    : marking(marking),
      _builders{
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
  return entry->second(user, agent, marking);
}

std::optional<FilterDict> Mem0FilterStrategy::_build_user_only_user_scope(const std::optional<std::string>& user_id,
                                                                          const std::optional<std::string>&,
                                                                          LaneMarking marking) {
  if (!present(user_id)) return std::nullopt;
  return single_lane("user_id", *user_id, marking, USER_LANE_ROLE);
}

std::optional<FilterDict> Mem0FilterStrategy::_build_user_only_assistant_scope(
    const std::optional<std::string>& user_id, const std::optional<std::string>&, LaneMarking marking) {
  if (!present(user_id)) return std::nullopt;
  // The assistant bucket holds the user's identifier under "agent_id".
  return single_lane("agent_id", *user_id, marking, ASSISTANT_LANE_ROLE);
}

std::optional<FilterDict> Mem0FilterStrategy::_build_user_only_both_scopes(const std::optional<std::string>& user_id,
                                                                           const std::optional<std::string>&,
                                                                           LaneMarking marking) {
  if (!present(user_id)) return std::nullopt;
  return either_lane(single_lane("agent_id", *user_id, marking, ASSISTANT_LANE_ROLE),
                     single_lane("user_id", *user_id, marking, USER_LANE_ROLE), marking);
}

// With the agent alone, the user scope is the lane users wrote to the agent ("agent_id"), on
// every store: under "user_id" stand the agent's own assistant lane and the rows of a user who
// merely shares the agent's identifier, neither of which the owner check gives this reader.
std::optional<FilterDict> Mem0FilterStrategy::_build_agent_only_user_scope(const std::optional<std::string>&,
                                                                           const std::optional<std::string>& agent_id,
                                                                           LaneMarking marking) {
  if (!present(agent_id)) return std::nullopt;
  return single_lane("agent_id", *agent_id, marking, USER_LANE_ROLE);
}

std::optional<FilterDict> Mem0FilterStrategy::_build_agent_only_assistant_scope(
    const std::optional<std::string>&, const std::optional<std::string>& agent_id, LaneMarking marking) {
  if (!present(agent_id)) return std::nullopt;
  return single_lane("user_id", *agent_id, marking, ASSISTANT_LANE_ROLE);
}

std::optional<FilterDict> Mem0FilterStrategy::_build_agent_only_both_scopes(
    const std::optional<std::string>&, const std::optional<std::string>& agent_id, LaneMarking marking) {
  if (!present(agent_id)) return std::nullopt;
  return either_lane(single_lane("agent_id", *agent_id, marking, USER_LANE_ROLE),
                     single_lane("user_id", *agent_id, marking, ASSISTANT_LANE_ROLE), marking);
}

std::optional<FilterDict> Mem0FilterStrategy::_build_both_ids_user_scope(const std::optional<std::string>& user_id,
                                                                         const std::optional<std::string>& agent_id,
                                                                         LaneMarking marking) {
  if (!present(user_id) || !present(agent_id)) return std::nullopt;
  return root("AND", user_lane_clauses(*user_id, *agent_id, marking));
}

std::optional<FilterDict> Mem0FilterStrategy::_build_both_ids_assistant_scope(
    const std::optional<std::string>& user_id, const std::optional<std::string>& agent_id, LaneMarking marking) {
  if (!present(user_id) || !present(agent_id)) return std::nullopt;
  return root("AND", assistant_lane_clauses(*user_id, *agent_id, marking));
}

std::optional<FilterDict> Mem0FilterStrategy::_build_both_ids_both_scopes(const std::optional<std::string>& user_id,
                                                                          const std::optional<std::string>& agent_id,
                                                                          LaneMarking marking) {
  if (!present(user_id) || !present(agent_id)) return std::nullopt;
  Json user_lane = root("AND", user_lane_clauses(*user_id, *agent_id, marking));
  Json assistant_lane = root("AND", assistant_lane_clauses(*user_id, *agent_id, marking));
  return root("OR", lane_clause_list({&user_lane, &assistant_lane}));
}

std::optional<std::string> Mem0FilterStrategy::_normalize_user_id(const std::optional<std::string>& user_id) {
  return normalize_id(user_id, "user_id");
}

std::optional<std::string> Mem0FilterStrategy::_normalize_agent_id(const std::optional<std::string>& agent_id) {
  return normalize_id(agent_id, "agent_id");
}

}  // namespace vesk_memory::clients
