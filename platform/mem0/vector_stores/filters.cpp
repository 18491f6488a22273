/*
 * Compiles a JSON filter mapping into a tree of all, any, none and condition nodes, and evaluates
 * that tree against row payloads. Compilation descends from compile_node() through
 * field_condition() to operator_condition(), with one Budget shared by the whole descent, and
 * throws at the first malformed entry. Evaluation does not check operands again: it relies on the
 * types and the case folding settled while compiling. Filter::compile() also lifts out the
 * required owner identifiers and keeps a second tree without them, so a row can be tested with or
 * without those conditions.
 */
#include "mem0/vector_stores/filters.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "host/nesting.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "host/time.hpp"

namespace mem0 {

using Node = FilterNode;

namespace {

// Bounding the depth of the input also bounds the later recursive walks: evaluate(),
// collect_identity() and without_identity().
constexpr int MAX_DEPTH = static_cast<int>(host::MAX_JSON_NESTING_DEPTH);
constexpr int MAX_NODES = 10'000;
constexpr std::array<std::string_view, 3> IDENTITY_KEYS{"user_id", "agent_id", "run_id"};
constexpr std::string_view KEYWORDS_KEY = "keywords";
constexpr std::string_view TEXT_FIELD = "data";

struct OpName {
  std::string_view name;
  FilterOp op;
};

// Read in both directions: field_condition() looks up an operator by name, to_string() a name by
// operator. A new operator needs a row here and a case in operator_condition() and scalar_meets().
constexpr std::array<OpName, 10> OPERATORS{{{"eq", FilterOp::eq},
                                            {"ne", FilterOp::ne},
                                            {"gt", FilterOp::gt},
                                            {"gte", FilterOp::gte},
                                            {"lt", FilterOp::lt},
                                            {"lte", FilterOp::lte},
                                            {"in", FilterOp::in},
                                            {"nin", FilterOp::nin},
                                            {"contains", FilterOp::contains},
                                            {"icontains", FilterOp::icontains}}};

// "'in' on 'topic'": the operator and the field it stands on, for the refusals.
std::string quoted(FilterOp op, const std::string& key) {
  return "'" + std::string(to_string(op)) + "' on '" + key + "'";
}

std::string known_operators() {
  std::string names;
  for (const OpName& candidate : OPERATORS) names += (names.empty() ? "" : ", ") + std::string(candidate.name);
  return names;
}

// Counts the nodes of one compilation, so a wide tree is refused before it is built whole.
class Budget {
 public:
  // The 10,000th node still passes and the 10,001st throws. List items are charged as well as
  // mappings and fields, so a long "in" list cannot slip past the limit.
  void take() {
    if (++_used > MAX_NODES)
      throw host::in_own_words(host::ValueError("Filter size exceeds " + std::to_string(MAX_NODES) + " nodes"));
  }

 private:
  int _used = 0;
};

// Only floats can hold an infinity or NaN, so whole numbers pass unchecked.
void require_finite(const host::Json& value, FilterOp op, const std::string& key) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    throw host::in_own_words(host::ValueError(quoted(op, key) + " takes finite numbers"));
  }
}

// A text, number, boolean or null: the values equality has a meaning for.
void require_scalar(const host::Json& value, FilterOp op, const std::string& key) {
  if (value.is_array() || value.is_object() || value.is_binary()) {
    throw host::in_own_words(host::ValueError(quoted(op, key) + " takes a text, a number, a boolean or null, not " +
                           std::string(host::py_type_name(value))));
  }
  require_finite(value, op, key);
}

// A number becomes its text here, so a contains or icontains condition holds a string operand
// whatever was written. scalar_meets() takes a string reference from it without asking, and
// compared_kind() sees such a condition as text.
std::string needle_text(const host::Json& item, FilterOp op, const std::string& key) {
  if (item.is_string()) return item.get<std::string>();
  if (item.is_number()) {
    require_finite(item, op, key);
    return host::py_str(item);
  }
  throw host::in_own_words(
      host::ValueError(quoted(op, key) + " takes texts or numbers, not " + std::string(host::py_type_name(item))));
}

Node condition(std::string field, FilterOp op, host::Json operand) {
  Node node;
  node.kind = Node::Kind::condition;
  node.field = std::move(field);
  node.op = op;
  node.operand = std::move(operand);
  return node;
}

Node group(Node::Kind kind, std::vector<Node> children) {
  Node node;
  node.kind = kind;
  node.children = std::move(children);
  return node;
}

// contains / icontains: one condition per text, each required on its own.
Node contains_condition(std::string field, FilterOp op, const host::Json& operand, Budget& budget) {
  // Keeps the key as the caller wrote it for the error messages, since the next step may redirect
  // the condition to the memory text.
  const std::string key = field;
  if (field == KEYWORDS_KEY) field = std::string(TEXT_FIELD);
  const host::Json items = operand.is_array() ? operand : host::Json::array({operand});
  if (items.empty()) throw host::in_own_words(host::ValueError(quoted(op, key) + " takes at least one text"));
  std::vector<Node> each;
  for (const host::Json& item : items) {
    budget.take();
    std::string text = needle_text(item, op, key);
    // The operand is folded once, here; scalar_meets() folds only the stored value. Leaving this
    // out would make an operand with capitals miss its matches.
    each.push_back(condition(field, op, op == FilterOp::icontains ? host::casefold(text) : std::move(text)));
  }
  // Each text stays a condition of its own, so on a list field ["red car", "blue"] the operand
  // ["red", "blue"] is met by two different items.
  return each.size() == 1 ? std::move(each.front()) : group(Node::Kind::all, std::move(each));
}

// "keywords" with in / nin: any (none) of the words in the memory text, case folded as one
// keyword is.
Node keywords_condition(FilterOp op, const host::Json& words, Budget& budget) {
  std::vector<Node> each;
  for (const host::Json& word : words) {
    budget.take();
    each.push_back(condition(std::string(TEXT_FIELD), FilterOp::icontains,
                             host::casefold(needle_text(word, op, std::string(KEYWORDS_KEY)))));
  }
  // An empty word list gives a group without children: "in" then selects nothing and "nin"
  // everything, just as an empty list does on an ordinary field.
  return group(op == FilterOp::in ? Node::Kind::any : Node::Kind::none, std::move(each));
}

Node operator_condition(const std::string& key, FilterOp op, const host::Json& operand, Budget& budget) {
  switch (op) {
    case FilterOp::eq:
    case FilterOp::ne:
      require_scalar(operand, op, key);
      return condition(key, op, operand);
    case FilterOp::in:
    case FilterOp::nin:
      if (!operand.is_array()) throw host::in_own_words(host::ValueError(quoted(op, key) + " takes a list of values"));
      if (key == KEYWORDS_KEY) return keywords_condition(op, operand, budget);
      // Null is accepted among the items, and field_meets() lets it stand for a missing field.
      for (const host::Json& item : operand) {
        budget.take();
        require_scalar(item, op, key);
      }
      return condition(key, op, operand);
    case FilterOp::contains:
    case FilterOp::icontains:
      return contains_condition(key, op, operand, budget);
    default:
      // Booleans and null are refused because compare() has no order for them; the condition could
      // never hold and would silently select nothing.
      if (!operand.is_number() && !operand.is_string()) {
        throw host::in_own_words(host::ValueError(quoted(op, key) + " takes a number or a text, not " +
                               std::string(host::py_type_name(operand))));
      }
      require_finite(operand, op, key);
      return condition(key, op, operand);
  }
}

// Accepts three spellings of a condition: a mapping of operators, a list as short for "in", and
// any other value as short for "eq". For example {"age": {"gte": 18, "lt": 65}} becomes an `all`
// group of two conditions, while {"age": 18} becomes a single equality.
Node field_condition(const std::string& key, const host::Json& value, Budget& budget) {
  budget.take();
  if (value.is_object()) {
    if (value.empty())
      throw host::in_own_words(host::ValueError("Empty operator mapping for filter field '" + key + "'"));
    std::vector<Node> all;
    for (const auto& [name, operand] : value.items()) {
      const OpName* found = nullptr;
      for (const OpName& candidate : OPERATORS) {
        if (candidate.name == name) found = &candidate;
      }
      if (found == nullptr) {
        throw host::in_own_words(
            host::ValueError("Unsupported filter operator: " + name + " (on '" + key + "'; known: " +
                               known_operators() + ")"));
      }
      all.push_back(operator_condition(key, found->op, operand, budget));
    }
    return all.size() == 1 ? std::move(all.front()) : group(Node::Kind::all, std::move(all));
  }
  if (value.is_array()) return operator_condition(key, FilterOp::in, value, budget);
  return operator_condition(key, FilterOp::eq, value, budget);
}

// Declared ahead because compile_branches() and compile_node() call each other.
Node compile_node(const host::Json& filter, int depth, Budget& budget);

std::vector<Node> compile_branches(const std::string& key, const host::Json& value, int depth, bool allow_empty,
                                   Budget& budget) {
  if (!value.is_array()) throw host::in_own_words(host::ValueError(key + " requires a list of filter mappings"));
  // An empty OR would be an `any` group that no row meets, and an empty NOT a `none` group that
  // every row meets, so both are refused. An empty AND merely adds no condition.
  if (value.empty() && !allow_empty)
    throw host::in_own_words(host::ValueError(key + " requires a non-empty list of filter mappings"));
  std::vector<Node> branches;
  for (const host::Json& branch : value) branches.push_back(compile_node(branch, depth + 1, budget));
  return branches;
}

// Recursion is bounded: every level is checked against MAX_DEPTH before its entries are read.
Node compile_node(const host::Json& filter, int depth, Budget& budget) {
  // The outermost mapping is depth 0, and only AND, OR and NOT branches go one deeper; a
  // "metadata" mapping does not.
  if (depth > MAX_DEPTH)
    throw host::in_own_words(host::ValueError("Filter nesting exceeds " + std::to_string(MAX_DEPTH) + " levels"));
  if (!filter.is_object()) throw host::in_own_words(host::ValueError("A filter must be a mapping"));
  budget.take();
  Node all;
  for (const auto& [key, value] : filter.items()) {
    if (key == "AND") {
      // The node being built already requires all its children, so the branches join it directly
      // without a group between. collect_identity() can still reach identifiers inside them, as
      // each branch is an `all` node itself.
      for (Node& branch : compile_branches(key, value, depth, true, budget)) all.children.push_back(std::move(branch));
    } else if (key == "OR" || key == "$or" || key == "NOT" || key == "$not") {
      // NOT over several branches rejects a row as soon as one of them holds: NOT [{"a": 1}, {"b":
      // 2}] drops rows with a = 1 and also rows with b = 2. Within one branch, all entries must
      // hold together for it to count.
      const Node::Kind kind = (key == "OR" || key == "$or") ? Node::Kind::any : Node::Kind::none;
      all.children.push_back(group(kind, compile_branches(key, value, depth, false, budget)));
    } else if (key == "$and") {
      // Read as a field it would match nothing and say nothing; the spelling of AND is "AND".
      throw host::in_own_words(host::ValueError("Unsupported logical filter '$and' (known: AND, OR, NOT, $or, $not)"));
    } else if (key == "metadata" && value.is_object()) {
      // The entries are looked up at the top of the payload, not below a "metadata" key. Names in
      // here are always fields, so "AND" or "OR" inside this mapping has no logical meaning.
      for (const auto& [field, condition_value] : value.items()) {
        all.children.push_back(field_condition(field, condition_value, budget));
      }
    } else {
      all.children.push_back(field_condition(key, value, budget));
    }
  }
  return all;
}

// ---- Evaluation ----------------------------------------------------------------------------

bool values_equal(const host::Json& a, const host::Json& b) {
  // Numbers are compared by value across integer and float, so 1 equals 1.0. A NaN equals nothing,
  // because compare_numbers() then returns no order. A number never equals a boolean or a text.
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.is_number() || b.is_number()) return false;
  return a == b;
}

// -1, 0 or 1, or nothing when the two values do not compare.
std::optional<int> compare(const host::Json& field, const host::Json& operand) {
  const auto sign = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (field.is_number() && operand.is_number()) return compare_numbers(field, operand);
  if (field.is_string() && operand.is_string()) {
    const auto& a = field.get_ref<const std::string&>();
    const auto& b = operand.get_ref<const std::string&>();
    const auto ta = filter_instant_millis(a);
    // Two texts are ordered as instants only when both read as date-times, so
    // "2024-01-01T01:00:00+01:00" equals "2024-01-01T00:00:00Z". If either does not, both fall
    // back to plain byte order, where "10" comes before "9".
    const auto tb = ta ? filter_instant_millis(b) : std::nullopt;
    if (ta && tb) return sign(*ta, *tb);
    return sign(a.compare(b), 0);
  }
  return std::nullopt;
}

// Whether one field value (not a list) meets the condition.
bool scalar_meets(const Node& node, FilterOp op, const host::Json& value) {
  switch (op) {
    case FilterOp::eq:
      return values_equal(value, node.operand);
    case FilterOp::in:
      for (const host::Json& item : node.operand) {
        if (values_equal(value, item)) return true;
      }
      return false;
    case FilterOp::gt:
    case FilterOp::gte:
    case FilterOp::lt:
    case FilterOp::lte: {
      const auto c = compare(value, node.operand);
      // Values of different kinds do not compare, so all four range operators fail on them; "not
      // greater" must not be taken to mean "less or equal".
      if (!c) return false;
      if (op == FilterOp::gt) return *c > 0;
      if (op == FilterOp::gte) return *c >= 0;
      if (op == FilterOp::lt) return *c < 0;
      return *c <= 0;
    }
    case FilterOp::contains:
      return value.is_string() &&
             value.get_ref<const std::string&>().find(node.operand.get_ref<const std::string&>()) != std::string::npos;
    case FilterOp::icontains:
      return value.is_string() &&
             host::casefold(value.get_ref<const std::string&>()).find(node.operand.get_ref<const std::string&>()) !=
                 std::string::npos;
    default:
      return false;  // ne and nin are handled as negations
  }
}

bool field_meets(const Node& node, FilterOp op, const host::Json* value) {
  // Negates the answer for the whole field, not item by item: on the list ["a", "b"], ne "a" is
  // false because one item equals it. A missing field meets ne "a" but not ne null.
  if (op == FilterOp::ne) return !field_meets(node, FilterOp::eq, value);
  if (op == FilterOp::nin) return !field_meets(node, FilterOp::in, value);
  if (value == nullptr || value->is_null()) {
    // Only an equality with null (or a null among "in" values) holds for a missing field.
    if (op == FilterOp::eq) return node.operand.is_null();
    if (op == FilterOp::in) {
      for (const host::Json& item : node.operand) {
        if (item.is_null()) return true;
      }
    }
    return false;
  }
  // A list meets the condition when one of its items does. An empty list therefore meets no
  // positive condition, not even eq null, which sets it apart from a missing field.
  if (value->is_array()) {
    for (const host::Json& item : *value) {
      if (scalar_meets(node, op, item)) return true;
    }
    return false;
  }
  return scalar_meets(node, op, *value);
}

// Groups stop at the first child that decides them. Without children, `all` and `none` hold and
// `any` does not, so a filter with no conditions accepts every payload.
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
    // Only a text equality counts. {"user_id": ["a"]} compiles to "in" and stays an ordinary
    // condition, even with a single value.
    if (node.op == FilterOp::eq && is_identity_key(node.field) && node.operand.is_string()) {
      out.emplace_back(node.field, node.operand.get<std::string>());
      return true;
    }
    return false;
  }
  // An equality below OR or NOT is not required of every row, so nothing is taken from those
  // groups.
  if (node.kind != Node::Kind::all) return false;
  bool only = true;
  // The recursive call stands before `&& only` so that it runs for every child; the other way
  // round, the first ordinary condition would stop later identifiers from being collected.
  // {"topic": "x", "user_id": "a"} still yields user_id, with the result false.
  for (const Node& child : node.children) only = collect_identity(child, out) && only;
  return only;
}

// The node without the conditions collect_identity() takes from it, found by the same walk.
Node without_identity(const Node& node) {
  Node kept;
  kept.kind = node.kind;
  for (const Node& child : node.children) {
    if (child.kind == Node::Kind::condition) {
      // This test must stay the same as the one in collect_identity(). A condition dropped here
      // but not collected there would be enforced by neither the list nor the remaining tree.
      const bool identity = child.op == FilterOp::eq && is_identity_key(child.field) && child.operand.is_string();
      if (!identity) kept.children.push_back(child);
    } else if (child.kind == Node::Kind::all) {
      // A group that loses all its conditions stays as an empty `all`, which holds for every
      // payload.
      kept.children.push_back(without_identity(child));
    } else {
      kept.children.push_back(child);
    }
  }
  return kept;
}

bool digits_at(std::string_view text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i) {
    // The cast matters: std::isdigit is undefined for negative values, which bytes of non-ASCII
    // text can be where char is signed.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Whether `text` has the shape of a filter date-time (fields are checked when it is read).
bool has_filter_datetime_shape(std::string_view text) {
  // The length test comes before text[4] and text[7] are read; the tests further down keep the
  // same order for text[10] and text[13].
  if (!digits_at(text, 0, 4) || text.size() < 10 || text[4] != '-' || !digits_at(text, 5, 2) || text[7] != '-' ||
      !digits_at(text, 8, 2)) {
    return false;
  }
  if (text.size() == 10) return true;
  if (text[10] != 'T' || !digits_at(text, 11, 2) || text.size() < 16 || text[13] != ':' || !digits_at(text, 14, 2)) {
    return false;
  }
  std::size_t at = 16;
  if (at < text.size() && text[at] == ':') {
    if (!digits_at(text, at + 1, 2)) return false;
    // Moves past ":SS", from 16 to 19, where a fraction of one to nine digits may follow. A
    // fraction is accepted only after seconds.
    at += 3;
    if (at < text.size() && text[at] == '.') {
      std::size_t digits = 0;
      while (at + 1 + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[at + 1 + digits]))) {
        ++digits;
      }
      if (digits < 1 || digits > 9) return false;
      at += 1 + digits;
    }
  }
  // What remains must be nothing, "Z" or an offset with a colon: "+02:00" passes and "+0200" does
  // not.
  const std::string_view zone = text.substr(at);
  if (zone.empty() || zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2) && zone[3] == ':' &&
         digits_at(zone, 4, 2);
}

// A whole number of either JSON kind; both 64-bit ranges fit.
__int128 whole_value(const host::Json& number) noexcept {
  // Unsigned is asked first because a value above the signed 64-bit maximum would change its sign
  // if read as int64.
  if (number.is_number_unsigned()) return number.get<std::uint64_t>();
  return number.get<std::int64_t>();
}

// The order of a whole number against a double that is not NaN, exactly: the double's whole
// part (within 2**64 of zero it fits the wide integer) and then its fraction decide.
int compare_whole_with_double(__int128 whole, double value) noexcept {
  // The bounds come before the cast, since converting an infinity or a double too large for the
  // wide integer is undefined. No 64-bit whole number lies beyond them, so the answer is already
  // known.
  if (value >= 0x1p64) return -1;
  if (value < -0x1p64) return 1;
  const double whole_part = std::trunc(value);
  const auto truncated = static_cast<__int128>(whole_part);
  // Against 3.5, the whole number 3 ties with the truncated part and the fraction 0.5 makes it
  // smaller, giving -1. For -3 against -3.5 the fraction is -0.5 and the result is 1.
  if (whole != truncated) return whole < truncated ? -1 : 1;
  const double fraction = value - whole_part;  // exact: both lie within the same binade
  return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

}  // namespace

// Both arguments must be numbers, as values_equal() and compare() check first. Mixed pairs are not
// converted to double, which would lose digits above 2**53: 9007199254740993 compares greater than
// 9007199254740992.0 here, while a conversion would make them equal. A NaN on either side gives no
// order.
std::optional<int> compare_numbers(const host::Json& a, const host::Json& b) noexcept {
  const bool a_float = a.is_number_float();
  const bool b_float = b.is_number_float();
  if (a_float && b_float) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (!a_float && !b_float) {
    const __int128 x = whole_value(a);
    const __int128 y = whole_value(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a_float) {
    const double x = a.get<double>();
    if (std::isnan(x)) return std::nullopt;
    // The helper takes the whole number first, so the sign is turned back: for a = 2.5 and b = 2
    // it returns -1 and the result is 1.
    return -compare_whole_with_double(whole_value(b), x);
  }
  const double y = b.get<double>();
  if (std::isnan(y)) return std::nullopt;
  return compare_whole_with_double(whole_value(a), y);
}

std::string_view to_string(FilterOp op) noexcept {
  for (const OpName& candidate : OPERATORS) {
    if (candidate.op == op) return candidate.name;
  }
  return "eq";
}

bool is_identity_key(std::string_view key) noexcept {
  for (std::string_view identity : IDENTITY_KEYS) {
    if (identity == key) return true;
  }
  return false;
}

// Gives nothing for a text that is not a date-time, which compare() takes as the sign to order by
// bytes. The offset is subtracted, so 10:00+02:00 becomes 08:00 UTC. Rounding goes down before
// 1970 too: -500 microseconds become -1 millisecond, not 0.
std::optional<std::int64_t> filter_instant_millis(std::string_view text) {
  if (!has_filter_datetime_shape(text)) return std::nullopt;
  const auto parsed = host::parse_iso8601(text);
  if (!parsed) return std::nullopt;
  // A reading without an offset is UTC; no range check, as only the order of two matters.
  const std::chrono::microseconds since_epoch =
      parsed->local.time_since_epoch() - parsed->utc_offset.value_or(std::chrono::seconds{0});
  // Elasticsearch keeps dates to the millisecond, rounding down.
  return std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
}

// Both pointers share one node, so a default filter can be evaluated at once. Members are
// initialized in the order of their declaration, so _root must be declared before
// _beyond_identity.
Filter::Filter() : _root(std::make_shared<Node>()), _beyond_identity(_root) {}

Filter Filter::compile(const host::Json& filters) {
  Filter filter;
  if (filters.is_null()) return filter;
  Budget budget;
  auto root = std::make_shared<Node>(compile_node(filters, 0, budget));
  // Has to run before the next step, which reads _required_identity to decide whether a reduced
  // tree is needed. With no identifiers collected, both pointers share the same tree.
  filter._identity_only = collect_identity(*root, filter._required_identity);
  filter._beyond_identity =
      filter._required_identity.empty() ? root : std::make_shared<const Node>(without_identity(*root));
  filter._root = std::move(root);
  return filter;
}

bool Filter::matches(const host::Json& payload) const { return evaluate(*_root, payload); }

// Meant for rows already known to carry the required identifiers; on others it can accept a row
// that matches() rejects.
bool Filter::matches_beyond_identity(const host::Json& payload) const { return evaluate(*_beyond_identity, payload); }

// Judges the shape of the tree, not its meaning: {"AND": []} is empty, while {"AND": [{}]} keeps
// one child and is not, though both accept every payload.
bool Filter::is_empty() const noexcept {
  return _root->kind == Node::Kind::all && _root->children.empty();
}

}  // namespace mem0
