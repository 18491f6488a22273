#include "vesk_memory/clients/mem0/http/mem0_self_hosted_filters.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/nesting.hpp"

namespace vesk_memory::clients {

namespace {

using host::Json;

constexpr std::array<std::string_view, 3> SERVER_FIELDS{"user_id", "agent_id", "run_id"};
constexpr std::array<std::string_view, 3> SERVER_GROUPS{"AND", "OR", "NOT"};
// Fields of a row beside its metadata that the engine reads under a metadata key's name (its
// payload holds both in one mapping; "data" is the memory text): the server would read its
// metadata instead, where the library never stores them.
constexpr std::array<std::string_view, 4> ROW_OWN_FIELDS{"data", "hash", "created_at", "updated_at"};
// The metadata key the engine's filter language reads as the match on the memory text.
constexpr std::string_view KEYWORDS_KEY = "keywords";
constexpr std::array<std::string_view, 10> SERVER_OPERATORS{"eq",  "ne", "gt",  "gte",      "lt",
                                                            "lte", "in", "nin", "contains", "icontains"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A scalar the server compares as we do. A number only below 2^53 in magnitude: a server that
// compares numbers as doubles (as the stand-in of its interface does) reads one past it as its
// nearest double, 2^53 + 1 as 2^53, and would select or miss rows by that; such a condition is
// applied here, exactly.
bool is_scalar(const Json& value) {
  constexpr double EXACT_IN_DOUBLE = 9007199254740992.0;  // 2^53
  if (value.is_number_integer()) {
    return value.is_number_unsigned() ? value.get<std::uint64_t>() < 9007199254740992ULL
                                      : std::abs(static_cast<double>(value.get<std::int64_t>())) < EXACT_IN_DOUBLE;
  }
  if (value.is_number_float()) return std::abs(value.get<double>()) < EXACT_IN_DOUBLE;
  return value.is_string() || value.is_boolean();
}

// A condition the server applies as we mean it: a scalar, or operators it knows over scalars
// (lists of scalars for in and nin).
bool server_condition(const Json& value) {
  // A bare "*" is any value to the server, a text to us.
  if (value == "*") return false;
  if (is_scalar(value)) return true;
  if (!value.is_object() || value.empty()) return false;
  for (const auto& [op, operand] : value.items()) {
    if (!one_of(SERVER_OPERATORS, op)) return false;
    if (op == "in" || op == "nin") {
      if (!operand.is_array() || !std::all_of(operand.begin(), operand.end(), is_scalar)) return false;
    } else if (!is_scalar(operand)) {
      return false;
    }
  }
  return true;
}

// The server's clause of one mapping of our tree: a weaker or equal selection, `exact` cleared
// when weaker. Null when nothing of it can be sent (it then selects every row).
Json translate(const Json& node, bool& exact);

Json translate_group(const std::string& key, const Json& list, bool& exact) {
  if (!list.is_array() || list.empty()) {
    exact = false;
    return nullptr;
  }
  Json out = Json::array();
  bool whole = true;
  for (const Json& clause : list) {
    Json translated = translate(clause, whole);
    if (!translated.is_null()) out.push_back(std::move(translated));
  }
  if (key == "AND") {
    exact = exact && whole;
    return out.empty() ? Json(nullptr) : Json{{"AND", std::move(out)}};
  }
  // Leaving out an alternative narrows an "OR", and a negated clause left out widens a "NOT"
  // the other way: such a group goes whole or not at all.
  if (!whole || out.size() != list.size()) {
    exact = false;
    return nullptr;
  }
  return Json{{key, std::move(out)}};
}

Json translate(const Json& node, bool& exact) {
  if (!node.is_object()) {
    exact = false;
    return nullptr;
  }
  Json clauses = Json::array();
  for (const auto& [key, value] : node.items()) {
    Json clause;
    if (one_of(SERVER_GROUPS, key)) {
      clause = translate_group(key, value, exact);
    } else if (one_of(SERVER_FIELDS, key)) {
      if (server_condition(value)) clause = Json{{key, value}};
      else exact = false;
    } else if (key == "metadata" && value.is_object()) {
      for (const auto& [name, condition] : value.items()) {
        // A metadata key named like a field or a group would be read as that instead, and one
        // the engine reads from the row or the memory text would be read from the metadata.
        if (one_of(SERVER_FIELDS, name) || one_of(SERVER_GROUPS, name) || one_of(ROW_OWN_FIELDS, name) ||
            name == KEYWORDS_KEY || !server_condition(condition)) {
          exact = false;
          continue;
        }
        clauses.push_back(Json{{name, condition}});
      }
      continue;
    } else {
      // A row field the server would read as a metadata key, or the keywords match.
      exact = false;
    }
    if (!clause.is_null()) clauses.push_back(std::move(clause));
  }
  if (clauses.empty()) return nullptr;
  if (clauses.size() == 1) return std::move(clauses.front());
  return Json{{"AND", std::move(clauses)}};
}

// Whether the server, reading `server_tree` by its own rules, may select a row the engine's
// reading does not. A plain equality it reads as we do or more narrowly (a key holding a list
// it compares whole; a number below 2^53, exact as a double), and "AND" and "OR" keep that; an
// operator (a date-time range compared as text, "ne" on a list) or a "NOT" (of an equality read
// narrowly) may widen it.
bool may_read_wider(const Json& server_tree) {
  if (!server_tree.is_object()) return false;
  for (const auto& [key, value] : server_tree.items()) {
    if (key == "NOT") return true;
    if (key == "AND" || key == "OR") {
      if (std::any_of(value.begin(), value.end(), may_read_wider)) return true;
    } else if (value.is_object()) {
      return true;
    }
  }
  return false;
}

// A metadata entry of a row as a payload field of its own, so a metadata key named like a row
// field ("user_id") is read from the metadata, and from the row only where the metadata has no
// such entry (row_payload).
constexpr std::string_view METADATA_FIELD = "metadata.";

std::string lowered(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The payload field a caller's key reads (row_payload): "keywords", the match on the memory
// text, as itself, any other key as its metadata entry.
std::string caller_field(const std::string& name) {
  return name == KEYWORDS_KEY ? name : std::string(METADATA_FIELD) + name;
}

// The groups of the engine's filter language, by their exact names.
constexpr std::array<std::string_view, 5> ENGINE_GROUPS{"AND", "OR", "NOT", "$or", "$not"};

// An alternative of a caller's "$or" or "$not" (which the tree carries as the caller gave it),
// read as the engine reads a filter: its groups by their exact names, the entries of a
// "metadata" mapping and every other key as caller keys (caller_field).
Json as_engine_reads(const Json& node) {
  if (!node.is_object()) return node;  // refused when compiled
  Json out = Json::object();
  for (const auto& [key, value] : node.items()) {
    if (one_of(ENGINE_GROUPS, key) && value.is_array()) {
      Json items = Json::array();
      for (const Json& item : value) items.push_back(as_engine_reads(item));
      out[key] = std::move(items);
    } else if (key == "metadata" && value.is_object()) {
      Json fields = Json::object();
      for (const auto& [name, condition] : value.items()) fields[caller_field(name)] = condition;
      out["metadata"] = std::move(fields);
    } else if (key == "$and" || one_of(ENGINE_GROUPS, key)) {
      out[key] = value;  // refused when compiled, as the engine refuses it
    } else {
      out[caller_field(key)] = value;
    }
  }
  return out;
}

// `tree` as it is applied here, read as the owner split reads it: group keys and identifier
// keys in any letter case are those keys, and each metadata key a caller key (caller_field).
// A caller's "$or" and "$not" hold alternatives read as the engine reads them
// (as_engine_reads). An identifier equality that must hold (`required`: not under "OR" or
// "NOT") is left out: the server selected the owner, and the owner check reads every row's
// owner after this, so a foreign row reaches it and is logged there. REQUIRES: the tree's
// nesting was checked (require_nesting_within_limit), which bounds the walk.
Json applied_here(const Json& node, bool required, Json& owner) {
  if (node.is_array()) {
    Json out = Json::array();
    for (const Json& item : node) {
      // A list in the list is no filter: left as it is for the compiler to refuse.
      Json kept = item.is_object() ? applied_here(item, required, owner) : item;
      if (!(required && kept.is_object() && kept.empty())) out.push_back(std::move(kept));
    }
    return out;
  }
  if (!node.is_object()) return node;
  Json out = Json::object();
  for (const auto& [key, value] : node.items()) {
    const std::string low = lowered(key);
    if ((key == "$or" || key == "$not") && value.is_array()) {
      Json items = Json::array();
      for (const Json& item : value) items.push_back(as_engine_reads(item));
      out[key] = std::move(items);
    } else if (low == "and" || low == "or" || low == "not" || low == "$or" || low == "$not") {
      std::string group = low.front() == '$' ? low.substr(1) : low;
      for (char& c : group) c = static_cast<char>(c - 'a' + 'A');
      out[group] = applied_here(value, required && group == "AND", owner);
    } else if (one_of(SERVER_FIELDS, low)) {
      if (required && is_scalar(value)) owner[low] = value;
      else out[low] = value;
    } else if (key == "metadata" && value.is_object()) {
      Json fields = Json::object();
      for (const auto& [name, condition] : value.items()) fields[caller_field(name)] = condition;
      out["metadata"] = std::move(fields);
    } else {
      out[key] = value;
    }
  }
  return out;
}

// The most mappings nested along one path of `value`. Iterative: nothing bounds it yet.
std::size_t mapping_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [current, depth] = pending.back();
    pending.pop_back();
    if (current->is_object()) deepest = std::max(deepest, ++depth);
    if (current->is_structured())
      for (const Json& item : *current) pending.emplace_back(&item, depth);
  }
  return deepest;
}

// Raises host::ValueError for a tree nested past host::MAX_JSON_NESTING_DEPTH, its levels
// counted as the engine's road counts them before reading a tree: each mapping in an "AND",
// "OR" or "NOT" list and the mapping of a "metadata" key one level below its holder, and any
// other value as deep as the mappings it holds (a condition's own mapping on its holder's
// level). So a tree is refused alike on every road. Iterative: the tree may nest deeper than
// any stack allows.
void require_nesting_within_limit(const Json& tree) {
  constexpr std::size_t LIMIT = host::MAX_JSON_NESTING_DEPTH;
  const auto refuse = [] {
    throw host::in_own_words(host::ValueError("Filter tree exceeds maximum nesting depth (" + std::to_string(LIMIT) +
                                              "); reduce nested AND, OR, NOT, or metadata levels."));
  };
  const auto check_value = [&](const Json& value, std::size_t level) {
    if (!value.is_structured()) return;
    const std::size_t depth = mapping_depth(value);
    const std::size_t below = value.is_object() ? depth - 1 : depth;
    if (level + below > LIMIT) refuse();
  };
  std::vector<std::pair<const Json*, std::size_t>> pending{{&tree, 0}};
  while (!pending.empty()) {
    auto [node, level] = pending.back();
    pending.pop_back();
    if (level > LIMIT) refuse();
    for (const auto& [key, value] : node->items()) {
      if ((key == "AND" || key == "OR" || key == "NOT") && value.is_array()) {
        for (const Json& item : value) {
          if (item.is_object()) pending.emplace_back(&item, level + 1);
          else check_value(item, level);
        }
      } else if (key == "metadata" && value.is_object()) {
        pending.emplace_back(&value, level + 1);
      } else {
        check_value(value, level);
      }
    }
  }
}

// The whole of `tree` as applied here, compiled; raises host::ValueError for a tree the
// engine's filter language refuses, and `owner` gets the owner equalities left out of it.
mem0::Filter compiled_here(const Json& tree, Json& owner) {
  require_nesting_within_limit(tree);
  return mem0::Filter::compile(applied_here(tree, true, owner));
}

// A row as the engine's filter language reads a payload.
Json row_payload(const Json& row) {
  Json payload = Json::object();
  for (const auto& [key, value] : row.items())
    if (key != "metadata" && key != "memory") payload[key] = value;
  if (auto memory = row.find("memory"); memory != row.end()) payload["data"] = *memory;
  if (auto metadata = row.find("metadata"); metadata != row.end() && metadata->is_object())
    for (const auto& [key, value] : metadata->items()) {
      payload[std::string(METADATA_FIELD) + key] = value;
      // A field of the tree's root names a row field or, as the engine reads it, a metadata key.
      if (!payload.contains(key)) payload[key] = value;
    }
  // A metadata key the row's metadata lacks names, to the engine, the row's own field of that
  // name (its identifiers, its text as "data", its times).
  const auto fall_back = [&payload](std::string_view field) {
    const std::string name = std::string(METADATA_FIELD) + std::string(field);
    if (auto own = payload.find(field); own != payload.end() && !payload.contains(name)) payload[name] = *own;
  };
  for (std::string_view field : SERVER_FIELDS) fall_back(field);
  for (std::string_view field : ROW_OWN_FIELDS) fall_back(field);
  return payload;
}

// Whether `row` names an owner other than `owner` (identifier -> value): such a row goes on
// to the owner check, which drops and logs it, whatever the rest of the tree says of it.
bool shows_other_owner(const Json& row, const Json& owner) {
  for (const auto& [key, value] : owner.items())
    if (auto field = row.find(key); field != row.end() && !field->is_null() && *field != value) return true;
  return false;
}

bool owner_only(const Json& node) {
  if (node.is_array()) return std::all_of(node.begin(), node.end(), owner_only);
  if (!node.is_object()) return false;
  for (const auto& [key, value] : node.items()) {
    if (key == "AND" || key == "OR") {
      if (!owner_only(value)) return false;
    } else if (!one_of(SERVER_FIELDS, key) || !value.is_string()) {
      return false;
    }
  }
  return true;
}

}  // namespace

SelfHostedFilters self_hosted_filters(const Json& tree) {
  SelfHostedFilters out;
  if (!tree.is_object() || tree.empty()) return out;
  // Compiled even when the server can apply all of it: a tree the engine's language refuses is
  // refused on this road too, not handed to a server that might read it.
  mem0::Filter whole = compiled_here(tree, out._owner);
  bool exact = true;
  Json server = translate(tree, exact);
  // The server reads a mapping at the root; a lone leaf goes as one.
  out.server_tree = std::move(server);
  out.exact = exact;
  // The rows the server answers are checked against the whole tree where it was not sent all of
  // it, or may read what it was sent more widely: a server never widens the selection here.
  if (!whole.is_empty() && (!exact || may_read_wider(out.server_tree))) out._whole = std::move(whole);
  return out;
}

SelfHostedFilters filters_applied_here(const Json& tree) {
  SelfHostedFilters out;
  if (!tree.is_object() || tree.empty()) return out;
  out.exact = false;
  mem0::Filter whole = compiled_here(tree, out._owner);
  if (!whole.is_empty()) out._whole = std::move(whole);
  return out;
}

Json SelfHostedFilters::keep_selected(Json rows) const {
  if (!_whole || !rows.is_array()) return rows;
  Json kept = Json::array();
  for (Json& row : rows)
    if (!row.is_object() || shows_other_owner(row, _owner) || _whole->matches(row_payload(row)))
      kept.push_back(std::move(row));
  return kept;
}

bool names_owner_only(const Json& tree) { return tree.is_null() || owner_only(tree); }

}  // namespace vesk_memory::clients
