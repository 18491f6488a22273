// ElasticsearchDB: translation of the engine's filter mappings into Elasticsearch queries.
//
// Every field condition addresses "metadata.<key>". Equality is written on the field and on
// its ".keyword" sub-field (either may be the one the index has), joined by "should". A node's
// logical entries come first, then one "must" clause holding its field conditions.
#include <string>
#include <vector>

#include "host/pyjson.hpp"
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_elasticsearch.hpp"
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_elasticsearch_config.hpp"
#include "vesk_memory/clients/mem0/sdk/mem0_sdk_elasticsearch_detail.hpp"

namespace vesk_memory::clients {

using host::Json;

namespace {

Json term_clause(const std::string& field, const Json& value) {
  return {{"bool",
           {{"should", Json::array({{{"term", {{field, value}}}}, {{"term", {{field + ".keyword", value}}}}})},
            {"minimum_should_match", 1}}}};
}

Json terms_clause(const std::string& field, const Json& values) {
  return {{"bool",
           {{"should", Json::array({{{"terms", {{field, values}}}}, {{"terms", {{field + ".keyword", values}}}}})},
            {"minimum_should_match", 1}}}};
}

Json term_or_terms_clause(const std::string& field, const Json& value) {
  return value.is_array() ? terms_clause(field, value) : term_clause(field, value);
}

std::string item_text(const Json& item) { return item.is_string() ? item.get<std::string>() : host::py_str(item); }

Json as_items(const Json& value) { return value.is_array() ? value : Json::array({value}); }

// One wildcard clause per item, all of them required by the caller's "must".
std::vector<Json> contains_clauses(const std::string& target_field, const std::string& key, const Json& value,
                                   bool case_insensitive) {
  const std::string field = key == KEYWORDS_METADATA_KEY ? std::string(METADATA_DATA_FIELD) : target_field;
  std::vector<Json> clauses;
  for (const Json& item : as_items(value)) {
    const std::string pattern = "*" + item_text(item) + "*";
    if (case_insensitive) {
      clauses.push_back({{"wildcard", {{field, {{"value", pattern}, {"case_insensitive", true}}}}}});
    } else {
      clauses.push_back({{"wildcard", {{field, pattern}}}});
    }
  }
  return clauses;
}

// A keyword list: any one of the words occurs in the memory text, matched as the single
// keyword form matches ("icontains"). No write sets "metadata.keywords", so addressing it
// would match nothing.
Json keywords_any_clause(const Json& value) {
  const Json items = as_items(value);
  if (items.empty()) return {{"match_none", Json::object()}};
  Json should = Json::array();
  for (Json& clause : contains_clauses("", std::string(KEYWORDS_METADATA_KEY), items, true)) should.push_back(std::move(clause));
  return {{"bool", {{"should", std::move(should)}, {"minimum_should_match", 1}}}};
}

struct FieldOpContext {
  std::string target_field;
  std::string key;
  std::vector<Json> clauses;
  Json range_query = Json::object();
};

void append_field_operator_clause(FieldOpContext& ctx, const std::string& op, const Json& op_value) {
  const std::string& field = ctx.target_field;
  if (op == "gte" || op == "gt" || op == "lte" || op == "lt") {
    ctx.range_query[op] = op_value;
  } else if (op == "eq") {
    ctx.clauses.push_back(term_or_terms_clause(field, op_value));
  } else if (op == "ne") {
    ctx.clauses.push_back({{"bool", {{"must_not", term_or_terms_clause(field, op_value)}}}});
  } else if (op == "in") {
    if (ctx.key == KEYWORDS_METADATA_KEY) {
      ctx.clauses.push_back(keywords_any_clause(op_value));
    } else {
      ctx.clauses.push_back({{"terms", {{field, op_value}}}});
    }
  } else if (op == "nin") {
    ctx.clauses.push_back({{"bool", {{"must_not", {{"terms", {{field, op_value}}}}}}}});
  } else if (op == "contains" || op == "icontains") {
    for (Json& clause : contains_clauses(field, ctx.key, op_value, op == "icontains")) {
      ctx.clauses.push_back(std::move(clause));
    }
  } else {
    es_detail::logger()->warning("Unknown Elasticsearch filter operator: %s", op);
  }
}

std::vector<Json> build_field_query(const std::string& target_field, const std::string& key, const Json& value) {
  if (value.is_object()) {
    FieldOpContext ctx{.target_field = target_field, .key = key};
    for (const auto& [op, op_value] : value.items()) append_field_operator_clause(ctx, op, op_value);
    if (!ctx.range_query.empty()) ctx.clauses.push_back({{"range", {{target_field, ctx.range_query}}}});
    return std::move(ctx.clauses);
  }
  if (value.is_array()) return {terms_clause(target_field, value)};
  return {term_clause(target_field, value)};
}

Json leaf_clauses(const Json& leaves) {
  Json must = Json::array();
  for (const auto& [key, value] : leaves.items()) {
    if (key == "metadata" && value.is_object()) {
      for (const auto& [key2, value2] : value.items()) {
        for (Json& clause : build_field_query("metadata." + key2, key2, value2)) must.push_back(std::move(clause));
      }
      continue;
    }
    for (Json& clause : build_field_query("metadata." + key, key, value)) must.push_back(std::move(clause));
  }
  if (must.empty()) return nullptr;
  return {{"bool", {{"must", std::move(must)}}}};
}

Json combine_must_clauses(Json must) {
  if (must.empty()) return nullptr;
  if (must.size() == 1) return std::move(must[0]);
  return {{"bool", {{"must", std::move(must)}}}};
}

Json parse_node(const Json& node);

// The kept (non-empty) translations of a logical entry's branches.
Json branch_clauses(const Json& items) {
  if (!items.is_array()) {
    throw host::TypeError("'" + std::string(host::py_type_name(items)) + "' object is not a list of filters");
  }
  Json kept = Json::array();
  for (const Json& branch : items) {
    Json clause = parse_node(branch);
    if (!clause.is_null()) kept.push_back(std::move(clause));
  }
  return kept;
}

// The clause of a logical entry; null for a field entry or a logical one that yields nothing.
Json logical_query_for_entry(const std::string& key, const Json& value) {
  if (key == "AND") {
    Json kept = branch_clauses(value);
    if (kept.empty()) return nullptr;
    return {{"bool", {{"must", std::move(kept)}}}};
  }
  if (key == "OR" || key == "$or") {
    Json kept = branch_clauses(value);
    if (kept.empty()) return nullptr;
    return {{"bool", {{"should", std::move(kept)}, {"minimum_should_match", 1}}}};
  }
  if (key == "NOT" || key == "$not") {
    Json kept = branch_clauses(value);
    if (kept.empty()) return nullptr;
    return {{"bool", {{"must_not", std::move(kept)}}}};
  }
  return nullptr;
}

bool is_logical_key(const std::string& key) {
  return key == "AND" || key == "OR" || key == "$or" || key == "NOT" || key == "$not";
}

Json parse_node(const Json& node) {
  if (!node.is_object()) {
    throw host::AttributeError("'" + std::string(host::py_type_name(node)) + "' object has no attribute 'items'");
  }
  Json must = Json::array();
  Json leaves = Json::object();
  for (const auto& [key, value] : node.items()) {
    // A logical entry that yields nothing (no branches, or only empty ones) imposes no
    // condition; treating its branch list as a field value would filter on a field that
    // does not exist.
    if (is_logical_key(key)) {
      Json clause = logical_query_for_entry(key, value);
      if (!clause.is_null()) must.push_back(std::move(clause));
      continue;
    }
    leaves[key] = value;
  }
  Json leaf = leaf_clauses(leaves);
  if (!leaf.is_null()) must.push_back(std::move(leaf));
  return combine_must_clauses(std::move(must));
}

}  // namespace

Json ElasticsearchDB::_build_es_filter(const Json& filters) const {
  if (filters.is_null() || (filters.is_object() && filters.empty())) return nullptr;
  return parse_node(filters);
}

}  // namespace vesk_memory::clients
