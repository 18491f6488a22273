// The self-hosted server's reading of our filter trees, and the rest of a tree applied on our
// side to the rows it answers.
//
//   SelfHostedFilters filters = self_hosted_filters(tree);
//   body["filters"] = filters.server_tree;                 // null: nothing the server can apply
//   rows = filters.keep_selected(std::move(rows));         // the whole tree, unless exact
//
// The server reads a tree of field keys ("user_id", "agent_id", "run_id", or a metadata key
// itself) whose value is a scalar (equality), "*" (any value) or a mapping of the operators
// eq, ne, gt, gte, lt, lte, in, nin, contains and icontains, joined by "AND" / "OR" / "NOT"
// lists. It refuses a {"metadata": {...}} clause (400 "Unsupported metadata filter operator:
// <key>"), so our metadata leaves go to the field level. A clause it cannot express (a row
// field such as "created_at" or "app_id", which it would read as a metadata key; the
// "keywords" match on the memory text; a metadata key named like an identifier or a group;
// any other operator or operand) is left out of the server's tree where that only widens the
// selection (inside "AND"), and takes its "OR" or "NOT" group out with it; the whole tree is
// then applied here to every row the server answers, except the owner equalities every row
// must meet: the server selected the owner, and a row naming another owner is kept for the
// owner check after this, which drops and logs it. A metadata key is read from the row's metadata even when a row field
// has its name, and group and identifier keys in any letter case as the owner split reads them.
#pragma once

#include <optional>

#include "host/json.hpp"
#include "mem0/vector_stores/filters.hpp"

namespace vesk_memory::clients {

class SelfHostedFilters {
 public:
  // The tree for the server; null when it can apply nothing of it.
  host::Json server_tree;
  // Whether the server's tree selects exactly what the tree does.
  bool exact = true;

  // The rows of `rows` (a list; anything else comes back unchanged) the whole tree selects,
  // read as the server answers them: "memory" as the text, the identifiers and other fields
  // at the top level, the "metadata" entries beside them. Every row when exact.
  host::Json keep_selected(host::Json rows) const;

 private:
  friend SelfHostedFilters self_hosted_filters(const host::Json& tree);
  friend SelfHostedFilters filters_applied_here(const host::Json& tree);
  // The whole tree, compiled; set only when the server's tree is not exact.
  std::optional<mem0::Filter> _whole;
  // The owner equalities every selected row meets (identifier -> value), left to the owner
  // check: a row naming another owner is kept for it, so it is logged there.
  host::Json _owner = host::Json::object();
};

// The server's reading of `tree` (a mapping; null or empty: no filter). Raises
// host::ValueError for a tree the engine's filter language refuses, when it must be applied
// here.
SelfHostedFilters self_hosted_filters(const host::Json& tree);

// `tree` applied here whole, none of it by the server (a listing, which reads no filters):
// keep_selected() keeps the rows the tree selects. Raises as self_hosted_filters().
SelfHostedFilters filters_applied_here(const host::Json& tree);

// Whether `tree` (a mapping, or null) selects by nothing but the owner identifiers.
bool names_owner_only(const host::Json& tree);

}  // namespace vesk_memory::clients
