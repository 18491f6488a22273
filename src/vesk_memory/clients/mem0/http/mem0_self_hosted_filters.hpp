// The self-hosted server's reading of our filter trees, and the whole tree applied on our side
// to the rows it answers.
//
//   SelfHostedFilters filters = self_hosted_filters(tree);
//   body["filters"] = filters.server_tree;                 // null: nothing the server can apply
//   rows = filters.keep_selected(std::move(rows));         // the whole tree, where needed
//
// The server reads a tree of field keys ("user_id", "agent_id", "run_id", or a metadata key
// itself) whose value is a scalar (equality), "*" (any value) or a mapping of the operators
// eq, ne, gt, gte, lt, lte, in, nin, contains and icontains, joined by "AND" / "OR" / "NOT"
// lists. It refuses a {"metadata": {...}} clause (400 "Unsupported metadata filter operator:
// <key>"), so our metadata leaves go to the field level. A clause it cannot express (a row
// field such as "created_at" or "app_id", which it would read as a metadata key; the
// "keywords" match on the memory text; a caller's "$or" and "$not"; a metadata key named like
// an identifier, a group or a field the engine reads from the row ("data", "created_at", ...);
// a bare "*"; any other operator or operand) is left out of the server's tree where that only
// widens the selection (inside "AND"), and takes its "OR" or "NOT" group out with it.
//
// The whole tree is then applied here to every row the server answers, the part it was sent too,
// unless the server was sent all of it and nothing it may read more widely than the engine (only
// plain equalities, joined by "AND" and "OR"; an operator such as a date-time range the server
// compares as text, or a "NOT", may widen), as the engine's filter language reads it: a caller's
// key is read from the row's metadata, or from the row's own field of that name (its identifiers,
// "data" its text, its times) where the metadata has none, as the engine's payload holds both;
// "keywords" matches the memory text; the alternatives of a caller's "$or" and "$not" are read as
// the engine reads them. Left out are the owner equalities every row must meet: the server selected
// the owner, and a row naming another owner is kept for the owner check after this, which drops and
// logs it. Group and identifier keys of the tree itself are read in any letter case, as the owner
// split reads them. A tree nested past host::MAX_JSON_NESTING_DEPTH (levels counted as the engine's
// road counts them) or one the engine's language refuses is refused here, sent or not, so every
// road refuses it alike.
#pragma once

#include <optional>

#include "host/json.hpp"
#include "mem0/vector_stores/filters.hpp"

namespace vesk_memory::clients {

class SelfHostedFilters {
 public:
  // The tree for the server; null when it can apply nothing of it.
  host::Json server_tree;
  // Whether the server's tree holds all of the tree (nothing was left out of it).
  bool exact = true;

  // Whether keep_selected() checks rows (see above).
  bool checks_rows() const noexcept { return _whole.has_value(); }

  // The rows of `rows` (a list; anything else comes back unchanged) the whole tree selects,
  // read as the server answers them: "memory" as the text, the identifiers and other fields
  // at the top level, the "metadata" entries beside them. Every row when !checks_rows().
  host::Json keep_selected(host::Json rows) const;

 private:
  friend SelfHostedFilters self_hosted_filters(const host::Json& tree);
  friend SelfHostedFilters filters_applied_here(const host::Json& tree);
  // The whole tree but the owner equalities, compiled; unset when no row needs checking.
  std::optional<mem0::Filter> _whole;
  // The owner equalities every selected row meets (identifier -> value), left to the owner
  // check: a row naming another owner is kept for it, so it is logged there.
  host::Json _owner = host::Json::object();
};

// The server's reading of `tree` (a mapping; null or empty: no filter). Raises
// host::ValueError for a tree the engine's filter language refuses.
SelfHostedFilters self_hosted_filters(const host::Json& tree);

// `tree` applied here whole, none of it by the server (a listing, which reads no filters):
// keep_selected() keeps the rows the tree selects. Raises as self_hosted_filters().
SelfHostedFilters filters_applied_here(const host::Json& tree);

// Whether `tree` (a mapping, or null) selects by nothing but the owner identifiers.
bool names_owner_only(const host::Json& tree);

}  // namespace vesk_memory::clients
