/*
 * Turns statement texts into kinds and carries each kind out by hand-written C++ on an in-memory
 * graph. No Cypher is parsed: recognise compares a text with the ones built here and yields a
 * kind, and run checks the parameters that kind needs, works on the graph and returns columns and
 * rows as JSON. A text and the branch that mimics it are therefore two copies of one meaning and
 * have to change together. Comparisons go through three-valued helpers, so that null behaves as in
 * Cypher. Refusals are thrown as StatementError; run changes the graph in place and undoes nothing
 * itself when it throws.
 */
#include "support/neo4j_statements.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <utility>

namespace test_support::neo4j {

namespace {

using host::Json;

// ---- The texts ---------------------------------------------------------------------------

const char* const PLACEHOLDER = "__APP_ID_FILTER_CLAUSE__";

// A client statement stored as lines, from which assemble makes both the plain and the app-scoped
// text. The parameter names feed parameters_of, so a $name added to the lines must be added there
// too, or its absence from a request goes unnoticed.
struct Template {
  std::string kind;
  // Picks the variable in the app filter: r.app_id when true, n.app_id when false. It has to agree
  // with the variable that the lines bind.
  bool relationship_clause;
  std::vector<std::string> lines;
  std::vector<std::string> parameters;  // besides graph_namespace and app_id
};

// Built once, on the first call. The placeholder must stand as a line of its own, because assemble
// compares whole lines with it and would copy it through if it were part of a longer one.
const std::vector<Template>& templates() {
  static const std::vector<Template> all = {
      {"fetch_contribution_nodes", false,
       {"MATCH (n)", "WHERE ($source_id IN coalesce(n.kg_owner_source_ids, [])", "   OR n.kg_source_id = $source_id)",
        "  AND n.graph_namespace = $graph_namespace", PLACEHOLDER,
        "RETURN DISTINCT n.id AS id, properties(n) AS properties"},
       {"source_id"}},
      {"fetch_contribution_relationships", true,
       {"MATCH (a)-[r]->(b)", "WHERE ($source_id IN coalesce(r.kg_owner_source_ids, [])",
        "   OR r.kg_source_id = $source_id)", "  AND r.graph_namespace = $graph_namespace", PLACEHOLDER,
        "RETURN DISTINCT", "    a.id AS source_id,", "    type(r) AS type,", "    b.id AS target_id,",
        "    properties(r) AS properties"},
       {"source_id"}},
      {"detach_node_owner", false,
       {"MATCH (n {id: $node_id})", "WHERE n.graph_namespace = $graph_namespace", PLACEHOLDER,
        "SET n.kg_owner_source_ids = [owner IN coalesce(n.kg_owner_source_ids, [n.kg_source_id])",
        "        WHERE owner <> $owner_source_id],",
        "    n.kg_owner_identity_keys = [key IN coalesce(n.kg_owner_identity_keys, $derived_identity_keys)",
        "        WHERE NOT key CONTAINS $owner_identity_part AND NOT key IN $dropped_identity_keys],",
        "    n += $owner_collection_cleared",
        "WITH n, [key IN n.kg_owner_identity_keys WHERE key IN keys($identity_owners)] AS known_keys",
        "WITH n, CASE",
        "        WHEN size(n.kg_owner_source_ids) = 0 OR size(n.kg_owner_identity_keys) = 0 THEN {}",
        "        WHEN size(known_keys) > 0 THEN $identity_owners[known_keys[0]]",
        "        WHEN n.kg_source_id <> $owner_source_id",
        "            THEN {source_id: n.kg_source_id, user_id: n.kg_user_id, agent_id: n.kg_agent_id}",
        "        ELSE {}",
        "    END AS primary_owner",
        "SET n.kg_owner_identity_keys = CASE",
        "        WHEN size(n.kg_owner_source_ids) = 0 THEN [] ELSE n.kg_owner_identity_keys",
        "    END,",
        "    n.kg_source_id = primary_owner.source_id,",
        "    n.kg_user_id = primary_owner.user_id,",
        "    n.kg_agent_id = primary_owner.agent_id",
        "WITH n",
        "WHERE size(n.kg_owner_source_ids) = 0 AND NOT (n)--()", "DELETE n", "RETURN count(n) AS deleted"},
       {"node_id", "owner_source_id", "owner_identity_part", "dropped_identity_keys", "identity_owners",
        "derived_identity_keys", "owner_collection_cleared"}},
      {"detach_relationship_owner", true,
       {"MATCH (a {id: $source_id})-[r]->(b {id: $target_id})", "WHERE type(r) = $relation_type",
        "  AND r.graph_namespace = $graph_namespace", PLACEHOLDER,
        "SET r.kg_owner_source_ids = [owner IN coalesce(r.kg_owner_source_ids, [r.kg_source_id])",
        "        WHERE owner <> $owner_source_id],",
        "    r.kg_owner_identity_keys = [key IN coalesce(r.kg_owner_identity_keys, $derived_identity_keys)",
        "        WHERE NOT key CONTAINS $owner_identity_part AND NOT key IN $dropped_identity_keys],",
        "    r += $owner_collection_cleared",
        "WITH a, r, b, [key IN r.kg_owner_identity_keys WHERE key IN keys($identity_owners)] AS known_keys",
        "WITH a, r, b, CASE",
        "        WHEN size(r.kg_owner_source_ids) = 0 OR size(r.kg_owner_identity_keys) = 0 THEN {}",
        "        WHEN size(known_keys) > 0 THEN $identity_owners[known_keys[0]]",
        "        WHEN r.kg_source_id <> $owner_source_id",
        "            THEN {source_id: r.kg_source_id, user_id: r.kg_user_id, agent_id: r.kg_agent_id}",
        "        ELSE {}",
        "    END AS primary_owner",
        "SET r.kg_owner_identity_keys = CASE",
        "        WHEN size(r.kg_owner_source_ids) = 0 THEN [] ELSE r.kg_owner_identity_keys",
        "    END,",
        "    r.kg_source_id = primary_owner.source_id,",
        "    r.kg_user_id = primary_owner.user_id,",
        "    r.kg_agent_id = primary_owner.agent_id",
        "WITH a, r, b",
        "WHERE size(r.kg_owner_source_ids) = 0", "DELETE r", "WITH DISTINCT a, b", "UNWIND [a, b] AS endpoint",
        "WITH DISTINCT endpoint",
        "WHERE size(coalesce(endpoint.kg_owner_source_ids, [])) = 0 AND endpoint.kg_source_id IS NULL",
        "  AND coalesce(endpoint.graph_namespace, $graph_namespace) = $graph_namespace",
        "  AND NOT (endpoint)--()", "DELETE endpoint", "RETURN count(endpoint) AS deleted_endpoints"},
       {"source_id", "target_id", "relation_type", "owner_source_id", "owner_identity_part", "dropped_identity_keys",
        "identity_owners", "derived_identity_keys", "owner_collection_cleared"}},
  };
  return all;
}

// Every line ends in a newline and the text also begins with one. In the plain variant the
// placeholder becomes an empty line instead of vanishing, so the text holds two newlines in a row
// there; dropping the empty line would make a different text and recognise would no longer match
// it.
std::string assemble(const Template& t, bool with_app_id) {
  std::string text = "\n";
  for (const std::string& line : t.lines) {
    if (line == PLACEHOLDER) {
      text += with_app_id ? (t.relationship_clause ? "  AND r.app_id = $app_id" : "  AND n.app_id = $app_id") : "";
    } else {
      text += line;
    }
    text += "\n";
  }
  return text;
}

// The knowledge client's owned upserts: the owner lists grow in the statement that writes.
const std::string UPSERT_OWNED_NODE =
    "\nMATCH (earlier {id: $earlier_node_id})\n"
    "WHERE NOT EXISTS { MATCH (current {id: $node_id}) }\n"
    "WITH earlier, CASE\n"
    "        WHEN earlier.graph_namespace IS NULL AND earlier.kg_owner_identity_keys IS NULL\n"
    "            THEN [(earlier)-[link]-() | link]\n"
    "        ELSE [earlier]\n"
    "    END AS witnesses\n"
    "WHERE size(witnesses) > 0\n"
    "  AND all(witness IN witnesses WHERE witness.graph_namespace = $graph_namespace\n"
    "      AND (witness.app_id = $app_id OR (witness.app_id IS NULL AND $app_id IS NULL))\n"
    "      AND size(coalesce(witness.kg_owner_identity_keys, [])) > 0\n"
    "      AND all(key IN witness.kg_owner_identity_keys WHERE key ENDS WITH $owner_user_tail))\n"
    "WITH collect(earlier) AS earlier_nodes\n"
    "FOREACH (adopted IN CASE WHEN size(earlier_nodes) = 1 THEN earlier_nodes ELSE [] END |\n"
    "    SET adopted.id = $node_id)\n"
    "MERGE (n {id: $node_id})\n"
    "SET n += $properties,\n"
    "    n.kg_owner_source_ids = CASE\n"
    "        WHEN $owner_source_id IN coalesce(n.kg_owner_source_ids, []) THEN n.kg_owner_source_ids\n"
    "        ELSE coalesce(n.kg_owner_source_ids, []) + $owner_source_id\n"
    "    END,\n"
    "    n.kg_owner_identity_keys = CASE\n"
    "        WHEN $owner_identity_key IN coalesce(n.kg_owner_identity_keys, []) THEN n.kg_owner_identity_keys\n"
    "        ELSE coalesce(n.kg_owner_identity_keys, []) + $owner_identity_key\n"
    "    END\n";
// The type comes from a parameter through $($type), which is why run has to check that it is a
// non-empty string before it uses it.
const std::string UPSERT_OWNED_RELATIONSHIP =
    "\nMATCH (a {id: $source_id})\n"
    "MATCH (b {id: $target_id})\n"
    "MERGE (a)-[r:$($type)]->(b)\n"
    "SET r += $properties,\n"
    "    r.kg_owner_source_ids = CASE\n"
    "        WHEN $owner_source_id IN coalesce(r.kg_owner_source_ids, []) THEN r.kg_owner_source_ids\n"
    "        ELSE coalesce(r.kg_owner_source_ids, []) + $owner_source_id\n"
    "    END,\n"
    "    r.kg_owner_identity_keys = CASE\n"
    "        WHEN $owner_identity_key IN coalesce(r.kg_owner_identity_keys, []) THEN r.kg_owner_identity_keys\n"
    "        ELSE coalesce(r.kg_owner_identity_keys, []) + $owner_identity_key\n"
    "    END\n";

// The graph store's texts have no newline at either end, while the client's have one at both.
// Since recognise compares exactly, the difference matters.
const std::string UPSERT_NODE = "MERGE (n {id: $id}) SET n += $properties";
const std::string UPSERT_RELATIONSHIP =
    "MERGE (a {id: $source_id})\n"
    "MERGE (b {id: $target_id})\n"
    "MERGE (a)-[r:$($type)]->(b)\n"
    "SET r += $properties";

// Every seed of $seeds is traversed by the same statement; each record comes back once, with
// the indexes of the seeds that reach it. From depth 1 on, a linked node comes back as its
// "id" and "name" alone.
std::string traverse_head(const std::string& path, const char* record) {
  // A variable-length pattern binds a list of relationships, so the relationship form needs the
  // extra UNWIND to get single ones. DISTINCT over the record and seed_index leaves each pair
  // once, however many paths lead there, and so collect(seed_index) lists no index twice.
  return "UNWIND range(0, size($seeds) - 1) AS seed_index\n"
         "MATCH (seed)\n"
         "WHERE all(key IN keys($seeds[seed_index]) WHERE seed[key] = $seeds[seed_index][key])\n"
         "MATCH " + path + "\n" +
         (std::string(record) == "r" ? "UNWIND path_relationships AS r\n" : "") +
         "WITH DISTINCT " + record + ", seed_index\n";
}

// The lower bound 0 makes a seed part of its own result. Depth 2 gives the pattern
// (seed)-[*0..2]-(n).
std::string traverse_nodes(int depth) {
  const std::string head = traverse_head("(seed)-[*0.." + std::to_string(depth) + "]-(n)", "n");
  // At depth 0 no relationship is followed, so nodes come back with all their properties even when
  // they are linked. The function traversed makes the same distinction on the graph.
  if (depth == 0)
    return head + "RETURN elementId(n) AS id, properties(n) AS properties, collect(seed_index) AS seed_indexes";
  return head +
         "RETURN elementId(n) AS id,\n"
         "    CASE WHEN EXISTS { (n)--() } THEN n {.id, .name} ELSE properties(n) END AS properties,\n"
         "    collect(seed_index) AS seed_indexes";
}

// The lower bound is 1 because a path without a hop has no relationship to return. Depth 2 gives
// [path_relationships*1..2].
std::string traverse_relationships(int depth) {
  return traverse_head("(seed)-[path_relationships*1.." + std::to_string(depth) + "]-()", "r") +
         "RETURN elementId(r) AS id, type(r) AS type, properties(r) AS properties,\n"
         "    elementId(startNode(r)) AS start_node, elementId(endNode(r)) AS end_node,\n"
         "    collect(seed_index) AS seed_indexes";
}

// The depth written into a traversal text, or -1.
int depth_in(const std::string& text) {
  // Takes the number from a piece such as *0..2], which gives 2. Four digits at most keep
  // std::stoi in range; a longer number does not match and gives -1. This only proposes a depth:
  // *0..02] also gives 2, but the text rebuilt for depth 2 differs, so recognise turns it down.
  static const std::regex bound(R"(\*[01]\.\.([0-9]{1,4})\])");
  std::smatch match;
  if (!std::regex_search(text, match, bound)) return -1;
  return std::stoi(match[1].str());
}

// ---- Values as Cypher reads them ---------------------------------------------------------

using Tri = std::optional<bool>;  // true, false or null (unknown)

// A missing key and a key holding null read alike, so callers need one null test for both. The
// result is a value of its own: appended_when_absent can push to it without touching the stored
// record.
Json property(const Json& properties, const std::string& key) {
  return properties.contains(key) ? properties[key] : Json(nullptr);
}

// Equality with Cypher's unknown: null on either side gives null, and values of different kinds
// are unequal rather than an error. Integers are compared as integers, since doubles would merge
// neighbouring large values; an integer and a float meet as doubles, so 1 equals 1.0.
Tri equals(const Json& a, const Json& b) {
  if (a.is_null() || b.is_null()) return std::nullopt;
  if (a.is_number() && b.is_number()) {
    if (a.is_number_integer() && b.is_number_integer()) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<double>() == b.get<double>();
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    Tri result = true;
    for (std::size_t i = 0; i < a.size(); ++i) {
      Tri item = equals(a[i], b[i]);
      // An empty optional equals neither true nor false, so this test passes only for a known
      // false, while !item below asks whether the result is unknown. One known difference settles
      // the list: [null, 1] against [5, 2] is false, whereas [1, null] against [1, 2] is unknown.
      if (item == false) return false;
      if (!item) result = std::nullopt;
    }
    return result;
  }
  if (a.type() != b.type()) return false;
  return a == b;
}

// Three-valued AND. The test for false comes first because false wins over unknown: false with
// null is false, true with null is null.
Tri both(Tri a, Tri b) {
  if (a == false || b == false) return false;
  if (!a || !b) return std::nullopt;
  return true;
}

// Three-valued OR, where true wins over unknown: a record whose owner list names the source is
// matched even when its kg_source_id is missing.
Tri either(Tri a, Tri b) {
  if (a == true || b == true) return true;
  if (!a || !b) return std::nullopt;
  return false;
}

// Three-valued IN. A match gives true at once; without one, a null met on the way makes the answer
// unknown. So 1 in [1, null] is true, 3 in [1, null] is null, and null in [] is false because
// nothing was compared. A null list is refused like any other non-list, so callers that mimic
// coalesce swap in an empty list beforehand.
Tri in_list(const Json& value, const Json& list) {
  if (!list.is_array()) throw StatementError{"Neo.ClientError.Statement.TypeError", "Type mismatch: expected a List"};
  Tri result = false;
  for (const Json& item : list) {
    Tri match = equals(value, item);
    if (match == true) return true;
    if (!match) result = std::nullopt;
  }
  return result;
}

// Names the kind of a single storable value; an empty result means that the value cannot be stored
// by itself or inside a list.
std::string kind_of_property(const Json& value) {
  if (value.is_string()) return "String";
  if (value.is_boolean()) return "Boolean";
  if (value.is_number_integer()) return "Long";
  if (value.is_number_float()) return "Double";
  return "";
}

// Null passes because setting it means removal, and an empty list passes because it has no items
// to object to. Integers and floats count as different kinds, so [1, 2.5] is refused as mixed,
// while a null, a map or a list inside a list is refused as not primitive.
void check_property(const Json& value) {
  if (value.is_null() || !kind_of_property(value).empty()) return;
  if (value.is_array()) {
    std::string first;
    for (const Json& item : value) {
      const std::string kind = kind_of_property(item);
      if (kind.empty())
        throw StatementError{"Neo.ClientError.Statement.TypeError",
                             "Property values can only be of primitive types or arrays thereof"};
      if (first.empty()) first = kind;
      if (kind != first)
        throw StatementError{"Neo.ClientError.Statement.TypeError",
                             "Collections containing mixed types can not be stored in properties."};
    }
    return;
  }
  throw StatementError{"Neo.ClientError.Statement.TypeError",
                       "Property values can only be of primitive types or arrays thereof"};
}

// SET x.key = value: null removes.
void set_property(Json& properties, const std::string& key, const Json& value) {
  // The check comes before any change, so a refused value leaves the property as it was.
  check_property(value);
  if (value.is_null()) {
    properties.erase(key);
  } else {
    properties[key] = value;
  }
}

// SET x += map
void merge_properties(Json& properties, const Json& map) {
  // A null map changes nothing, and keys that the map does not name keep their values.
  if (map.is_null()) return;
  if (!map.is_object())
    throw StatementError{"Neo.ClientError.Statement.TypeError", "Expected a map for SET +="};
  // A first pass over the whole map, so that one refused value keeps the others from being
  // written: with {"a": 1, "b": {}} the error is thrown before "a" is set.
  for (const auto& [key, value] : map.items()) check_property(value);
  for (const auto& [key, value] : map.items()) set_property(properties, key, value);
}

// CASE WHEN $owner IN coalesce(x.list, []) THEN x.list ELSE coalesce(x.list, []) + $owner END
Json appended_when_absent(const Json& properties, const std::string& list, const Json& owner) {
  // Gives the complete new list, which the caller then stores. With ["s1"] stored, the owner "s2"
  // gives ["s1", "s2"], and a second call with "s2" gives that list unchanged, so repeated upserts
  // do not make it grow. A stored value that is not a list is refused by in_list.
  Json stored = property(properties, list);
  if (stored.is_null()) stored = Json::array();
  // Only a known match counts as present; an unknown one goes on to the append, as a CASE whose
  // condition is null takes its ELSE.
  if (in_list(owner, stored) == true) return stored;
  if (owner.is_null()) return nullptr;  // list + null is null
  // Adding a list to a list joins them in Cypher: ["c"] and ["a", "b"] give ["c", "a", "b"], not a
  // nested list, which could not be stored.
  if (owner.is_array()) {
    for (const Json& item : owner) stored.push_back(item);
  } else {
    stored.push_back(owner);
  }
  return stored;
}

// SET x += $properties, x.kg_owner_source_ids = ..., x.kg_owner_identity_keys = ..., in order.
void set_owned(Json& properties, const Json& p) {
  // This has to come first: an owner list inside $properties replaces the stored one, and the
  // owner is then appended to the replacement. The other way round, the merge could wipe out the
  // owner just added.
  merge_properties(properties, p["properties"]);
  set_property(properties, "kg_owner_source_ids",
               appended_when_absent(properties, "kg_owner_source_ids", p["owner_source_id"]));
  set_property(properties, "kg_owner_identity_keys",
               appended_when_absent(properties, "kg_owner_identity_keys", p["owner_identity_key"]));
}

// The detach statements' two SETs on one record; true when no owner source id is left.
//   SET x.kg_owner_source_ids = [owner IN coalesce(x.kg_owner_source_ids, [x.kg_source_id])
//           WHERE owner <> $owner_source_id],
//       x.kg_owner_identity_keys = [key IN coalesce(x.kg_owner_identity_keys, $derived_identity_keys)
//           WHERE NOT key CONTAINS $owner_identity_part AND NOT key IN $dropped_identity_keys],
//       x += $owner_collection_cleared
//   then the primary owner: the owner of the first key still listed that $identity_owners
//   maps, else the stored one unless it is the one removed, else none (and none when either
//   list is empty); the key list emptied with the source list.
bool detach_owner(Json& properties, const Json& p) {
  // Example: sources ["s1", "s2"] and keys ["k1", "k2"], with "s1" to remove, "k1" as the identity
  // part, nothing dropped, and "k2" mapped to {source_id: "s2", user_id: "u2"}. The lists become
  // ["s2"] and ["k2"], kg_source_id becomes "s2", kg_user_id "u2", kg_agent_id is removed, and the
  // result is false because a source remains.
  Json sources = property(properties, "kg_owner_source_ids");
  // A record without an owner list counts as owned by its kg_source_id alone. If that is missing
  // too, the list is [null]; the filter below drops the null, and the record ends up without
  // owners.
  if (sources.is_null()) sources = Json::array({property(properties, "kg_source_id")});
  if (!sources.is_array()) throw StatementError{"Neo.ClientError.Statement.TypeError", "Type mismatch: expected a List"};
  Json kept_sources = Json::array();
  // An owner stays only when it is known to differ. An unknown comparison drops it, as a WHERE
  // inside a list comprehension does, so a null $owner_source_id empties the list.
  for (const Json& owner : sources)
    if (equals(owner, p["owner_source_id"]) == false) kept_sources.push_back(owner);
  Json keys = property(properties, "kg_owner_identity_keys");
  // Records that carry no identity keys are filtered on the keys the request derived for them, and
  // what is left of those gets stored.
  if (keys.is_null()) keys = p["derived_identity_keys"];
  if (!keys.is_array()) throw StatementError{"Neo.ClientError.Statement.TypeError", "Type mismatch: expected a List"};
  const Json& part = p["owner_identity_part"];
  Json kept_keys = Json::array();
  for (const Json& key : keys) {
    // CONTAINS of anything but two strings is null, and so is NOT null.
    if (!key.is_string() || !part.is_string()) continue;
    // The part may stand anywhere in the key, as with CONTAINS.
    if (key.get<std::string>().find(part.get<std::string>()) != std::string::npos) continue;
    // The test is against false and not for true, because an unknown result has to drop the key as
    // well: NOT null is null, which a WHERE does not accept.
    if (in_list(key, p["dropped_identity_keys"]) != false) continue;
    kept_keys.push_back(key);
  }
  set_property(properties, "kg_owner_source_ids", kept_sources);
  set_property(properties, "kg_owner_identity_keys", kept_keys);
  // x += $owner_collection_cleared: a key mapped to null removes that property.
  merge_properties(properties, p["owner_collection_cleared"]);

  const Json& owners = p["identity_owners"];
  if (!owners.is_object()) throw StatementError{"Neo.ClientError.Statement.TypeError", "Expected a Map for keys()"};
  Json primary = Json::object();
  // With either list empty, primary stays an empty map, and the three writes at the end then
  // remove kg_source_id, kg_user_id and kg_agent_id.
  if (!kept_sources.empty() && !kept_keys.empty()) {
    // The search follows list order, so the earliest remaining key with an entry decides. Reading
    // each key as a string is sound here because the filter above let only strings through.
    const auto known = std::find_if(kept_keys.begin(), kept_keys.end(),
                                    [&](const Json& key) { return owners.contains(key.get<std::string>()); });
    if (known != kept_keys.end()) {
      primary = owners[known->get<std::string>()];
    } else if (equals(property(properties, "kg_source_id"), p["owner_source_id"]) == false) {
      primary = {{"source_id", property(properties, "kg_source_id")},
                 {"user_id", property(properties, "kg_user_id")},
                 {"agent_id", property(properties, "kg_agent_id")}};
    }
  }
  if (!primary.is_object()) throw StatementError{"Neo.ClientError.Statement.TypeError", "Expected a Map"};
  // The keys are written a second time because they depend on the sources: once no source is left,
  // keys that survived the filter are cleared too.
  set_property(properties, "kg_owner_identity_keys", kept_sources.empty() ? Json::array() : kept_keys);
  // A field that the chosen owner lacks reads as null, so the old value is removed instead of
  // staying behind from the previous owner.
  set_property(properties, "kg_source_id", property(primary, "source_id"));
  set_property(properties, "kg_user_id", property(primary, "user_id"));
  set_property(properties, "kg_agent_id", property(primary, "agent_id"));
  // Says only that no source is left. Whether the record is then deleted is for the caller to
  // decide, since a node must also be without relationships.
  return kept_sources.empty();
}

// ---- Result rows -------------------------------------------------------------------------

struct Result {
  // A kind that returns nothing, such as the upserts, leaves both members empty and so answers
  // with empty columns and data.
  std::vector<std::string> columns;
  std::vector<Json> rows;  // each a list of values, in column order

  // With distinct, a row equal in every column to an earlier one is dropped, as RETURN DISTINCT
  // does. The fetch rows hold no element id, so two nodes with the same id and the same properties
  // give one row.
  void add(Json row, bool distinct) {
    if (distinct && std::find(rows.begin(), rows.end(), row) != rows.end()) return;
    rows.push_back(std::move(row));
  }

  // Wraps each row in the shape of Neo4j's HTTP transaction answer, where every entry has its
  // values under "row" and a "meta" list beside them. The meta list is left empty.
  Json to_json() const {
    Json data = Json::array();
    for (const Json& row : rows) data.push_back({{"row", row}, {"meta", Json::array()}});
    return {{"columns", columns}, {"data", std::move(data)}};
  }
};

// ---- The graph ---------------------------------------------------------------------------

Neo4jNode* node_by_element(Neo4jGraph& graph, const std::string& element_id) {
  // The pointer leads into graph.nodes and goes stale once a node is added or erased, so callers
  // keep element ids and look the node up again for each use.
  for (Neo4jNode& node : graph.nodes)
    if (node.element_id == element_id) return &node;
  return nullptr;
}

// Ids need not be unique, so there may be several matches; a null id matches nothing. Element ids
// are returned rather than pointers because they stay valid while the graph grows.
std::vector<std::string> nodes_with_id(const Neo4jGraph& graph, const Json& id) {
  std::vector<std::string> found;
  for (const Neo4jNode& node : graph.nodes)
    if (equals(property(node.properties, "id"), id) == true) found.push_back(node.element_id);
  return found;
}

// Null stands both for an unknown element and for a node without an id; either way a comparison
// with it is unknown and selects nothing.
Json node_id(Neo4jGraph& graph, const std::string& element_id) {
  Neo4jNode* node = node_by_element(graph, element_id);
  return node ? property(node->properties, "id") : Json(nullptr);
}

// size(coalesce(x.kg_owner_source_ids, [])) = 0 AND x.kg_source_id IS NULL
bool ownerless(const Json& properties) {
  // A kg_owner_source_ids value that is not a list counts as an owner, so such a node is kept.
  const Json owners = property(properties, "kg_owner_source_ids");
  return (owners.is_null() || (owners.is_array() && owners.empty())) && property(properties, "kg_source_id").is_null();
}

// Direction does not matter, and a relationship from a node to itself counts. The answer is about
// the graph as it stands now, so after a detach it has to be asked once the doomed relationships
// are gone.
bool has_relationship(const Neo4jGraph& graph, const std::string& element_id) {
  return std::any_of(graph.relationships.begin(), graph.relationships.end(),
                     [&](const Neo4jRelationship& r) { return r.start == element_id || r.end == element_id; });
}

// A traversed node's properties column: a map projection of "id" and "name" for a linked
// node once relationships are followed, all its properties otherwise.
Json traversed(const Neo4jGraph& graph, const Neo4jNode& node, int depth) {
  // Both keys are present in the short form even when the node lacks them, with null as the value,
  // as a Cypher map projection gives them.
  if (depth == 0 || !has_relationship(graph, node.element_id)) return node.properties;
  return {{"id", property(node.properties, "id")}, {"name", property(node.properties, "name")}};
}

// The scope test shared by the client's texts: namespace, and app id in the app-scoped variant.
Tri in_scope(const Json& properties, const Json& parameters, bool with_app_id) {
  // Callers accept only a known true, so a record without a namespace is out of scope. The app
  // test is a plain comparison as well: a null app id matches no record, not even one that has no
  // app id.
  Tri scope = equals(property(properties, "graph_namespace"), parameters["graph_namespace"]);
  if (with_app_id) scope = both(scope, equals(property(properties, "app_id"), parameters["app_id"]));
  return scope;
}

// Nodes within `depth` hops of `seed`, with their hop counts (either direction).
std::map<std::string, int> reach(const Neo4jGraph& graph, const std::string& seed, int depth) {
  // Breadth-first, so the first count noted for a node is its shortest distance. For a->b->c,
  // depth 1 from a gives a at 0 and b at 1, and depth 2 from c gives c at 0, b at 1 and a at 2.
  // Cypher does not use a relationship twice within a path, but a shortest path never would, so
  // both reach the same nodes.
  std::map<std::string, int> hops{{seed, 0}};
  std::vector<std::string> frontier{seed};
  for (int step = 1; step <= depth && !frontier.empty(); ++step) {
    std::vector<std::string> next;
    for (const std::string& at : frontier) {
      for (const Neo4jRelationship& r : graph.relationships) {
        // Offers the opposite end for whichever side the current node is on, and a null pointer
        // for the other. A node already counted is not queued again, which ends the walk in
        // cycles.
        for (const std::string* other : {r.start == at ? &r.end : nullptr, r.end == at ? &r.start : nullptr}) {
          if (other && !hops.contains(*other)) {
            hops[*other] = step;
            next.push_back(*other);
          }
        }
      }
    }
    frontier = std::move(next);
  }
  return hops;
}

// Finds the nodes on which every wanted property is known to be equal. An empty map puts no
// condition and so selects all nodes, while a wanted null compares as unknown and selects none.
std::vector<std::string> seeds(const Neo4jGraph& graph, const Json& wanted) {
  if (!wanted.is_object()) throw StatementError{"Neo.ClientError.Statement.TypeError", "Expected a map"};
  std::vector<std::string> found;
  for (const Neo4jNode& node : graph.nodes) {
    Tri all = true;
    for (const auto& [key, value] : wanted.items()) all = both(all, equals(property(node.properties, key), value));
    if (all == true) found.push_back(node.element_id);
  }
  return found;
}

// Tests for presence only, so a parameter given as null passes. All missing names go into one
// message, for example "Expected parameter(s): source_id, app_id".
void require(const Json& parameters, const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  for (const std::string& name : names)
    if (!parameters.contains(name)) missing.push_back(name);
  if (missing.empty()) return;
  std::string message = "Expected parameter(s): ";
  for (std::size_t i = 0; i < missing.size(); ++i) message += (i ? ", " : "") + missing[i];
  throw StatementError{"Neo.ClientError.Statement.ParameterMissing", message};
}

// Splits "fetch_contribution_nodes_with_app_id" into "fetch_contribution_nodes" and true. The flag
// is set on both outcomes, so its value before the call does not matter.
std::string base_kind(const std::string& kind, bool& with_app_id) {
  static const std::string suffix = "_with_app_id";
  with_app_id = kind.ends_with(suffix);
  return with_app_id ? kind.substr(0, kind.size() - suffix.size()) : kind;
}

// MERGE (x {id: value}): every node with that id, or a new one holding only the id.
std::vector<std::string> merge_node(GraphState& state, const Json& id) {
  // Null is refused up front because it equals nothing: the search would find no node and a new
  // one would be added on each call.
  if (id.is_null())
    throw StatementError{"Neo.ClientError.Statement.SemanticError",
                         "Cannot merge the following node because of null property value for 'id'"};
  // Checked before the search, so an id that cannot be stored adds no node.
  check_property(id);
  std::vector<std::string> found = nodes_with_id(state.graph, id);
  if (found.empty()) {
    Neo4jNode node{.element_id = state.new_element_id("4"), .properties = {{"id", id}}};
    found.push_back(node.element_id);
    state.graph.nodes.push_back(std::move(node));
  }
  return found;
}

// The owned node upsert's head: the one node under $earlier_node_id that is this owner's
// takes the id $node_id, unless a node has it. Its witnesses are the node itself, or, for a
// node without namespace and owner keys, its relationships: each must be in the namespace
// and app and list owner keys, all ending with $owner_user_tail.
//   MATCH (earlier {id: $earlier_node_id}) WHERE ... WITH earlier, ... AS witnesses WHERE ...
//   WITH collect(earlier) AS earlier_nodes
//   FOREACH (adopted IN CASE WHEN size(earlier_nodes) = 1 THEN earlier_nodes ELSE [] END | SET adopted.id = $node_id)
void adopt_earlier_node(Neo4jGraph& graph, const Json& p) {
  // Corresponds to NOT EXISTS in the text: once a node has the new id, nothing is renamed.
  if (!nodes_with_id(graph, p["node_id"]).empty()) return;
  auto owned_here = [&](const Json& props) {
    Tri match = equals(property(props, "graph_namespace"), p["graph_namespace"]);
    const Json app_id = property(props, "app_id");
    // Two missing app ids compare as unknown, so the second operand turns that case into true.
    // With only one of them missing, neither operand is true and the record does not qualify.
    match = both(match, either(equals(app_id, p["app_id"]), app_id.is_null() && p["app_id"].is_null()));
    Json keys = property(props, "kg_owner_identity_keys");
    if (keys.is_null()) keys = Json::array();
    if (!keys.is_array()) throw StatementError{"Neo.ClientError.Statement.TypeError", "Type mismatch: expected a List"};
    // A record without identity keys has nobody to vouch for it; without this test the loop below
    // would have nothing to check and let it pass.
    match = both(match, !keys.empty());
    const Json& tail = p["owner_user_tail"];
    for (const Json& key : keys) {
      // ENDS WITH of anything but two strings is null.
      match = both(match, key.is_string() && tail.is_string() ? Tri(key.get<std::string>().ends_with(tail.get<std::string>()))
                                                               : std::nullopt);
    }
    return match;
  };
  // Pointers are sound here because no node is added or erased before the last use.
  std::vector<Neo4jNode*> earlier;
  for (Neo4jNode& node : graph.nodes) {
    if (equals(property(node.properties, "id"), p["earlier_node_id"]) != true) continue;
    std::vector<const Json*> witnesses;
    // Such a node says nothing about its owner, so its relationships speak for it, in either
    // direction. Every one of them has to qualify; a single relationship of another owner blocks
    // the renaming.
    if (property(node.properties, "graph_namespace").is_null() &&
        property(node.properties, "kg_owner_identity_keys").is_null()) {
      for (const Neo4jRelationship& r : graph.relationships) {
        if (r.start == node.element_id) witnesses.push_back(&r.properties);
        if (r.end == node.element_id) witnesses.push_back(&r.properties);
      }
    } else {
      witnesses.push_back(&node.properties);
    }
    // Starts out false for a node with no witnesses, so an isolated node without namespace and
    // keys is never adopted.
    Tri all = !witnesses.empty();
    for (const Json* witness : witnesses) all = both(all, owned_here(*witness));
    if (all == true) earlier.push_back(&node);
  }
  // With two or more candidates it is unclear which to rename, so none is, and the MERGE that
  // follows adds a new node under $node_id.
  if (earlier.size() == 1) set_property(earlier.front()->properties, "id", p["node_id"]);
}

// Relationships from a node with id `source` to one with id `target`, of type `type`, for
// which `keep` holds.
template <class Keep>
std::vector<Neo4jRelationship*> matching_relationships(Neo4jGraph& graph, const Json& source, const Json& type,
                                                       const Json& target, Keep keep) {
  // The pointers lead into graph.relationships, so callers may change properties through them but
  // have to finish before adding or erasing a relationship. A match needs every condition known to
  // be true.
  std::vector<Neo4jRelationship*> found;
  for (Neo4jRelationship& r : graph.relationships) {
    Tri match = both(equals(node_id(graph, r.start), source), equals(node_id(graph, r.end), target));
    match = both(match, equals(Json(r.type), type));
    match = both(match, keep(r));
    if (match == true) found.push_back(&r);
  }
  return found;
}

// Handles the kinds that come from templates; run deals with the upserts and traversals itself.
// Both variants share one branch, and the flag from base_kind only adds the app test to the scope.
Result run_client(GraphState& state, const std::string& kind, const Json& p) {
  Neo4jGraph& graph = state.graph;
  bool app = false;
  const std::string base = base_kind(kind, app);
  Result result;

  if (base == "fetch_contribution_nodes") {
    result.columns = {"id", "properties"};
    for (const Neo4jNode& node : graph.nodes) {
      Json owners = property(node.properties, "kg_owner_source_ids");
      if (owners.is_null()) owners = Json::array();
      // Either sign of ownership is enough: the source in the owner list, or in the single
      // kg_source_id field, which also covers records that have no list.
      Tri owned = either(in_list(p["source_id"], owners), equals(property(node.properties, "kg_source_id"), p["source_id"]));
      if (both(owned, in_scope(node.properties, p, app)) == true)
        result.add(Json::array({property(node.properties, "id"), node.properties}), true);
    }
  } else if (base == "fetch_contribution_relationships") {
    result.columns = {"source_id", "type", "target_id", "properties"};
    for (const Neo4jRelationship& r : graph.relationships) {
      Json owners = property(r.properties, "kg_owner_source_ids");
      if (owners.is_null()) owners = Json::array();
      Tri owned = either(in_list(p["source_id"], owners), equals(property(r.properties, "kg_source_id"), p["source_id"]));
      if (both(owned, in_scope(r.properties, p, app)) == true)
        result.add(Json::array({node_id(graph, r.start), r.type, node_id(graph, r.end), r.properties}), true);
    }
  } else if (base == "detach_node_owner" || base == "detach_relationship_owner") {
    const bool node_kind = base == "detach_node_owner";
    result.columns = {node_kind ? "deleted" : "deleted_endpoints"};
    // Element ids to delete, gathered first and erased after the loop, because erasing would
    // disturb the vector being walked.
    std::set<std::string> doomed;
    auto detach = [&](const std::string& element_id, Json& properties) {
      // The call to detach_owner has to stay on the left, since it edits the record whether or not
      // it is deleted. A node that lost its last owner but still has a relationship stays, with
      // empty lists.
      if (detach_owner(properties, p) && (!node_kind || !has_relationship(graph, element_id))) doomed.insert(element_id);
    };
    if (node_kind) {
      for (Neo4jNode& node : graph.nodes)
        if (both(equals(property(node.properties, "id"), p["node_id"]), in_scope(node.properties, p, app)) == true)
          detach(node.element_id, node.properties);
      std::erase_if(graph.nodes, [&](const Neo4jNode& n) { return doomed.contains(n.element_id); });
    } else {
      for (Neo4jRelationship* r : matching_relationships(graph, p["source_id"], p["relation_type"], p["target_id"],
                                                         [&](const Neo4jRelationship& r) { return in_scope(r.properties, p, app); }))
        detach(r->element_id, r->properties);
      // The ends are read while the doomed relationships still exist, since they are the only
      // record of them. The set keeps an end shared by several relationships from being counted
      // twice.
      std::set<std::string> endpoints;
      for (const Neo4jRelationship& r : graph.relationships) {
        if (!doomed.contains(r.element_id)) continue;
        endpoints.insert(r.start);
        endpoints.insert(r.end);
      }
      std::erase_if(graph.relationships, [&](const Neo4jRelationship& r) { return doomed.contains(r.element_id); });
      // The statement reads the graph its own DELETE left: an endpoint with no owner and no
      // link left goes too.
      std::set<std::string> orphans;
      for (const std::string& element_id : endpoints) {
        const Neo4jNode* node = node_by_element(graph, element_id);
        if (node == nullptr) continue;
        // A node without a namespace takes the request's, as the coalesce in the text does; only a
        // node of another namespace is left alone.
        const Json node_namespace = property(node->properties, "graph_namespace");
        const bool in_namespace = node_namespace.is_null() || equals(node_namespace, p["graph_namespace"]) == true;
        if (in_namespace && ownerless(node->properties) && !has_relationship(graph, element_id))
          orphans.insert(element_id);
      }
      std::erase_if(graph.nodes, [&](const Neo4jNode& n) { return orphans.contains(n.element_id); });
      // The reply counts deleted endpoints, not relationships, so the set is replaced before its
      // size is taken. Removing the only link between two ownerless nodes answers 2.
      doomed = std::move(orphans);
    }
    // One row is returned even when nothing matched, because count over no rows is 0.
    result.add(Json::array({static_cast<std::int64_t>(doomed.size())}), false);
  }
  return result;
}

// The names each kind must be given, built once. An unlisted kind makes at() throw
// std::out_of_range, so run refuses "unknown" before it asks, and a new kind needs an entry here.
const std::vector<std::string>& parameters_of(const std::string& kind) {
  static const std::map<std::string, std::vector<std::string>> table = [] {
    std::map<std::string, std::vector<std::string>> t;
    for (const Template& tpl : templates()) {
      std::vector<std::string> names = tpl.parameters;
      // The list grows between the two entries: the plain variant gets graph_namespace added, and
      // the scoped one has app_id on top of that.
      names.push_back("graph_namespace");
      t[tpl.kind] = names;
      names.push_back("app_id");
      t[tpl.kind + "_with_app_id"] = names;
    }
    t["upsert_owned_node"] = {"node_id",     "properties",      "owner_source_id", "owner_identity_key",
                              "earlier_node_id", "graph_namespace", "app_id",         "owner_user_tail"};
    t["upsert_owned_relationship"] = {"source_id", "target_id", "type", "properties", "owner_source_id",
                                      "owner_identity_key"};
    t["upsert_node"] = {"id", "properties"};
    t["upsert_relationship"] = {"source_id", "target_id", "type", "properties"};
    // The depth is no parameter, as it is written into the text, so the seeds are all a traversal
    // needs.
    t["traverse_nodes"] = {"seeds"};
    t["traverse_relationships"] = {"seeds"};
    return t;
  }();
  return table.at(kind);
}

}  // namespace

// The scoped kind directly follows its plain one. recognise walks this list, so a client text
// whose kind is missing here would be taken for unknown.
std::vector<std::string> client_kinds() {
  std::vector<std::string> kinds;
  for (const Template& t : templates()) {
    kinds.push_back(t.kind);
    kinds.push_back(t.kind + "_with_app_id");
  }
  kinds.push_back("upsert_owned_node");
  kinds.push_back("upsert_owned_relationship");
  return kinds;
}

// A kind not in the set counts as a write, "unknown" included, so a new read kind is treated as
// one only after it is listed here.
bool reads_only(const std::string& kind) {
  static const std::set<std::string> reads = {"traverse_nodes",
                                              "traverse_relationships",
                                              "fetch_contribution_nodes",
                                              "fetch_contribution_nodes_with_app_id",
                                              "fetch_contribution_relationships",
                                              "fetch_contribution_relationships_with_app_id"};
  return reads.contains(kind);
}

// The depth matters for the two traversal kinds and is ignored for the rest. A kind that no branch
// or template knows gives an empty text.
std::string text_of(const std::string& kind, int depth) {
  if (kind == "upsert_owned_node") return UPSERT_OWNED_NODE;
  if (kind == "upsert_owned_relationship") return UPSERT_OWNED_RELATIONSHIP;
  if (kind == "upsert_node") return UPSERT_NODE;
  if (kind == "upsert_relationship") return UPSERT_RELATIONSHIP;
  if (kind == "traverse_nodes") return traverse_nodes(depth);
  if (kind == "traverse_relationships") return traverse_relationships(depth);
  bool app = false;
  const std::string base = base_kind(kind, app);
  for (const Template& t : templates())
    if (t.kind == base) return assemble(t, app);
  return "";
}

std::string recognise(const std::string& text) {
  if (text == UPSERT_NODE) return "upsert_node";
  if (text == UPSERT_RELATIONSHIP) return "upsert_relationship";
  // A traversal text can have any depth, so the depth is read from it, the text is rebuilt for
  // that depth, and the two are compared in full. Any other difference still makes the text
  // unknown.
  const int depth = depth_in(text);
  if (depth >= 0 && text == traverse_nodes(depth)) return "traverse_nodes";
  // The relationship pattern starts at one hop, so a text with the upper bound 0 is not accepted,
  // although the node traversal allows it.
  if (depth >= 1 && text == traverse_relationships(depth)) return "traverse_relationships";
  for (const std::string& kind : client_kinds())
    if (text == text_of(kind, 0)) return kind;
  return "unknown";
}

// Expects the kind that recognise gave for this same text. The text itself is needed only for the
// depth of a traversal; everything else follows from the kind and the parameters.
Json run(GraphState& state, const std::string& kind, const std::string& text, const Json& given) {
  if (kind == "unknown") {
    throw StatementError{"Neo.ClientError.Statement.SyntaxError",
                         "Invalid input: the stand-in knows no statement with this text"};
  }
  // Parameters that are not a map count as none at all, which require then reports by name.
  const Json parameters = given.is_object() ? given : Json::object();
  require(parameters, parameters_of(kind));
  Neo4jGraph& graph = state.graph;
  Result result;

  if (kind == "upsert_node") {
    for (const std::string& element_id : merge_node(state, parameters["id"]))
      merge_properties(node_by_element(graph, element_id)->properties, parameters["properties"]);
  } else if (kind == "upsert_relationship") {
    // Tested before the ends are merged, so that a refused type adds no nodes.
    const Json& type = parameters["type"];
    if (!type.is_string() || type.get<std::string>().empty())
      throw StatementError{"Neo.ClientError.Statement.TypeError", "A relationship type must be a non-empty String"};
    // The two merges run one after the other, so with equal source and target ids the second finds
    // the node the first has just added, and the relationship joins that node to itself.
    const auto starts = merge_node(state, parameters["source_id"]);
    const auto ends = merge_node(state, parameters["target_id"]);
    for (const std::string& start : starts) {
      // Each start is paired with each end, as rows multiply in Cypher: two nodes with the source
      // id and one with the target id give two relationships.
      for (const std::string& end : ends) {
        // Pointers hold here because a relationship is added only when this list is empty, and the
        // pointer to it is taken after the push. Only the given direction counts, and all parallel
        // relationships of the type get the properties.
        std::vector<Neo4jRelationship*> found;
        for (Neo4jRelationship& r : graph.relationships)
          if (r.start == start && r.end == end && r.type == type.get<std::string>()) found.push_back(&r);
        if (found.empty()) {
          graph.relationships.push_back({.element_id = state.new_element_id("5"), .type = type.get<std::string>(),
                                         .start = start, .end = end});
          found.push_back(&graph.relationships.back());
        }
        for (Neo4jRelationship* r : found) merge_properties(r->properties, parameters["properties"]);
      }
    }
  } else if (kind == "upsert_owned_node") {
    // Has to run before the merge. Once merge_node had added a node with $node_id, the adoption
    // would find the id taken and do nothing, and the earlier node would stay beside the new one.
    adopt_earlier_node(graph, parameters);
    for (const std::string& element_id : merge_node(state, parameters["node_id"]))
      set_owned(node_by_element(graph, element_id)->properties, parameters);
  } else if (kind == "upsert_owned_relationship") {
    const Json& type = parameters["type"];
    if (!type.is_string() || type.get<std::string>().empty())
      throw StatementError{"Neo.ClientError.Statement.TypeError", "A relationship type must be a non-empty String"};
    // MATCH, not MERGE: a missing endpoint leaves no row, so nothing is written.
    for (const std::string& start : nodes_with_id(graph, parameters["source_id"])) {
      for (const std::string& end : nodes_with_id(graph, parameters["target_id"])) {
        std::vector<std::string> found;
        for (const Neo4jRelationship& r : graph.relationships)
          if (r.start == start && r.end == end && r.type == type.get<std::string>()) found.push_back(r.element_id);
        if (found.empty()) {
          graph.relationships.push_back({.element_id = state.new_element_id("5"), .type = type.get<std::string>(),
                                         .start = start, .end = end});
          found.push_back(graph.relationships.back().element_id);
        }
        for (Neo4jRelationship& r : graph.relationships)
          if (std::find(found.begin(), found.end(), r.element_id) != found.end()) set_owned(r.properties, parameters);
      }
    }
  } else if (kind == "traverse_nodes" || kind == "traverse_relationships") {
    const int depth = depth_in(text);
    const bool nodes = kind == "traverse_nodes";
    result.columns = nodes ? std::vector<std::string>{"id", "properties", "seed_indexes"}
                           : std::vector<std::string>{"id", "type", "properties", "start_node", "end_node", "seed_indexes"};
    const Json& wanted = parameters["seeds"];
    if (!wanted.is_array()) throw StatementError{"Neo.ClientError.Statement.TypeError", "Expected a List"};
    // What each seed reaches, then every record once, in graph order, with its seeds.
    std::vector<std::map<std::string, int>> reached;
    // Entry i of reached belongs to seed i, so seeds that match no node still get an empty entry
    // to keep the indexes aligned.
    for (const Json& properties : wanted) {
      std::map<std::string, int> hops;
      // One seed map may match several nodes. Their results are merged with the smallest hop count
      // kept, since the relationship test below depends on the nearest start.
      for (const std::string& seed : seeds(graph, properties))
        for (const auto& [element_id, count] : reach(graph, seed, depth))
          if (!hops.contains(element_id) || hops[element_id] > count) hops[element_id] = count;
      reached.push_back(std::move(hops));
    }
    // Collects the zero-based positions, in ascending order, of the seeds whose hop map passes the
    // test. An empty list means that no seed reaches the record, and it gets no row.
    const auto seeds_reaching = [&](auto test) {
      Json indexes = Json::array();
      for (std::size_t index = 0; index < reached.size(); ++index)
        if (test(reached[index])) indexes.push_back(index);
      return indexes;
    };
    if (nodes) {
      for (const Neo4jNode& node : graph.nodes) {
        Json indexes = seeds_reaching([&](const auto& hops) { return hops.contains(node.element_id); });
        if (!indexes.empty())
          result.add(Json::array({node.element_id, traversed(graph, node, depth), std::move(indexes)}), false);
      }
    } else {
      // A relationship lies on a path of at most `depth` hops when one end is nearer.
      for (const Neo4jRelationship& r : graph.relationships) {
        // For a->b->c from a at depth 1, a is at 0 and b at 1. The first relationship counts
        // because 0 <= 0; the second does not, since b is at 1 and c was not reached. Going to the
        // nearer end by a shortest path does not use the relationship itself, so it is free to be
        // the next hop.
        Json indexes = seeds_reaching([&](const auto& hops) {
          auto near = [&](const std::string& end) {
            auto at = hops.find(end);
            return at != hops.end() && at->second <= depth - 1;
          };
          return near(r.start) || near(r.end);
        });
        if (!indexes.empty())
          result.add(Json::array({r.element_id, r.type, r.properties, r.start, r.end, std::move(indexes)}), false);
      }
    }
  } else {
    result = run_client(state, kind, parameters);
  }
  return result.to_json();
}

}  // namespace test_support::neo4j
