// Mem0OwnerCheck: whether a row a memory service answered belongs to the owner and scopes a
// request named. Every memory client reads its rows through one before it returns, updates or
// deletes any of them, so a service that answers more than it was asked (a listing for alice
// that carries bob's row) never gets someone else's memory changed or shown.
//
//   Mem0OwnerCheck owner("alice", "bot", {MemoryScope::USER});
//   host::Json rows = owner.keep_owned(provider_rows, *logger);   // bob's rows dropped, logged
//   if (owner.owns(row)) ...
//   host::Json added = owner.keep_not_foreign(add_rows, *logger);    // rows naming bob dropped
//
// The owner's rule is the whole identity of each lane: by default the filter strategy's base
// tree of the identifiers and scopes with every lane's marker (Mem0FilterStrategy,
// LaneMarking::every_row), or a tree a client builds for a read of its own (from_tree). So the
// owner whose identifiers mirror the caller's (user "a" with agent "u" for user "u" with agent
// "a"), whose user lane has the caller's assistant-lane identifiers and direction, never
// passes. A row is read as services answer it: the identifiers "user_id", "agent_id", "run_id"
// and "app_id" at its top level only; any other key in its "metadata" mapping, else at its top
// level (an engine may promote "role" there). Every leaf must equal its value exactly, but for
// the lane marker ("role") of a row that has none, which passes only when the store's rows may
// predate the marker (LaneMarking::where_written, a memory service's).
//
// NOTE: a row that does not show its owner (no identifiers, no direction) is not owned: the
// check fails closed. A tree of any other shape (an operator mapping, an unknown group) fails
// closed too. Stateless after construction; safe to share between threads. The rule of a base
// tree is built once per thread for the owner asked last and shared by the checks made for it
// (an agent's reads name one owner after another), never changed once built.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/core/mem0_filter_strategy.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::clients {

// One equality of an owner rule: `key` read from the row as Mem0OwnerCheck reads it
// (`identity`: at the row's top level only), and, for an entry of a "metadata" mapping, present
// in the row's "metadata".
struct OwnerLeaf {
  std::string key;
  host::Json expected;
  bool metadata_entry = false;
  bool identity = false;
  // The lane marker entry of a "metadata" mapping (see the class comment).
  bool lane_marker = false;
};

// An owner rule as compiled from its tree once: the groups and equalities a row is held to.
struct OwnerRuleNode {
  enum class Kind {
    leaf,   // `leaf` holds
    all,    // every child holds
    any,    // at least one child holds
    never,  // a shape the check does not know: fails closed
  };
  Kind kind = Kind::never;
  OwnerLeaf leaf;
  std::vector<OwnerRuleNode> children;
};

class Mem0OwnerCheck {
 public:
  // The owner of the marked base tree of `user_id`, `agent_id` (trimmed; blank counts as
  // missing) and `scopes`, for rows of a store marked as `store` says. With no identifier left,
  // or scopes the strategy does not map, nothing is owned.
  Mem0OwnerCheck(std::optional<std::string> user_id, std::optional<std::string> agent_id,
                 std::set<MemoryScope> scopes, LaneMarking store = LaneMarking::where_written);

  // The same owner, held to `tree` instead of the base tree (a client's own read filter:
  // identity, direction and lane only).
  static Mem0OwnerCheck from_tree(std::optional<std::string> user_id, std::optional<std::string> agent_id,
                                  std::set<MemoryScope> scopes, FilterDict tree,
                                  LaneMarking store = LaneMarking::where_written);

  // Whether `row` (a provider row or a record of one) belongs to this owner.
  bool owns(const host::Json& row) const;

  // Whether nothing `row` shows of an owner is another owner's: each field of the rule the row
  // carries (not null) must hold, a field it leaves out is not compared. For the answer to a
  // write, whose rows echo what the service chooses of the request (an add's row may show no
  // owner at all): a row naming another user, agent, direction or lane never passes. Rows a
  // read returns are held to owns(), which a row must satisfy whole.
  bool shows_no_other_owner(const host::Json& row) const;

  // The elements of `rows` that may reach this owner, in order: every mapping it owns, and
  // every element that is no mapping at all (no memory row; the caller's conversion reports or
  // refuses it, as it does a `rows` that is no list, which comes back unchanged). Each
  // mapping it does not own is
  // dropped with one warning on `logger`:
  // "memory_foreign_row_dropped memory_id=<id> user_id=<u> agent_id=<a> scopes=<scopes>"
  // (the row's "id", else its "memory_id"; the owner as requested).
  host::Json keep_owned(host::Json rows, vesk_core::Logger& logger) const;

  // As keep_owned(), holding each mapping to shows_no_other_owner() instead: the rows of a
  // write's answer, each refused one dropped with the same warning.
  host::Json keep_not_foreign(host::Json rows, vesk_core::Logger& logger) const;

  // As owns() for a row whose top-level entries are `entries` but for "id", "memory",
  // "score" and "metadata", and whose "metadata" is the mapping `metadata` (empty when it has
  // none). Nothing when the rule may read an entry left out: owns() of the whole row decides.
  std::optional<bool> owns_parts(const host::Json& entries, const host::Json& metadata) const;

  // The warning keep_owned() logs for a dropped row whose id (its "id", else its
  // "memory_id") is `row_id`.
  void report_foreign_row(const host::Json& row_id, vesk_core::Logger& logger) const;

 private:
  Mem0OwnerCheck(std::optional<std::string> user_id, std::optional<std::string> agent_id,
                 std::set<MemoryScope> scopes, LaneMarking store, std::optional<FilterDict> tree);

  // The tree as compiled once: shared, read-only.
  struct Rule {
    std::optional<OwnerRuleNode> root;  // nothing: owns nothing
    // Some leaf reads "id", "memory", "score" or "metadata", which owns_parts() is not given.
    bool reads_row_fields = false;
  };
  static std::shared_ptr<const Rule> _rule_of(std::optional<FilterDict> tree);
  // The rule of the base tree of this owner, reused from the last one this thread made when
  // it names the same owner.
  std::shared_ptr<const Rule> _base_rule() const;

  // Set at construction.
  std::optional<std::string> _user_id;
  std::optional<std::string> _agent_id;
  std::set<MemoryScope> _scopes;
  LaneMarking _store;
  std::shared_ptr<const Rule> _rule;
};

}  // namespace vesk_memory::clients
