/*
 * Finds filter conditions that compare one kind of value while the rows hold another, and words a
 * warning about them. The constructor flattens a compiled filter tree into a list of watched
 * conditions, look() marks each against the payloads it is given, and unmet() reads the marks
 * afterwards. The count of conditions still open is kept in step with those marks, so settled()
 * can end the reading of rows early. The last two functions turn the result into text and log it.
 */
#include "mem0/vector_stores/filter_kinds.hpp"

#include <algorithm>

#include "vesk_core/logging.hpp"

namespace mem0 {
namespace {

// One bit per kind, in the order of the enum: number is 1, text 2, boolean 4.
unsigned bit(ValueKind kind) { return 1u << static_cast<unsigned>(kind); }

// Null, lists and mappings have no kind, so they count neither for nor against a condition.
std::optional<ValueKind> kind_of(const host::Json& value) {
  if (value.is_number()) return ValueKind::number;
  if (value.is_string()) return ValueKind::text;
  if (value.is_boolean()) return ValueKind::boolean;
  return std::nullopt;
}

}  // namespace

std::optional<ValueKind> compared_kind(const FilterNode& node) {
  if (node.kind != FilterNode::Kind::condition) return std::nullopt;
  switch (node.op) {
    case FilterOp::eq:
    case FilterOp::gt:
    case FilterOp::gte:
    case FilterOp::lt:
    case FilterOp::lte:
    case FilterOp::contains:
    case FilterOp::icontains: {
      const std::optional<ValueKind> kind = kind_of(node.operand);
      if (kind == ValueKind::boolean) return std::nullopt;
      return kind;
    }
    case FilterOp::in: {
      std::optional<ValueKind> kind;
      for (const host::Json& item : node.operand) {
        const std::optional<ValueKind> item_kind = kind_of(item);
        // A mixed list gives up at the first item that differs: [1, 2.5] is number, [1, "a"]
        // nothing. An empty list leaves the loop with no kind and is not watched either.
        if (!item_kind || *item_kind == ValueKind::boolean || (kind && *kind != *item_kind)) return std::nullopt;
        kind = item_kind;
      }
      return kind;
    }
    default:
      return std::nullopt;
  }
}

std::string_view plural(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::number: return "numbers";
    case ValueKind::text: return "texts";
    case ValueKind::boolean: return "booleans";
  }
  return "values";
}

KindSurvey::KindSurvey(const FilterNode& root) {
  std::vector<const FilterNode*> pending{&root};
  while (!pending.empty()) {
    const FilterNode* node = pending.back();
    pending.pop_back();
    if (node->kind == FilterNode::Kind::none) continue;
    if (node->kind != FilterNode::Kind::condition) {
      // Pushed in reverse because the stack pops from the back; this keeps _watched, and so
      // unmet(), in the order of the filter.
      for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) pending.push_back(&*child);
      continue;
    }
    if (is_identity_key(node->field)) continue;
    if (const std::optional<ValueKind> kind = compared_kind(*node)) _watched.push_back({node->field, *kind});
  }
  _open = _watched.size();
}

void KindSurvey::look(const host::Json& payload) {
  if (!payload.is_object()) return;
  const auto note = [](Watched& watched, const host::Json& value) {
    const std::optional<ValueKind> kind = kind_of(value);
    if (!kind) return;
    if (*kind == watched.condition) watched.met = true;
    else watched.others |= bit(*kind);
  };
  for (Watched& watched : _watched) {
    // Skipping a met condition also ensures that _open is lowered at most once for it.
    if (watched.met) continue;
    const auto found = payload.find(watched.key);
    if (found == payload.end()) continue;
    if (found->is_array()) {
      for (const host::Json& item : *found) note(watched, item);
    } else {
      note(watched, *found);
    }
    if (watched.met) --_open;
  }
}

std::vector<UnmetKind> KindSurvey::unmet() const {
  std::vector<UnmetKind> out;
  for (const Watched& watched : _watched) {
    if (watched.met) continue;
    for (ValueKind stored : {ValueKind::number, ValueKind::text, ValueKind::boolean}) {
      // A number condition whose key held texts and booleans has others = 2 | 4 = 6 and gives two
      // entries, text then boolean.
      if ((watched.others & bit(stored)) == 0) continue;
      UnmetKind unmet{watched.key, watched.condition, stored};
      // Two conditions such as gte and lt on one key would otherwise be reported twice.
      if (std::find(out.begin(), out.end(), unmet) == out.end()) out.push_back(std::move(unmet));
    }
  }
  return out;
}

std::optional<std::string> unmet_kinds_text(const std::vector<UnmetKind>& unmet) {
  if (unmet.empty()) return std::nullopt;
  std::string text;
  for (const UnmetKind& each : unmet) {
    if (!text.empty()) text += ", ";
    std::string condition(plural(each.condition));
    condition.pop_back();  // "number", "text"
    text += each.key + " (a " + condition + " condition, its values are " + std::string(plural(each.stored)) + ")";
  }
  return text;
}

void warn_unmet_kinds(const std::vector<UnmetKind>& unmet) {
  const std::optional<std::string> text = unmet_kinds_text(unmet);
  if (!text) return;
  static const auto logger = vesk_core::LoggerManager().get_logger("mem0.vector_stores.filters");
  logger->warning("memory_filter_kind_unmet keys=%s cause=a condition compares values of one kind and its key "
                  "holds values of another only, so it selects no row",
                  *text);
}

}  // namespace mem0
