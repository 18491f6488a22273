// The result of one scheduled maintenance run: each phase's counters and, for a phase that
// failed, the class name of the error that ended it.
//
//   MemoryMaintenanceRunResult result = MemoryMaintenanceRunResult::empty();
//   result = result.with_history(history, std::nullopt);   // a new record; the old one is unchanged
//   if (result.has_failures()) { ... }
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "vesk_memory/dedupe/semantic/models.hpp"
#include "vesk_memory/memory_maintenance/retention.hpp"
#include "vesk_memory/memory_maintenance/sqlite_history.hpp"

namespace vesk_memory::memory_maintenance {

// An immutable record: fields are read through accessors and a changed record is a new copy,
// so a result handed to the scheduler cannot be altered behind its back.
class MemoryMaintenanceRunResult {
 public:
  struct Fields {
    MemoryRetentionRunResult retention;
    dedupe::SemanticMemoryDedupeRunResult dedupe;
    SQLiteHistoryRetentionRunResult history{};
    std::optional<std::string> retention_error{};
    std::optional<std::string> dedupe_error{};
    std::optional<std::string> history_error{};

    bool operator==(const Fields&) const = default;
  };

  explicit MemoryMaintenanceRunResult(Fields fields) : _fields(std::move(fields)) {}

  // Three new empty phase results and no error texts.
  static MemoryMaintenanceRunResult empty() { return MemoryMaintenanceRunResult(Fields{}); }

  const MemoryRetentionRunResult& retention() const { return _fields.retention; }
  const dedupe::SemanticMemoryDedupeRunResult& dedupe() const { return _fields.dedupe; }
  const SQLiteHistoryRetentionRunResult& history() const { return _fields.history; }
  const std::optional<std::string>& retention_error() const { return _fields.retention_error; }
  const std::optional<std::string>& dedupe_error() const { return _fields.dedupe_error; }
  const std::optional<std::string>& history_error() const { return _fields.history_error; }
  const Fields& fields() const { return _fields; }

  // True when any phase's error text is present and non-empty.
  bool has_failures() const {
    const auto failed = [](const std::optional<std::string>& text) { return text && !text->empty(); };
    return failed(_fields.retention_error) || failed(_fields.dedupe_error) || failed(_fields.history_error);
  }

  // A copy with the SQLite history phase's outcome in place of this record's.
  MemoryMaintenanceRunResult with_history(SQLiteHistoryRetentionRunResult history,
                                          std::optional<std::string> history_error) const {
    Fields fields = _fields;
    fields.history = std::move(history);
    fields.history_error = std::move(history_error);
    return MemoryMaintenanceRunResult(std::move(fields));
  }

  bool operator==(const MemoryMaintenanceRunResult&) const = default;

 private:
  Fields _fields;
};

}  // namespace vesk_memory::memory_maintenance
