#include "sqlite/statement_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <utility>

#include "sqlite/errors.hpp"

namespace sqlite {
namespace statement_cache_detail {

// The position of the first character of `sql` that is neither blank nor inside a comment.
std::size_t skip_blanks_and_comments(std::string_view sql) noexcept {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      const std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

bool starts_with_word(std::string_view text, std::string_view upper_word) noexcept {
  if (text.size() < upper_word.size()) return false;
  for (std::size_t i = 0; i < upper_word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != upper_word[i]) return false;
  }
  return text.size() == upper_word.size() || !std::isalpha(static_cast<unsigned char>(text[upper_word.size()]));
}

}  // namespace statement_cache_detail

bool is_dml(std::string_view sql) noexcept {
  using statement_cache_detail::starts_with_word;
  const std::string_view rest = sql.substr(statement_cache_detail::skip_blanks_and_comments(sql));
  return starts_with_word(rest, "INSERT") || starts_with_word(rest, "UPDATE") || starts_with_word(rest, "DELETE") ||
         starts_with_word(rest, "REPLACE");
}

void StatementCache::Finalize::operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }

StatementCache::StatementCache(std::size_t capacity) : _capacity(capacity) {}

StatementCache::~StatementCache() = default;

StatementCache::Entry StatementCache::take(sqlite3* db, std::string_view sql) {
  const auto cached = std::find_if(_entries.begin(), _entries.end(),
                                   [sql](const Cached& candidate) { return candidate.entry.sql == sql; });
  if (cached != _entries.end()) {
    Entry entry = std::move(cached->entry);
    // Order does not matter: eviction goes by last use.
    if (cached != _entries.end() - 1) *cached = std::move(_entries.back());
    _entries.pop_back();
    return entry;
  }
  // SQLite takes the text's length as an int.
  if (sql.size() >= static_cast<std::size_t>(INT_MAX)) raise_for_code(SQLITE_TOOBIG, "query string is too large");
  sqlite3_stmt* prepared = nullptr;
  const int result = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                        &prepared, nullptr);
  StatementPtr statement(prepared);
  if (result != SQLITE_OK) raise_last_error(db, result);
  return {std::string(sql), std::move(statement), is_dml(sql)};
}

void StatementCache::give_back(Entry entry) {
  if (!entry.statement || _capacity == 0) return;
  // Ends the run (a read statement keeps its snapshot until reset) and lets go of the bound
  // values, which the caller owns.
  if (sqlite3_reset(entry.statement.get()) != SQLITE_OK) return;
  sqlite3_clear_bindings(entry.statement.get());
  // The same text may have been prepared again while this one ran: one statement per text.
  if (std::any_of(_entries.begin(), _entries.end(),
                  [&](const Cached& cached) { return cached.entry.sql == entry.sql; })) {
    return;
  }
  if (_entries.size() >= _capacity) {
    const auto oldest = std::min_element(_entries.begin(), _entries.end(), [](const Cached& a, const Cached& b) {
      return a.last_used < b.last_used;
    });
    if (oldest != _entries.end() - 1) *oldest = std::move(_entries.back());
    _entries.pop_back();
  }
  _entries.push_back({std::move(entry), ++_clock});
}

void StatementCache::clear() noexcept { _entries.clear(); }

}  // namespace sqlite
