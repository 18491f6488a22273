#include "vesk_memory/dedupe/semantic/helpers.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <set>
#include <tuple>
#include <unordered_set>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "host/time.hpp"
#include "vesk_memory/utils/memory_partition.hpp"

namespace vesk_memory::dedupe {

namespace {

using vesk_core::Chunk;

constexpr std::string_view TRUE_TEXTS[] = {"1", "true", "yes", "y", "on"};

const host::Json& null_json() {
  static const host::Json null_value;
  return null_value;
}

// The entry `key` of a metadata mapping, or null when the metadata is no mapping or lacks it.
const host::Json& metadata_entry(const host::Json& metadata, std::string_view key) {
  if (!metadata.is_object()) return null_json();
  const auto found = metadata.find(key);
  return found == metadata.end() ? null_json() : *found;
}

// The row's content; the rules rely on every row having one.
const std::string& content_of(const Chunk& chunk) {
  if (!chunk.content) throw host::TypeError("memory content must be text");
  return *chunk.content;
}

bool has_system_prefix(std::string_view key) {
  return std::ranges::any_of(detail::SYSTEM_METADATA_PREFIXES,
                             [key](std::string_view prefix) { return key.starts_with(prefix); });
}

// The canonical ranking: the greater key wins.
struct RankingKey {
  bool important;
  double recency;
  std::size_t length;
  const std::string* id;

  bool operator>(const RankingKey& other) const {
    // std::string compares bytes as unsigned, which is code-point order for UTF-8.
    return std::tie(important, recency, length, *id) >
           std::tie(other.important, other.recency, other.length, *other.id);
  }
};

RankingKey ranking_key(const Chunk& chunk) {
  return {_chunk_is_important(chunk), _resolve_memory_recency(chunk),
          host::code_point_length(content_of(chunk)), &chunk.id};
}

}  // namespace

bool detail::is_system_metadata_key(std::string_view key) noexcept {
  return std::ranges::find(SYSTEM_METADATA_KEYS, key) != SYSTEM_METADATA_KEYS.end();
}

// ---- Run parameter checks -------------------------------------------------------------------

long long _validate_max_candidates_per_anchor(long long value) {
  if (value < 1) throw host::in_own_words(host::ValueError("max_candidates_per_anchor must be at least 1"));
  return value;
}

long long _validate_max_target_memories(long long value) {
  if (value < 0) throw host::in_own_words(host::ValueError("max_target_memories must be at least 0"));
  return value;
}

long long _validate_lookback_days(long long value) {
  if (value < 0) throw host::in_own_words(host::ValueError("lookback_days must be at least 0"));
  return value;
}

std::optional<host::UtcTime> _build_lookback_since_utc(long long lookback_days,
                                                       const host::Clock& clock) {
  using std::chrono::microseconds;
  if (lookback_days <= 0) return std::nullopt;
  const host::UtcTime now = clock.now();
  constexpr std::chrono::sys_days EARLIEST{std::chrono::year{1} / std::chrono::January / 1};
  const microseconds span = now - host::UtcTime{EARLIEST};
  constexpr microseconds DAY = std::chrono::hours{24};
  // Compared in whole days first: the product itself could leave the 64-bit range.
  if (lookback_days > span / DAY) throw host::OverflowError("date value out of range");
  return now - lookback_days * DAY;
}

// ---- Environment parsers ----------------------------------------------------------------------

bool _parse_bool_env(std::optional<std::string_view> value, bool default_value) {
  if (!value) return default_value;
  const std::string text = host::lower(host::py_strip(*value));
  return std::ranges::find(TRUE_TEXTS, text) != std::end(TRUE_TEXTS);
}

double _parse_float_env(std::optional<std::string_view> value, double default_value) {
  if (!value) return default_value;
  return host::try_py_float(host::py_strip(*value)).value_or(default_value);
}

long long _parse_int_env(std::optional<std::string_view> value, long long default_value) {
  if (!value) return default_value;
  return host::try_py_int(host::py_strip(*value)).value_or(default_value);
}

std::string _normalize_weekday_alias(std::string_view value) {
  const std::string alias = host::lower(host::py_strip(value));
  for (const auto& [accepted, short_form] : detail::WEEKDAY_ALIASES)
    if (accepted == alias) return std::string(short_form);
  throw host::ValueError("cron_day must be a valid weekday alias such as 'sat' or 'saturday'");
}

double _validate_similarity_threshold(double value) {
  // Written so that NaN fails too.
  if (!(value >= MIN_THRESHOLD && value <= MAX_THRESHOLD))
    throw host::in_own_words(host::ValueError("similarity_threshold must be between 0.0 and 1.0"));
  return value;
}

// ---- Row rules ----------------------------------------------------------------------------------

std::optional<std::string> _normalize_text(const host::Json& value) {
  return utils::normalize_memory_metadata_text(value);
}

bool _chunk_is_important(const Chunk& chunk) { return utils::is_important_memory(&chunk.metadata); }

std::optional<host::UtcTime> _parse_timestamp(const host::Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = host::py_strip(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  std::string with_offsets;
  with_offsets.reserve(text.size());
  for (char c : text) {
    if (c == 'Z') with_offsets += "+00:00";
    else with_offsets += c;
  }
  const auto parsed = host::parse_iso8601(with_offsets);
  if (!parsed) return std::nullopt;
  if (!parsed->aware()) return parsed->wall_as_utc();
  try {
    return parsed->to_utc();
  } catch (const host::OverflowError&) {
    return std::nullopt;  // year 1 with a positive offset, or year 9999 with a negative one
  }
}

double _resolve_memory_recency(const Chunk& chunk) {
  for (std::string_view key : {"updated_at", "created_at"}) {
    const auto instant = _parse_timestamp(metadata_entry(chunk.metadata, key));
    if (instant) {
      // Exact microseconds divided once: the same double as Python's timestamp().
      return static_cast<double>(instant->time_since_epoch().count()) / 1e6;
    }
  }
  return -std::numeric_limits<double>::infinity();
}

const Chunk& _select_canonical_memory(const std::vector<Chunk>& group) {
  if (group.empty()) throw host::ValueError("a duplicate group needs at least one memory");
  const Chunk* best = &group.front();
  RankingKey best_key = ranking_key(*best);
  for (std::size_t i = 1; i < group.size(); ++i) {
    RankingKey key = ranking_key(group[i]);
    if (key > best_key) {
      best = &group[i];
      best_key = key;
    }
  }
  return *best;
}

host::Json _extract_custom_metadata(const Chunk& chunk) {
  host::Json custom = host::Json::object();
  if (!chunk.metadata.is_object()) return custom;
  for (const auto& [key, value] : chunk.metadata.items()) {
    if (detail::is_system_metadata_key(key) || has_system_prefix(key)) continue;
    custom[key] = value;
  }
  return custom;
}

std::vector<std::string> _find_conflicting_custom_metadata_keys(const Chunk& left,
                                                                const Chunk& right) {
  const host::Json left_custom = _extract_custom_metadata(left);
  const host::Json right_custom = _extract_custom_metadata(right);
  // An ordered set: each key once, in code-point order.
  std::set<std::string> conflicts;
  auto compare = [&](const host::Json& one, const host::Json& other) {
    for (const auto& [key, value] : one.items()) {
      if (!host::py_equal(value, metadata_entry(other, key))) conflicts.insert(key);
    }
  };
  compare(left_custom, right_custom);
  compare(right_custom, left_custom);
  return {conflicts.begin(), conflicts.end()};
}

std::string _build_merged_content(const Chunk& canonical, const std::vector<Chunk>& group) {
  std::vector<const Chunk*> ordered{&canonical};
  for (const Chunk& row : group)
    if (row.id != canonical.id) ordered.push_back(&row);

  // Each row's content is one part, kept whole: a row's own text is never split, so pieces it
  // repeats stay. A row adds nothing when its whole text is, apart from case and surrounding
  // space, a part already taken or one of the "; "-separated pieces of one: that text is held
  // word for word already (a row merged on an earlier run whose duplicate is still stored).
  std::unordered_set<std::string> seen_parts;
  std::unordered_set<std::string> seen_pieces;
  std::string merged;
  bool any = false;
  for (const Chunk* row : ordered) {
    const std::string part = host::py_strip(content_of(*row));
    if (part.empty()) continue;
    std::string folded = host::casefold(part);
    if (seen_parts.contains(folded) || seen_pieces.contains(folded)) continue;
    for (const std::string& piece : host::py_split(part, MERGED_CONTENT_SEPARATOR)) {
      const std::string trimmed = host::py_strip(piece);
      if (!trimmed.empty()) seen_pieces.insert(host::casefold(trimmed));
    }
    seen_parts.insert(std::move(folded));
    if (any) merged += MERGED_CONTENT_SEPARATOR;
    merged += part;
    any = true;
  }
  return any ? merged : content_of(canonical);
}

std::optional<double> _max_score(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  double best = values.front();
  for (double value : values)
    if (value > best) best = value;
  return best;
}

}  // namespace vesk_memory::dedupe
