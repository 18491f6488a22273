/*
 * Holds both ends of the exchange with the model: the prompt and schema that describe the answer,
 * and the reader that turns an answer into a GraphDocument. The reader takes the invoker's parsed
 * JSON or parses the text itself, checks the outer shape, then collects the listed nodes, resolves
 * relationship endpoints against them and filters last. A wrong outer shape raises, while a bad
 * entry inside the lists is skipped or filled with defaults. Texts and properties are moved out of
 * the parsed answer, so the reading order matters.
 */
#include "vesk_misc/graph_transformer/graph_answer.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "host/errors.hpp"
#include "host/json_decode_error.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"

namespace vesk_misc::detail {
namespace {

constexpr const char* MALFORMED_ANSWER =
    "LMBasedGraphTransformer: the model's answer is not a JSON object with 'nodes' and "
    "'relationships' lists";

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// A triple such as Person, WORKS_AT, Organization reads "(Person)-[WORKS_AT]->(Organization)" in
// the prompt; a plain type stands as it is.
std::string describe(const AllowedRelationship& relationship) {
  if (const auto* type = std::get_if<std::string>(&relationship)) return *type;
  const auto& [source, type, target] = std::get<std::array<std::string, 3>>(relationship);
  return "(" + source + ")-[" + type + "]->(" + target + ")";
}

// A node id or type as text, moved out of the answer: text as it is, a number or boolean as
// its text form; anything else (null, a list, a mapping) counts as missing.
std::optional<std::string> scalar_text(host::Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null() || found->is_structured()) return std::nullopt;
  if (found->is_string()) {
    // Taken by reference so the string can be moved rather than copied; each key can therefore be
    // read only once per object.
    std::string& text = found->get_ref<std::string&>();
    // Stripping serves only the blank test. The text keeps its outer spaces, so " Ana" and "Ana"
    // are different ids.
    if (host::py_strip_view(text).empty()) return std::nullopt;
    return std::move(text);
  }
  std::string text = host::py_str(*found);
  if (host::py_strip_view(text).empty()) return std::nullopt;
  return text;
}

// Properties that are missing or not an object become an empty object, so one odd field does not
// cost the node or relationship.
host::Json properties_of(host::Json& object) {
  const auto found = object.find("properties");
  return found != object.end() && found->is_object() ? std::move(*found) : host::Json::object();
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// One matching entry is enough. A plain type ignores the endpoints; a triple needs both present
// and is directed, so Person, WORKS_AT, Organization does not admit an Organization that WORKS_AT
// a Person.
bool relationship_allowed(const GraphRelationship& relationship,
                          const std::vector<AllowedRelationship>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const AllowedRelationship& entry) {
    if (const auto* type = std::get_if<std::string>(&entry)) return *type == relationship.type;
    const auto& [source, type, target] = std::get<std::array<std::string, 3>>(entry);
    return relationship.source && relationship.target && relationship.source->type == source &&
           type == relationship.type && relationship.target->type == target;
  });
}

// The answer read from the model's text, when the invoker gave no structured one.
host::Json parse_answer_text(const std::string& text) {
  std::exception_ptr decode_failure;
  try {
    return host::json_loads(text);
  } catch (const host::JSONDecodeError&) {
    // Kept so that the ValueError can carry the decode error as its cause; other exceptions pass
    // through unchanged.
    decode_failure = std::current_exception();
  }
  host::ValueError error(MALFORMED_ANSWER);
  error.set_cause(decode_failure);
  throw error;
}

}  // namespace

std::string graph_system_prompt(const LMBasedGraphTransformerOptions& options) {
  std::string prompt =
      "You extract a knowledge graph from a text. Answer with one JSON object and nothing "
      "else, shaped like this:\n"
      R"({"nodes": [{"id": "Ana Lima", "type": "Person", "properties": {}}, )"
      R"({"id": "Acme", "type": "Organization", "properties": {}}], )"
      R"("relationships": [{"source": "Ana Lima", "target": "Acme", "type": "WORKS_AT", )"
      R"("properties": {"since": "2021"}}]})"
      "\n\nRules:\n"
      "- A node is one entity the text names: a person, organisation, place, object, event or "
      "idea. Its \"id\" is the entity's name as the text writes it; use the same id for every "
      "mention of the same entity. Its \"type\" is a short label such as \"Person\".\n"
      "- A relationship links two nodes: \"source\" and \"target\" are node ids from \"nodes\"; "
      "\"type\" is a short upper-case label such as \"WORKS_AT\".\n"
      "- \"properties\" holds details the text states about a node or relationship (a date, "
      "an amount); use {} when there are none.\n"
      "- Extract only what the text states. When it names no entity, answer "
      R"({"nodes": [], "relationships": []}.)"
      "\n";
  // An empty list means no restriction, the same as an absent one. These lines only ask the model
  // to comply; dropping what lies outside the lists is left to read_graph_answer in strict mode.
  if (options.allowed_nodes && !options.allowed_nodes->empty()) {
    prompt += "- Use only these node types: " + join(*options.allowed_nodes) + ".\n";
  }
  if (options.allowed_relationships && !options.allowed_relationships->empty()) {
    std::vector<std::string> described;
    for (const auto& entry : *options.allowed_relationships) described.push_back(describe(entry));
    prompt += "- Use only these relationships: " + join(described) + ".\n";
  }
  return prompt;
}

// The schema asks for more than the reader insists on: "type" is required here, yet an entry
// without one is still read and gets the default type. "properties" may be left out in both.
host::Json graph_answer_schema() {
  const host::Json properties = {{"type", "object"}};
  const host::Json node = {
      {"type", "object"},
      {"properties", {{"id", {{"type", "string"}}}, {"type", {{"type", "string"}}}, {"properties", properties}}},
      {"required", {"id", "type"}}};
  const host::Json relationship = {
      {"type", "object"},
      {"properties",
       {{"source", {{"type", "string"}}},
        {"target", {{"type", "string"}}},
        {"type", {{"type", "string"}}},
        {"properties", properties}}},
      {"required", {"source", "target", "type"}}};
  return {{"title", "knowledge_graph"},
          {"type", "object"},
          {"properties",
           {{"nodes", {{"type", "array"}, {"items", node}}},
            {"relationships", {{"type", "array"}, {"items", relationship}}}}},
          {"required", {"nodes", "relationships"}}};
}

GraphDocument read_graph_answer(std::optional<host::Json> answer, const std::string& text,
                                const LMBasedGraphTransformerOptions& options) {
  // A structured answer takes precedence and `text` is then not looked at. One that holds JSON
  // null counts as present and fails the object check below.
  host::Json parsed = answer ? std::move(*answer) : parse_answer_text(text);
  if (!parsed.is_object()) throw host::ValueError(MALFORMED_ANSWER);
  const auto raw_nodes = parsed.find("nodes");
  const auto raw_relationships = parsed.find("relationships");
  if (raw_nodes == parsed.end() || !raw_nodes->is_array() || raw_relationships == parsed.end() ||
      !raw_relationships->is_array()) {
    throw host::ValueError(MALFORMED_ANSWER);
  }

  const bool filter_nodes = options.strict_mode && options.allowed_nodes && !options.allowed_nodes->empty();
  const bool filter_relationships = options.strict_mode && options.allowed_relationships &&
                                    !options.allowed_relationships->empty();

  // Every node the answer lists (endpoints are looked up among them); those kept move into
  // the document once the relationships have their copies.
  std::vector<GraphNode> listed;
  // Entries skipped below only leave spare room; the count is an upper bound.
  listed.reserve(raw_nodes->size());
  for (auto& raw : *raw_nodes) {
    if (!raw.is_object()) continue;
    auto id = scalar_text(raw, "id");
    if (!id) continue;  // a node without an id cannot be linked or stored
    GraphNode& node = listed.emplace_back(GraphNode{.id = std::move(*id), .properties = properties_of(raw)});
    // Without a usable type the node keeps "Node", and a strict list then admits it only if it
    // names "Node".
    if (auto type = scalar_text(raw, "type")) node.type = std::move(*type);
  }
  const auto node_kept = [&](const GraphNode& node) {
    return !filter_nodes || contains(*options.allowed_nodes, node.type);
  };

  // An endpoint is the listed node of that id; an id no node lists becomes a node of the
  // default type, whose type strict mode cannot vouch for.
  const auto endpoint = [&](host::Json& raw, const char* key) -> std::optional<GraphNode> {
    auto id = scalar_text(raw, key);
    if (!id) return std::nullopt;
    // When several nodes share an id, the first one listed is the endpoint, though all of them
    // stay candidates for the document. The node is copied because it may serve other
    // relationships too.
    for (const auto& node : listed) {
      if (node.id == *id) return node;
    }
    // Such a node lives only inside its relationship: an endpoint "Rome" that no node lists is not
    // added to the document's nodes.
    return GraphNode{.id = std::move(*id)};
  };
  // Call this only when filter_nodes holds, since it dereferences allowed_nodes without a check.
  const auto kept_endpoint = [&](const std::optional<GraphNode>& node) {
    return node && contains(*options.allowed_nodes, node->type);
  };

  GraphDocument document;
  for (auto& raw : *raw_relationships) {
    if (!raw.is_object()) continue;
    GraphRelationship relationship{.source = endpoint(raw, "source"),
                                   .target = endpoint(raw, "target"),
                                   .properties = properties_of(raw)};
    if (auto type = scalar_text(raw, "type")) relationship.type = std::move(*type);
    // With only "Person" allowed, Ana (Person) WORKS_AT Acme (Organization) goes, because Acme's
    // type is outside the list. Without this filter a relationship may stay with an absent
    // endpoint.
    if (filter_nodes && !(kept_endpoint(relationship.source) && kept_endpoint(relationship.target))) {
      continue;
    }
    if (filter_relationships && !relationship_allowed(relationship, *options.allowed_relationships)) {
      continue;
    }
    document.relationships.push_back(std::move(relationship));
  }

  // Counted before anything moves, since node_kept reads the type that the moves below take away.
  // The nodes keep the answer's order.
  std::size_t kept = 0;
  for (const auto& node : listed) kept += node_kept(node) ? 1 : 0;
  document.nodes.reserve(kept);
  for (auto& node : listed) {
    if (node_kept(node)) document.nodes.push_back(std::move(node));
  }
  return document;
}

}  // namespace vesk_misc::detail
