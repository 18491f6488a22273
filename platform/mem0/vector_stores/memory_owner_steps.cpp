// The walk over the store owner by owner (next_owner_rows): the store's side.
#include <cstdint>
#include <optional>
#include <vector>

#include "mem0/vector_stores/memory.hpp"

namespace mem0 {

namespace {

// Identity columns a row's owner is read from, in the order they decide it.
constexpr std::size_t OWNER_STEP_COLUMNS = 3;

// Whether an interned identity value names an owner: the store keeps 0 for a key the row lacks,
// and does not index it.
bool owner_step_value_indexed(std::uint32_t value) { return value != 0; }

// The column that decides the row's owner: the first it holds as a text; OWNER_STEP_COLUMNS
// when it holds none.
std::size_t owner_step_column(const std::array<std::uint32_t, 3>& identity) {
  for (std::size_t column = 0; column < OWNER_STEP_COLUMNS; ++column) {
    if (owner_step_value_indexed(identity[column])) return column;
  }
  return OWNER_STEP_COLUMNS;
}

}  // namespace

std::optional<MemoryVectorStore::OwnerStep> MemoryVectorStore::next_owner_rows(
    std::optional<OwnerStepKey> after) const {
  if (after && after->column >= OWNER_STEP_COLUMNS) return std::nullopt;
  std::shared_lock lock(_mutex);
  OwnerStepKey key = after ? OwnerStepKey{after->column, after->value + 1} : OwnerStepKey{0, 1};
  // Values are tried in turn, each once over the whole walk: an owner's list is read only when
  // rows hold its value, and only its rows whose owner this column decides are kept.
  for (; key.column < OWNER_STEP_COLUMNS; key = OwnerStepKey{key.column + 1, 1}) {
    const std::vector<std::size_t>& holding = _rows_holding[key.column];
    for (; key.value < holding.size(); ++key.value) {
      if (holding[key.value] == 0) continue;
      const auto found = _owner_rows[key.column].find(key.value);
      if (found == _owner_rows[key.column].end()) continue;
      OwnerStep step{.key = key, .rows = {}};
      OwnerWalk walk({&found->second});
      while (const std::optional<OwnerEntry> entry = walk.next()) {
        if (owner_step_column(_identity[entry->row]) == key.column) step.rows.push_back(_output(entry->row, std::nullopt));
      }
      if (!step.rows.empty()) return step;
    }
  }
  // Rows with no owner at all (the engine writes none: every add names one), read from the list
  // of every row.
  OwnerStep step{.key = OwnerStepKey{OWNER_STEP_COLUMNS, 0}, .rows = {}};
  OwnerWalk walk({&_all_rows});
  while (const std::optional<OwnerEntry> entry = walk.next()) {
    if (owner_step_column(_identity[entry->row]) == OWNER_STEP_COLUMNS) step.rows.push_back(_output(entry->row, std::nullopt));
  }
  if (step.rows.empty()) return std::nullopt;
  return step;
}

}  // namespace mem0
