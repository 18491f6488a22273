#include "vesk_memory/clients/mem0/http/mem0_self_hosted_filters.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace vesk_memory::clients {

namespace {

using host::Json;

constexpr std::array<std::string_view, 3> SERVER_FIELDS{"user_id", "agent_id", "run_id"};
constexpr std::array<std::string_view, 3> SERVER_GROUPS{"AND", "OR", "NOT"};
constexpr std::array<std::string_view, 10> SERVER_OPERATORS{"eq",  "ne", "gt",  "gte",      "lt",
                                                            "lte", "in", "nin", "contains", "icontains"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_scalar(const Json& value) { return value.is_string() || value.is_number() || value.is_boolean(); }

// A condition the server applies as we mean it: a scalar, or operators it knows over scalars
// (lists of scalars for in and nin).
bool server_condition(const Json& value) {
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
        // A metadata key named like a field or a group would be read as that instead.
        if (one_of(SERVER_FIELDS, name) || one_of(SERVER_GROUPS, name) || !server_condition(condition)) {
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

// A metadata entry of a row as a payload field of its own, so a metadata key named like a row
// field ("user_id") is read from the metadata, not from the row.
constexpr std::string_view METADATA_FIELD = "metadata.";

std::string lowered(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `tree` as it is applied here, read as the owner split reads it: group keys and identifier
// keys in any letter case are those keys ("$or", "$not" the groups), and each metadata key a
// field of its own (METADATA_FIELD). An identifier equality that must hold (`required`: not
// under "OR" or "NOT") is left out: the server selected the owner, and the owner check reads
// every row's owner after this, so a foreign row reaches it and is logged there.
Json applied_here(const Json& node, bool required, Json& owner) {
  if (node.is_array()) {
    Json out = Json::array();
    for (const Json& item : node) {
      Json kept = applied_here(item, required, owner);
      if (!(required && kept.is_object() && kept.empty())) out.push_back(std::move(kept));
    }
    return out;
  }
  if (!node.is_object()) return node;
  Json out = Json::object();
  for (const auto& [key, value] : node.items()) {
    const std::string low = lowered(key);
    if (low == "and" || low == "or" || low == "not" || low == "$or" || low == "$not") {
      std::string group = low.front() == '$' ? low.substr(1) : low;
      for (char& c : group) c = static_cast<char>(c - 'a' + 'A');
      out[group] = applied_here(value, required && group == "AND", owner);
    } else if (one_of(SERVER_FIELDS, low)) {
      if (required && is_scalar(value)) owner[low] = value;
      else out[low] = value;
    } else if (key == "metadata" && value.is_object()) {
      Json fields = Json::object();
      for (const auto& [name, condition] : value.items()) fields[std::string(METADATA_FIELD) + name] = condition;
      out["metadata"] = std::move(fields);
    } else {
      out[key] = value;
    }
  }
  return out;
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
  bool exact = true;
  Json server = translate(tree, exact);
  // The server reads a mapping at the root; a lone leaf goes as one.
  out.server_tree = std::move(server);
  out.exact = exact;
  if (!exact) out._whole = mem0::Filter::compile(applied_here(tree, true, out._owner));
  return out;
}

SelfHostedFilters filters_applied_here(const Json& tree) {
  SelfHostedFilters out;
  if (!tree.is_object() || tree.empty()) return out;
  out.exact = false;
  out._whole = mem0::Filter::compile(applied_here(tree, true, out._owner));
  return out;
}

Json SelfHostedFilters::keep_selected(Json rows) const {
  if (exact || !_whole || !rows.is_array()) return rows;
  Json kept = Json::array();
  for (Json& row : rows)
    if (!row.is_object() || shows_other_owner(row, _owner) || _whole->matches(row_payload(row)))
      kept.push_back(std::move(row));
  return kept;
}

bool names_owner_only(const Json& tree) { return tree.is_null() || owner_only(tree); }

}  // namespace vesk_memory::clients
