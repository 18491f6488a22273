// Mem0FilterStrategy: the identity and conversation-pair part of every filter tree.
//
//   Mem0FilterStrategy strategy;
//   std::optional<FilterDict> tree = strategy.get_base_filters(" u1 ", "a1", std::set{MemoryScope::USER});
//   // {"AND": [{"user_id": "u1"}, {"metadata": {"source": "u1"}}, {"metadata": {"target": "a1"}}]}
//
// A filter tree is a JSON mapping with exactly one root key, "AND" or "OR", whose value is a
// non-empty list of one-entry clauses: identity leaves ({"user_id": S}, {"agent_id": S}),
// metadata leaves ({"metadata": {K: V}}), field leaves ({F: S} or {F: {op: operand}}) and
// nested "AND"/"OR" groups. Only the order of clauses inside each list carries meaning.
//
// ASSISTANT-scope trees address the swapped assistant bucket: the agent's identifier under
// "user_id" and the user's identifier under "agent_id".
//
// Lanes: user "u" with agent "a" writes its assistant lane under the very pair and direction
// that user "a" with agent "u" writes its user lane under. Only the lane marker the library
// writes on every row, metadata "role" ("user" or "assistant"), tells the two owners apart, so
// a strategy built with LaneMarking::every_row adds it to each lane: the trees of the
// in-process engine and of every owner check (Mem0OwnerCheck). LaneMarking::where_written
// gives the trees a memory service is sent, whose stored rows may predate the marker.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "host/json.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {

// A filter tree (see above). Every tree handed out is a fresh value owned by the caller.
using FilterDict = host::Json;

// Which rows of a store carry the lane marker, and so whether a tree may select by it.
enum class LaneMarking {
  // Rows written since the library marks every lane carry it, older ones may not (a memory
  // service's store): trees leave it out; an owner check compares it where a row has one.
  where_written,
  // Every row carries it (the in-process engine has always written it): each lane of a tree
  // carries its clause {"metadata": {"role": ...}}; an owner check requires it.
  every_row,
};

// The lane markers the library writes: metadata "role" of a user-lane and an assistant-lane row.
inline constexpr const char* USER_LANE_ROLE = "user";
inline constexpr const char* ASSISTANT_LANE_ROLE = "assistant";

// Builds one base tree from a user identifier and an agent identifier (either may be
// missing); nothing when an identifier it needs is missing or empty.
using FilterBuilder = std::optional<FilterDict> (*)(const std::optional<std::string>& user_id,
                                                    const std::optional<std::string>& agent_id,
                                                    LaneMarking marking);

// The number of scopes in a scope set that stands for both scopes.
inline constexpr std::size_t BOTH_SCOPES_LENGTH = 2;
// USER and ASSISTANT together.
inline const std::set<MemoryScope> BOTH_SCOPES_SET{MemoryScope::USER, MemoryScope::ASSISTANT};

// Turns identifiers and scopes into the base filter tree. Stateless after construction and
// safe to share between threads; never throws for any input.
class Mem0FilterStrategy {
 public:
  explicit Mem0FilterStrategy(LaneMarking marking = LaneMarking::where_written);

  // The base tree for the identifiers (stripped of surrounding whitespace; blank counts as
  // missing) and the scopes (one scope, or exactly USER and ASSISTANT). Nothing when no
  // identifier is left, or the scopes are missing, empty or otherwise unmapped.
  std::optional<FilterDict> get_base_filters(const std::optional<std::string>& user_id,
                                             const std::optional<std::string>& agent_id,
                                             const std::optional<std::set<MemoryScope>>& scopes) const;

  // Set at construction.
  const LaneMarking marking;

 private:
  enum class IdentifierMode { user_only, agent_only, both };
  // A single scope, or both together.
  enum class ScopeKey { user, assistant, both };
  using RegistryKey = std::pair<IdentifierMode, ScopeKey>;

  // The nine builders. They take the identifiers as given (no stripping) and give nothing
  // when one they need is missing or empty.
  static std::optional<FilterDict> _build_user_only_user_scope(const std::optional<std::string>& user_id,
                                                               const std::optional<std::string>& agent_id,
                                                               LaneMarking marking);
  static std::optional<FilterDict> _build_user_only_assistant_scope(const std::optional<std::string>& user_id,
                                                                    const std::optional<std::string>& agent_id,
                                                                    LaneMarking marking);
  static std::optional<FilterDict> _build_user_only_both_scopes(const std::optional<std::string>& user_id,
                                                                const std::optional<std::string>& agent_id,
                                                                LaneMarking marking);
  static std::optional<FilterDict> _build_agent_only_user_scope(const std::optional<std::string>& user_id,
                                                                const std::optional<std::string>& agent_id,
                                                                LaneMarking marking);
  static std::optional<FilterDict> _build_agent_only_assistant_scope(const std::optional<std::string>& user_id,
                                                                     const std::optional<std::string>& agent_id,
                                                                     LaneMarking marking);
  static std::optional<FilterDict> _build_agent_only_both_scopes(const std::optional<std::string>& user_id,
                                                                 const std::optional<std::string>& agent_id,
                                                                 LaneMarking marking);
  static std::optional<FilterDict> _build_both_ids_user_scope(const std::optional<std::string>& user_id,
                                                              const std::optional<std::string>& agent_id,
                                                              LaneMarking marking);
  static std::optional<FilterDict> _build_both_ids_assistant_scope(const std::optional<std::string>& user_id,
                                                                   const std::optional<std::string>& agent_id,
                                                                   LaneMarking marking);
  static std::optional<FilterDict> _build_both_ids_both_scopes(const std::optional<std::string>& user_id,
                                                               const std::optional<std::string>& agent_id,
                                                               LaneMarking marking);

  // The identifier stripped of surrounding whitespace; nothing when absent. A blank one is
  // refused as the identifier rule refuses it (clients::refuse_blank_owner_id), never widened.
  static std::optional<std::string> _normalize_user_id(const std::optional<std::string>& user_id);
  static std::optional<std::string> _normalize_agent_id(const std::optional<std::string>& agent_id);

  // Set at construction, read-only afterwards.
  std::map<RegistryKey, FilterBuilder> _builders;
};

}  // namespace vesk_memory::clients
