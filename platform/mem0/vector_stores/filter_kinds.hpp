// The conditions of a filter that no stored value of their key can meet for its kind: a number
// compared with a key whose values are texts, a text with a key whose values are numbers. Such
// a condition selects nothing, which a caller reads as "no such memories" unless told.
//
//   KindSurvey survey(filter.root());
//   for (const host::Json* payload : owner_rows) {
//     if (survey.settled()) break;
//     survey.look(*payload);
//   }
//   warn_unmet_kinds(survey.unmet());
//
// Surveyed: eq, in, the ranges, contains and icontains whose operands are numbers or texts
// (an operand holding a boolean or null is left out: null meets an absent key), outside any
// "NOT" (a negated condition that meets nothing selects every row), on any key but the owner
// identifiers. A value of a list counts item by item. Only what the rows show is judged: a
// key no row holds is no unmet kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "mem0/vector_stores/filters.hpp"

namespace mem0 {

// The kinds of value a condition compares and a key holds.
enum class ValueKind { number, text, boolean };

std::string_view plural(ValueKind kind) noexcept;

// A condition on `key` whose operand is `condition` and whose key holds `stored` values only.
struct UnmetKind {
  std::string key;
  ValueKind condition = ValueKind::number;
  ValueKind stored = ValueKind::text;

  bool operator==(const UnmetKind&) const = default;
};

// The one kind (number or text) the operand of `condition` compares, when the condition is
// one the survey watches by its operator and operand (see above; the key is not judged here);
// nothing otherwise.
std::optional<ValueKind> compared_kind(const FilterNode& condition);

class KindSurvey {
 public:
  // The surveyed conditions of `root`; the tree need not outlive the survey.
  explicit KindSurvey(const FilterNode& root);

  // Whether every surveyed condition has met a value of its kind (none surveyed: true): no
  // further row can change the answer.
  bool settled() const noexcept { return _open == 0; }
  // Reads the surveyed keys of one row's payload (a mapping; anything else is passed over).
  void look(const host::Json& payload);
  // The conditions that met no value of their kind, where their key held values of another:
  // each key and kind once, in the order of the filter.
  std::vector<UnmetKind> unmet() const;

 private:
  struct Watched {
    std::string key;
    ValueKind condition;
    bool met = false;
    // The kinds the key held that the condition cannot meet (a bit per ValueKind).
    unsigned others = 0;
  };
  std::vector<Watched> _watched;
  std::size_t _open = 0;
};

// "<key> (a number condition, its values are texts), ..." for `unmet`, or nothing when empty.
// Key names and kinds only, never a value.
std::optional<std::string> unmet_kinds_text(const std::vector<UnmetKind>& unmet);

// One warning naming `unmet` (nothing when empty), on the logger "mem0.vector_stores.filters":
//   memory_filter_kind_unmet keys=<unmet_kinds_text> cause=a condition compares values of one
//   kind and its key holds values of another only, so it selects no row
// Once per read: a read's one survey.
void warn_unmet_kinds(const std::vector<UnmetKind>& unmet);

}  // namespace mem0
