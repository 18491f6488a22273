#include "mem0/vector_stores/filters.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "host/time.hpp"

namespace mem0 {

enum class Op { eq, ne, gt, gte, lt, lte, in, nin, contains, icontains };

struct Filter::Node {
  enum class Kind { all, any, none, condition };
  Kind kind = Kind::all;
  std::vector<Node> children;
  // For conditions.
  std::string field;
  Op op = Op::eq;
  host::Json operand;
  // Folded operand texts of icontains / texts of contains, prepared once.
  std::vector<std::string> needles;
};

namespace {

using Node = Filter::Node;

constexpr int MAX_DEPTH = 64;
constexpr std::array<std::string_view, 3> IDENTITY_KEYS{"user_id", "agent_id", "run_id"};
constexpr std::string_view KEYWORDS_KEY = "keywords";
constexpr std::string_view TEXT_FIELD = "data";

struct OpName {
  std::string_view name;
  Op op;
};

constexpr std::array<OpName, 10> OPERATORS{{{"eq", Op::eq},
                                            {"ne", Op::ne},
                                            {"gt", Op::gt},
                                            {"gte", Op::gte},
                                            {"lt", Op::lt},
                                            {"lte", Op::lte},
                                            {"in", Op::in},
                                            {"nin", Op::nin},
                                            {"contains", Op::contains},
                                            {"icontains", Op::icontains}}};

bool is_identity_key(std::string_view key) {
  for (std::string_view identity : IDENTITY_KEYS) {
    if (identity == key) return true;
  }
  return false;
}

std::string needle_text(const host::Json& item) {
  if (item.is_string()) return item.get<std::string>();
  if (item.is_number()) return host::py_str(item);
  throw host::ValueError("contains takes texts or numbers, not " + std::string(host::py_type_name(item)));
}

Node condition(std::string field, Op op, host::Json operand) {
  Node node;
  node.kind = Node::Kind::condition;
  node.field = std::move(field);
  node.op = op;
  if ((op == Op::in || op == Op::nin) && !operand.is_array()) {
    throw host::ValueError("'" + std::string(op == Op::in ? "in" : "nin") + "' takes a list of values");
  }
  if (op == Op::contains || op == Op::icontains) {
    const host::Json items = operand.is_array() ? operand : host::Json::array({operand});
    for (const host::Json& item : items) {
      std::string text = needle_text(item);
      node.needles.push_back(op == Op::icontains ? host::casefold(text) : std::move(text));
    }
    if (node.field == KEYWORDS_KEY) node.field = std::string(TEXT_FIELD);
  }
  node.operand = std::move(operand);
  return node;
}

Node field_condition(const std::string& key, const host::Json& value) {
  if (value.is_object()) {
    if (value.empty()) throw host::ValueError("Empty operator mapping for filter field '" + key + "'");
    Node all;
    for (const auto& [name, operand] : value.items()) {
      const OpName* found = nullptr;
      for (const OpName& candidate : OPERATORS) {
        if (candidate.name == name) found = &candidate;
      }
      if (found == nullptr) throw host::ValueError("Unsupported filter operator: " + name);
      all.children.push_back(condition(key, found->op, operand));
    }
    return all.children.size() == 1 ? std::move(all.children.front()) : all;
  }
  if (value.is_array()) return condition(key, Op::in, value);
  return condition(key, Op::eq, value);
}

Node compile_node(const host::Json& filter, int depth);

std::vector<Node> compile_branches(const std::string& key, const host::Json& value, int depth,
                                   bool allow_empty) {
  if (!value.is_array()) throw host::ValueError(key + " requires a list of filter mappings");
  if (value.empty() && !allow_empty) throw host::ValueError(key + " requires a non-empty list of filter mappings");
  std::vector<Node> branches;
  for (const host::Json& branch : value) branches.push_back(compile_node(branch, depth + 1));
  return branches;
}

Node compile_node(const host::Json& filter, int depth) {
  if (depth > MAX_DEPTH) throw host::ValueError("Filter nesting exceeds 64 levels");
  if (!filter.is_object()) throw host::ValueError("A filter must be a mapping");
  Node all;
  for (const auto& [key, value] : filter.items()) {
    if (key == "AND") {
      for (Node& branch : compile_branches(key, value, depth, true)) all.children.push_back(std::move(branch));
    } else if (key == "OR" || key == "$or" || key == "NOT" || key == "$not") {
      Node group;
      group.kind = (key == "OR" || key == "$or") ? Node::Kind::any : Node::Kind::none;
      group.children = compile_branches(key, value, depth, false);
      all.children.push_back(std::move(group));
    } else if (key == "metadata" && value.is_object()) {
      for (const auto& [field, condition_value] : value.items()) {
        all.children.push_back(field_condition(field, condition_value));
      }
    } else {
      all.children.push_back(field_condition(key, value));
    }
  }
  return all;
}

// ---- Evaluation ----------------------------------------------------------------------------

bool values_equal(const host::Json& a, const host::Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.is_number() || b.is_number()) return false;
  return a == b;
}

std::optional<host::UtcTime> as_instant(const std::string& text) {
  const auto parsed = host::parse_iso8601(text);
  if (!parsed) return std::nullopt;
  return parsed->aware() ? parsed->to_utc() : parsed->wall_as_utc();
}

// -1, 0 or 1, or nothing when the two values do not compare.
std::optional<int> compare(const host::Json& field, const host::Json& operand) {
  if (field.is_number() && operand.is_number()) {
    const double a = field.get<double>(), b = operand.get<double>();
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  if (field.is_string() && operand.is_string()) {
    const auto& a = field.get_ref<const std::string&>();
    const auto& b = operand.get_ref<const std::string&>();
    const auto ta = as_instant(a);
    const auto tb = ta ? as_instant(b) : std::nullopt;
    if (ta && tb) return *ta < *tb ? -1 : (*ta > *tb ? 1 : 0);
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return std::nullopt;
}

// Whether one field value (not a list) meets the condition.
bool scalar_meets(const Node& node, Op op, const host::Json& value) {
  switch (op) {
    case Op::eq:
      return values_equal(value, node.operand);
    case Op::in:
      for (const host::Json& item : node.operand) {
        if (values_equal(value, item)) return true;
      }
      return false;
    case Op::gt:
    case Op::gte:
    case Op::lt:
    case Op::lte: {
      const auto c = compare(value, node.operand);
      if (!c) return false;
      if (op == Op::gt) return *c > 0;
      if (op == Op::gte) return *c >= 0;
      if (op == Op::lt) return *c < 0;
      return *c <= 0;
    }
    case Op::contains:
    case Op::icontains: {
      if (!value.is_string()) return false;
      const std::string text = op == Op::icontains ? host::casefold(value.get<std::string>())
                                                        : value.get<std::string>();
      for (const std::string& needle : node.needles) {
        if (text.find(needle) == std::string::npos) return false;
      }
      return true;
    }
    default:
      return false;  // ne and nin are handled as negations
  }
}

bool field_meets(const Node& node, Op op, const host::Json* value) {
  if (op == Op::ne) return !field_meets(node, Op::eq, value);
  if (op == Op::nin) return !field_meets(node, Op::in, value);
  if (value == nullptr || value->is_null()) {
    // Only an equality with null (or a null among "in" values) holds for a missing field.
    if (op == Op::eq) return node.operand.is_null();
    if (op == Op::in) {
      for (const host::Json& item : node.operand) {
        if (item.is_null()) return true;
      }
    }
    return false;
  }
  if (value->is_array()) {
    for (const host::Json& item : *value) {
      if (scalar_meets(node, op, item)) return true;
    }
    return false;
  }
  return scalar_meets(node, op, *value);
}

bool evaluate(const Node& node, const host::Json& payload) {
  switch (node.kind) {
    case Node::Kind::all:
      for (const Node& child : node.children) {
        if (!evaluate(child, payload)) return false;
      }
      return true;
    case Node::Kind::any:
      for (const Node& child : node.children) {
        if (evaluate(child, payload)) return true;
      }
      return false;
    case Node::Kind::none:
      for (const Node& child : node.children) {
        if (evaluate(child, payload)) return false;
      }
      return true;
    case Node::Kind::condition: {
      const auto found = payload.find(node.field);
      return field_meets(node, node.op, found == payload.end() ? nullptr : &*found);
    }
  }
  return false;
}

// Collects the identity text equalities of an "all" node; reports whether the node holds
// nothing else.
bool collect_identity(const Node& node, std::vector<std::pair<std::string, std::string>>& out) {
  if (node.kind == Node::Kind::condition) {
    if (node.op == Op::eq && is_identity_key(node.field) && node.operand.is_string()) {
      out.emplace_back(node.field, node.operand.get<std::string>());
      return true;
    }
    return false;
  }
  if (node.kind != Node::Kind::all) return false;
  bool only = true;
  for (const Node& child : node.children) only = collect_identity(child, out) && only;
  return only;
}

}  // namespace

Filter::Filter() : _root(std::make_shared<Node>()) {}

Filter Filter::compile(const host::Json& filters) {
  Filter filter;
  if (filters.is_null()) return filter;
  auto root = std::make_shared<Node>(compile_node(filters, 0));
  filter._identity_only = collect_identity(*root, filter._required_identity);
  filter._root = std::move(root);
  return filter;
}

bool Filter::matches(const host::Json& payload) const { return evaluate(*_root, payload); }

bool Filter::is_empty() const noexcept {
  return _root->kind == Node::Kind::all && _root->children.empty();
}

}  // namespace mem0
