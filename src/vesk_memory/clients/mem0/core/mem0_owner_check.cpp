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

// The value a leaf of `key` is compared with; `metadata` is the row's "metadata" entry.
const Json& field_of(const Json& row, const Json& metadata, std::string_view key) {
  if (std::ranges::find(IDENTITY_KEYS, key) != IDENTITY_KEYS.end()) return entry(row, key);
  const Json& nested = entry(metadata, key);
  return nested.is_null() ? entry(row, key) : nested;
}

// How much of a row must show its owner.
enum class OwnerEvidence {
  // Every field of the rule: a field the row leaves out fails it (a listed or searched row).
  whole_row,
  // Only the fields the row carries (not null) are compared (the answer to a write).
  shown_fields,
};

bool leaf_holds(const Json& row, const Json& metadata, std::string_view key, const Json& expected,
                OwnerEvidence evidence) {
  // Only plain values make an owner; anything else is not a rule this check knows.
  if (expected.is_object() || expected.is_array() || expected.is_null()) return false;
  const Json& field = field_of(row, metadata, key);
  if (field.is_null() && evidence == OwnerEvidence::shown_fields) return true;
  return field == expected;
}

// The lane marker: in the row's metadata, or at its top level where an engine promotes it.
// A row without one holds only where the store's older rows predate the marker (or where only
// what the row shows is compared).
bool lane_marker_holds(const Json& row, const Json& metadata, const Json& expected, LaneMarking store,
                       OwnerEvidence evidence) {
  const Json& marker = field_of(row, metadata, LANE_MARKER_KEY);
  if (marker.is_null()) return store == LaneMarking::where_written || evidence == OwnerEvidence::shown_fields;
  return marker == expected;
}

// Looks the row's "metadata" up once: the check runs for every row a read returns.
bool satisfies(const Json& row, const Json& metadata, const Json& clause, LaneMarking store, OwnerEvidence evidence) {
  if (!clause.is_object() || clause.empty()) return false;
  for (const auto& [key, value] : clause.get_ref<const Json::object_t&>()) {
    bool holds = true;
    if (key == "AND" || key == "OR") {
      if (!value.is_array() || value.empty()) return false;
      const auto one = [&](const Json& inner) { return satisfies(row, metadata, inner, store, evidence); };
      const Json::array_t& clauses = value.get_ref<const Json::array_t&>();
      holds = key == "AND" ? std::ranges::all_of(clauses, one) : std::ranges::any_of(clauses, one);
    } else if (key == "metadata") {
      if (!value.is_object() || value.empty()) return false;
      for (const auto& [name, expected] : value.get_ref<const Json::object_t&>()) {
        if (name == LANE_MARKER_KEY) {
          holds = lane_marker_holds(row, metadata, expected, store, evidence);
        } else {
          // A listed row must hold the entry in its metadata; a write's answer is held to it
          // wherever it shows one.
          holds = (evidence == OwnerEvidence::shown_fields || !entry(metadata, name).is_null()) &&
                  leaf_holds(row, metadata, name, expected, evidence);
        }
        if (!holds) break;
      }
    } else {
      holds = leaf_holds(row, metadata, key, value, evidence);
    }
    if (!holds) return false;
  }
  return true;
}

// The leaves of `clause` when it is a conjunction of plain leaves only ("AND" lists and
// "metadata" mappings of them), the shape every client builds: checked one after the other,
// they decide exactly as satisfies() does. Nothing for any other shape.
std::optional<std::vector<OwnerLeaf>> conjunction_leaves(const Json& clause) {
  std::vector<OwnerLeaf> leaves;
  std::vector<const Json*> pending{&clause};
  while (!pending.empty()) {
    const Json* current = pending.back();
    pending.pop_back();
    if (!current->is_object() || current->empty()) return std::nullopt;
    for (auto it = current->begin(); it != current->end(); ++it) {
      const std::string& key = it.key();
      const Json& value = it.value();
      if (key == "OR") return std::nullopt;
      if (key == "AND") {
        if (!value.is_array() || value.empty()) return std::nullopt;
        for (const Json& inner : value) pending.push_back(&inner);
        continue;
      }
      const bool in_metadata = key == "metadata";
      if (in_metadata && (!value.is_object() || value.empty())) return std::nullopt;
      const auto add = [&leaves](const std::string& name, const Json& expected, bool metadata_entry) {
        if (expected.is_object() || expected.is_array() || expected.is_null()) return false;
        const bool identity = std::ranges::find(IDENTITY_KEYS, name) != IDENTITY_KEYS.end();
        const bool lane_marker = metadata_entry && name == LANE_MARKER_KEY;
        leaves.push_back({name, expected, metadata_entry, identity, lane_marker});
        return true;
      };
      if (!in_metadata) {
        if (!add(key, value, false)) return std::nullopt;
        continue;
      }
      for (auto item = value.begin(); item != value.end(); ++item) {
        if (!add(item.key(), item.value(), true)) return std::nullopt;
      }
    }
  }
  return leaves;
}

bool leaves_hold(const Json& row, const Json& metadata, const std::vector<OwnerLeaf>& leaves, LaneMarking store,
                 OwnerEvidence evidence = OwnerEvidence::whole_row) {
  const bool shown_only = evidence == OwnerEvidence::shown_fields;
  for (const OwnerLeaf& leaf : leaves) {
    if (leaf.lane_marker) {
      if (!lane_marker_holds(row, metadata, leaf.expected, store, evidence)) return false;
      continue;
    }
    // An identifier is the row's own: its metadata is not read.
    if (leaf.identity && !leaf.metadata_entry) {
      const Json& field = entry(row, leaf.key);
      if (shown_only && field.is_null()) continue;
      if (field != leaf.expected) return false;
      continue;
    }
    const Json& nested = entry(metadata, leaf.key);
    if (leaf.metadata_entry && nested.is_null() && !shown_only) return false;
    const Json& field = leaf.identity || nested.is_null() ? entry(row, leaf.key) : nested;
    if (shown_only && field.is_null()) continue;
    if (field != leaf.expected) return false;
  }
  return true;
}

Json id_of(const Json& row) {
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
  if (tree) rule->leaves = conjunction_leaves(*tree);
  if (rule->leaves)
    rule->reads_row_fields = std::ranges::any_of(*rule->leaves, [](const OwnerLeaf& leaf) {
      return leaf.key == "id" || leaf.key == "memory" || leaf.key == "score" || leaf.key == "metadata";
    });
  rule->tree = std::move(tree);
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
  if (!_rule->tree || !row.is_object()) return false;
  const Json& metadata = entry(row, "metadata");
  return _rule->leaves ? leaves_hold(row, metadata, *_rule->leaves, _store)
                       : satisfies(row, metadata, *_rule->tree, _store, OwnerEvidence::whole_row);
}

bool Mem0OwnerCheck::shows_no_other_owner(const Json& row) const {
  if (!_rule->tree || !row.is_object()) return false;
  const Json& metadata = entry(row, "metadata");
  return _rule->leaves ? leaves_hold(row, metadata, *_rule->leaves, _store, OwnerEvidence::shown_fields)
                       : satisfies(row, metadata, *_rule->tree, _store, OwnerEvidence::shown_fields);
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
    owner.report_foreign_row(id_of(row), logger);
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
  if (!_rule->tree) return false;
  if (!_rule->leaves || _rule->reads_row_fields) return std::nullopt;
  return leaves_hold(entries, metadata, *_rule->leaves, _store);
}

void Mem0OwnerCheck::report_foreign_row(const Json& row_id, vesk_core::Logger& logger) const {
  logger.warning("memory_foreign_row_dropped memory_id=%s user_id=%s agent_id=%s scopes=%s",
                 detail::mem0_log_text(row_id).value_or("None"),
                 detail::mem0_log_text(_user_id).value_or("None"),
                 detail::mem0_log_text(_agent_id).value_or("None"),
                 detail::mem0_log_text(_scopes).value_or("None"));
}

}  // namespace vesk_memory::clients
