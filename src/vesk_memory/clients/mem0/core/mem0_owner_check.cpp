#include "vesk_memory/clients/mem0/core/mem0_owner_check.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>
#include <string_view>
#include <utility>

#include "host/pyjson.hpp"
#include "vesk_memory/clients/mem0/core/mem0_operation_logging.hpp"

namespace vesk_memory::clients {

namespace {

using host::Json;

// Keys a service sets on a row itself; a caller's metadata can never stand in for them.
constexpr std::array<std::string_view, 4> IDENTITY_KEYS = {"user_id", "agent_id", "run_id", "app_id"};
// The metadata key of the lane marker (see Mem0FilterStrategy).
constexpr std::string_view LANE_MARKER_KEY = "role";

const Json& missing() {
  static const Json none;
  return none;
}

// Lookups walk the entry array itself: the check runs for every row a read returns, a few
// lookups a row, and the general lookup of the JSON type costs several times more.
const Json& entry(const Json& mapping, std::string_view key) {
  if (!mapping.is_object()) return missing();
  for (const auto& [name, value] : mapping.get_ref<const Json::object_t&>())
    if (name.size() == key.size() && std::string_view(name) == key) return value;
  return missing();
}

// How much of a row must show its owner.
enum class OwnerEvidence {
  // Every field of the rule: a field the row leaves out fails it (a listed or searched row).
  whole_row,
  // Only the fields the row carries (not null) are compared (the answer to a write).
  shown_fields,
};

// The lane marker: in the row's metadata, or at its top level where an engine promotes it.
// A row without one holds only where the store's older rows predate the marker (or where only
// what the row shows is compared).
bool lane_marker_holds(const Json& row, const Json& metadata, const Json& expected, LaneMarking store,
                       OwnerEvidence evidence) {
  const Json& nested = entry(metadata, LANE_MARKER_KEY);
  const Json& marker = nested.is_null() ? entry(row, LANE_MARKER_KEY) : nested;
  if (marker.is_null()) return store == LaneMarking::where_written || evidence == OwnerEvidence::shown_fields;
  return marker == expected;
}

// The one reading of an equality; `metadata` is the row's "metadata" entry.
bool leaf_holds(const Json& row, const Json& metadata, const OwnerLeaf& leaf, LaneMarking store,
                OwnerEvidence evidence) {
  if (leaf.lane_marker) return lane_marker_holds(row, metadata, leaf.expected, store, evidence);
  // Only plain values make an owner; anything else is not a rule this check knows.
  if (leaf.expected.is_object() || leaf.expected.is_array() || leaf.expected.is_null()) return false;
  const bool shown_only = evidence == OwnerEvidence::shown_fields;
  const Json& nested = entry(metadata, leaf.key);
  // A listed row must hold a "metadata" entry in its metadata; a write's answer is held to it
  // wherever it shows one.
  if (leaf.metadata_entry && nested.is_null() && !shown_only) return false;
  // An identifier is the row's own: its metadata is not read.
  const Json& field = leaf.identity || nested.is_null() ? entry(row, leaf.key) : nested;
  if (field.is_null()) return shown_only;
  return field == leaf.expected;
}

// Depth is the tree's, which the clients build a few levels deep.
bool rule_holds(const Json& row, const Json& metadata, const OwnerRuleNode& node, LaneMarking store,
                OwnerEvidence evidence) {
  const auto child_holds = [&](const OwnerRuleNode& child) { return rule_holds(row, metadata, child, store, evidence); };
  switch (node.kind) {
    case OwnerRuleNode::Kind::leaf:
      return leaf_holds(row, metadata, node.leaf, store, evidence);
    case OwnerRuleNode::Kind::all:
      return std::ranges::all_of(node.children, child_holds);
    case OwnerRuleNode::Kind::any:
      return std::ranges::any_of(node.children, child_holds);
    case OwnerRuleNode::Kind::never:
      return false;
  }
  return false;
}

OwnerRuleNode leaf_node(const std::string& key, const Json& expected, bool metadata_entry) {
  const bool identity = std::ranges::find(IDENTITY_KEYS, key) != IDENTITY_KEYS.end();
  const bool lane_marker = metadata_entry && key == LANE_MARKER_KEY;
  return {.kind = OwnerRuleNode::Kind::leaf, .leaf = {key, expected, metadata_entry, identity, lane_marker}};
}

// `clause` as a rule: its entries must all hold; "AND" and "OR" list clauses, "metadata" maps
// entries of the row's metadata, any other key is an equality. An empty or unknown shape never
// holds. Nested "AND"s are spliced into their parent, so the usual conjunction is one flat list.
OwnerRuleNode compiled(const Json& clause) {
  const OwnerRuleNode never{};
  if (!clause.is_object() || clause.empty()) return never;
  OwnerRuleNode all{.kind = OwnerRuleNode::Kind::all};
  for (const auto& [key, value] : clause.get_ref<const Json::object_t&>()) {
    if (key == "AND" || key == "OR") {
      if (!value.is_array() || value.empty()) return never;
      OwnerRuleNode group{.kind = key == "AND" ? OwnerRuleNode::Kind::all : OwnerRuleNode::Kind::any};
      for (const Json& inner : value) {
        OwnerRuleNode child = compiled(inner);
        if (group.kind == OwnerRuleNode::Kind::all && child.kind == OwnerRuleNode::Kind::all) {
          for (OwnerRuleNode& grandchild : child.children) group.children.push_back(std::move(grandchild));
        } else {
          group.children.push_back(std::move(child));
        }
      }
      if (group.kind == OwnerRuleNode::Kind::any) {
        all.children.push_back(std::move(group));
      } else {
        for (OwnerRuleNode& child : group.children) all.children.push_back(std::move(child));
      }
    } else if (key == "metadata") {
      if (!value.is_object() || value.empty()) return never;
      for (const auto& [name, expected] : value.get_ref<const Json::object_t&>())
        all.children.push_back(leaf_node(name, expected, true));
    } else {
      all.children.push_back(leaf_node(key, value, false));
    }
  }
  return all;
}

bool reads_row_fields(const OwnerRuleNode& node) {
  if (node.kind == OwnerRuleNode::Kind::leaf) {
    const std::string& key = node.leaf.key;
    return key == "id" || key == "memory" || key == "score" || key == "metadata";
  }
  return std::ranges::any_of(node.children, [](const OwnerRuleNode& child) { return reads_row_fields(child); });
}

Json row_or_memory_id(const Json& row) {
  const Json& id = entry(row, "id");
  return id.is_null() ? entry(row, "memory_id") : id;
}

}  // namespace

Mem0OwnerCheck::Mem0OwnerCheck(std::optional<std::string> user_id, std::optional<std::string> agent_id,
                               std::set<MemoryScope> scopes, LaneMarking store)
    : _user_id(std::move(user_id)), _agent_id(std::move(agent_id)), _scopes(std::move(scopes)), _store(store) {
  _rule = _base_rule();
}

Mem0OwnerCheck::Mem0OwnerCheck(std::optional<std::string> user_id, std::optional<std::string> agent_id,
                               std::set<MemoryScope> scopes, LaneMarking store, std::optional<FilterDict> tree)
    : _user_id(std::move(user_id)), _agent_id(std::move(agent_id)), _scopes(std::move(scopes)), _store(store),
      _rule(_rule_of(std::move(tree))) {}

std::shared_ptr<const Mem0OwnerCheck::Rule> Mem0OwnerCheck::_rule_of(std::optional<FilterDict> tree) {
  auto rule = std::make_shared<Rule>();
  if (!tree) return rule;
  rule->root = compiled(*tree);
  rule->reads_row_fields = reads_row_fields(*rule->root);
  return rule;
}

std::shared_ptr<const Mem0OwnerCheck::Rule> Mem0OwnerCheck::_base_rule() const {
  // The owner the rule was built for, as given: the strategy's tree depends on nothing else.
  struct LastBase {
    std::optional<std::string> user_id;
    std::optional<std::string> agent_id;
    std::set<MemoryScope> scopes;
    std::shared_ptr<const Rule> rule;
  };
  thread_local LastBase last;
  if (last.rule && last.user_id == _user_id && last.agent_id == _agent_id && last.scopes == _scopes)
    return last.rule;
  // Every lane with its marker: whether a row without one may pass is the store's (_store).
  static const Mem0FilterStrategy strategy(LaneMarking::every_row);
  std::shared_ptr<const Rule> rule = _rule_of(strategy.get_base_filters(_user_id, _agent_id, _scopes));
  last = {_user_id, _agent_id, _scopes, rule};
  return rule;
}

Mem0OwnerCheck Mem0OwnerCheck::from_tree(std::optional<std::string> user_id, std::optional<std::string> agent_id,
                                         std::set<MemoryScope> scopes, FilterDict tree, LaneMarking store) {
  return Mem0OwnerCheck(std::move(user_id), std::move(agent_id), std::move(scopes), store,
                        std::optional<FilterDict>(std::move(tree)));
}

bool Mem0OwnerCheck::owns(const Json& row) const {
  if (!_rule->root || !row.is_object()) return false;
  return rule_holds(row, entry(row, "metadata"), *_rule->root, _store, OwnerEvidence::whole_row);
}

bool Mem0OwnerCheck::shows_no_other_owner(const Json& row) const {
  if (!_rule->root || !row.is_object()) return false;
  return rule_holds(row, entry(row, "metadata"), *_rule->root, _store, OwnerEvidence::shown_fields);
}

namespace {

// The elements of `rows` that `keeps` lets through, and every element that is no mapping;
// each mapping it refuses is reported.
template <typename Keeps>
Json keep_rows_by(Json rows, const Keeps& keeps, const Mem0OwnerCheck& owner, vesk_core::Logger& logger) {
  if (!rows.is_array()) return rows;
  Json kept = Json::array();
  kept.get_ref<Json::array_t&>().reserve(rows.size());
  for (Json& row : rows) {
    if (!row.is_object() || keeps(row)) {
      kept.push_back(std::move(row));
      continue;
    }
    owner.report_foreign_row(row_or_memory_id(row), logger);
  }
  return kept;
}

}  // namespace

Json Mem0OwnerCheck::keep_owned(Json rows, vesk_core::Logger& logger) const {
  return keep_rows_by(std::move(rows), [this](const Json& row) { return owns(row); }, *this, logger);
}

Json Mem0OwnerCheck::keep_not_foreign(Json rows, vesk_core::Logger& logger) const {
  return keep_rows_by(std::move(rows), [this](const Json& row) { return shows_no_other_owner(row); }, *this, logger);
}

std::optional<bool> Mem0OwnerCheck::owns_parts(const Json& entries, const Json& metadata) const {
  if (!_rule->root) return false;
  if (_rule->reads_row_fields) return std::nullopt;
  return rule_holds(entries, metadata, *_rule->root, _store, OwnerEvidence::whole_row);
}

void Mem0OwnerCheck::report_foreign_row(const Json& row_id, vesk_core::Logger& logger) const {
  logger.warning("memory_foreign_row_dropped memory_id=%s user_id=%s agent_id=%s scopes=%s",
                 detail::mem0_log_text(row_id).value_or("None"),
                 detail::mem0_log_text(_user_id).value_or("None"),
                 detail::mem0_log_text(_agent_id).value_or("None"),
                 detail::mem0_log_text(_scopes).value_or("None"));
}

}  // namespace vesk_memory::clients
