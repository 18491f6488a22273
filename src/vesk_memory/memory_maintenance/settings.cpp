/*
 * Builds checked maintenance settings from caller-supplied fields or from environment variables,
 * and works out when the weekly slot falls. Both routes meet in a record with 64-bit integers,
 * pass through one check that gathers the range errors before it throws, and end in the private
 * constructor, which stores the values as they come. The environment route also logs unknown names
 * and unreadable values, without altering what is read. The slot queries compare the stored
 * weekday text directly, so they depend on it being in its short form.
 */
#include "vesk_memory/memory_maintenance/settings.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/number_text.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/dedupe/semantic/helpers.hpp"
#include "vesk_memory/utils/validation_problems.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

using Fields = MemoryMaintenanceSettings::Fields;

// The defaults of Fields use the header's copies while from_env uses the dedupe module's, so a
// value changed on one side only would make the two disagree; here it stops the build instead.
static_assert(detail::DEDUP_ENABLED_DEFAULT == dedupe::DEFAULT_MEMORY_DEDUP_ENABLED);
static_assert(detail::DEDUP_SIMILARITY_THRESHOLD_DEFAULT == dedupe::DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD);
static_assert(detail::DEDUP_MAX_CANDIDATES_PER_ANCHOR_DEFAULT == dedupe::DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR);
static_assert(detail::DEDUP_MAX_TARGET_MEMORIES_DEFAULT == dedupe::DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES);
static_assert(detail::DEDUP_LOOKBACK_DAYS_DEFAULT == dedupe::DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS);

constexpr std::string_view MODEL = "MemoryMaintenanceSettings";

// The fields' values before the int width is applied: the environment reads 64-bit numbers.
struct WideFields {
  bool retention_enabled;
  bool dedupe_enabled;
  double similarity_threshold;
  std::string cron_day;
  long long cron_hour;
  long long cron_minute;
  long long max_candidates_per_anchor;
  long long max_target_memories;
  long long lookback_days;
  long long retention_days;
};

// The initializers are positional and must follow the declaration order of WideFields. Two swapped
// integers would still compile.
WideFields widen(Fields fields) {
  return {fields.retention_enabled,   fields.dedupe_enabled,          fields.similarity_threshold,
          std::move(fields.cron_day), fields.cron_hour,               fields.cron_minute,
          fields.max_candidates_per_anchor, fields.max_target_memories, fields.lookback_days,
          fields.retention_days};
}

using utils::ValidationProblems;

// Adds at most one problem and does not throw, so a single error can name several fields. The
// default upper bound is what lets check narrow to int later: with a 32-bit int, 3000000000
// lookback days is reported here instead of being cut to another number.
void check_range(ValidationProblems& problems, std::string_view field, long long value, long long low,
                 long long high = INT_MAX) {
  if (value < low) problems.add(field, "Input should be greater than or equal to " + std::to_string(low));
  else if (value > high) problems.add(field, "Input should be less than or equal to " + std::to_string(high));
}

// Both bounds are inclusive. An infinity needs no case of its own, since it fails one of them.
void check_range(ValidationProblems& problems, std::string_view field, double value, double low, double high) {
  // NaN compares false with everything: it would pass both bounds unseen.
  if (std::isnan(value)) problems.add(field, "Input should be a finite number");
  else if (value < low) problems.add(field, "Input should be greater than or equal to " + host::py_repr(low));
  else if (value > high) problems.add(field, "Input should be less than or equal to " + host::py_repr(high));
}

// The logger is fetched on the first warning and kept in a static, so settings that give no
// warning do not ask for one.
vesk_core::Logger& maintenance_settings_logger() {
  static const auto instance = vesk_core::LoggerManager().get_logger("vesk_memory.memory_maintenance.settings");
  return *instance;
}

// Every field check, then the weekday; the checked values with the weekday's short form.
Fields check(WideFields wide) {
  ValidationProblems problems(MODEL);
  check_range(problems, "similarity_threshold", wide.similarity_threshold, dedupe::MIN_THRESHOLD,
              dedupe::MAX_THRESHOLD);
  check_range(problems, "cron_hour", wide.cron_hour, 0, 23);
  check_range(problems, "cron_minute", wide.cron_minute, 0, 59);
  check_range(problems, "max_candidates_per_anchor", wide.max_candidates_per_anchor, 1);
  check_range(problems, "max_target_memories", wide.max_target_memories, 0);
  check_range(problems, "lookback_days", wide.lookback_days, 0);
  check_range(problems, "retention_days", wide.retention_days, 1);
  // Throws if any range check failed, so what follows sees only numbers within bounds. Hour 24
  // with minute 60 gives one error naming both; a bad weekday beside them is not mentioned until
  // the numbers are right.
  problems.raise_if_any();
  // Anything below the minimum, and NaN, has already thrown, so this matches the minimum itself.
  if (wide.similarity_threshold <= dedupe::MIN_THRESHOLD) {
    // Accepted, as the range says, but every pair of a partition's memories is at least that
    // similar: a run would merge unrelated memories into one.
    maintenance_settings_logger().warning(
        "memory_maintenance_settings_threshold_merges_everything similarity_threshold=%s cause=every two memories "
        "of one owner are at least that similar, so a dedupe run merges unrelated memories into one; a threshold "
        "such as %s merges near-duplicates only",
        host::py_repr(wide.similarity_threshold), host::py_repr(dedupe::DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD));
  }

  std::string cron_day;
  try {
    cron_day = dedupe::_normalize_weekday_alias(wide.cron_day);
  } catch (const host::ValueError& e) {
    // The alias error is recast as a validation problem with no field name, so callers have one
    // error type to catch. With a problem just added, raise_if_any throws, and the return below is
    // not reached with an empty cron_day.
    problems.add("", "Value error, " + e.message());
    problems.raise_if_any();
  }
  // The casts lose nothing, because each integer was held to INT_MAX or less above. The order must
  // match the declaration order of Fields.
  return {wide.retention_enabled,
          wide.dedupe_enabled,
          wide.similarity_threshold,
          std::move(cron_day),
          static_cast<int>(wide.cron_hour),
          static_cast<int>(wide.cron_minute),
          static_cast<int>(wide.max_candidates_per_anchor),
          static_cast<int>(wide.max_target_memories),
          static_cast<int>(wide.lookback_days),
          static_cast<int>(wide.retention_days)};
}

// The texts a switch reads as off; anything else but the on texts is read as off too, unnamed.
constexpr std::string_view MAINTENANCE_SWITCH_OFF_TEXTS[] = {"0", "false", "no", "n", "off"};

// The environment's readers are lenient: a value they cannot read is taken as off, or as the
// default. That reading stays; the line says which variable, what it held and what it takes.
void warn_unread_maintenance_env_value(std::string_view name, std::string_view value, const std::string& read_as,
                                       std::string_view accepted) {
  // The cut to 80 bytes comes before quoting, so a very long value cannot fill the log line.
  const std::string shown = host::py_repr_text(std::string(value.substr(0, 80)));
  maintenance_settings_logger().warning(
      "memory_maintenance_env_value_unread variable=%s value=%s read_as=%s cause=%s=%s is no value it reads, so "
      "it is taken as %s; it takes %s",
      name, shown, read_as, name, shown, read_as, accepted);
}

// The dedupe parser alone decides the result; the rest only chooses whether to warn. An unset
// variable or an "on" reading returns at once. Otherwise the text is trimmed and lower-cased
// before it is looked up, so " OFF " stays quiet, while "enabled" is read as off with a warning.
bool read_maintenance_switch(std::string_view name, const std::optional<std::string>& value, bool fallback) {
  const bool on = dedupe::_parse_bool_env(value, fallback);
  if (!value || on) return on;
  const std::string text = host::lower(host::py_strip(*value));
  if (std::ranges::find(MAINTENANCE_SWITCH_OFF_TEXTS, text) == std::end(MAINTENANCE_SWITCH_OFF_TEXTS))
    warn_unread_maintenance_env_value(name, *value, "off",
                                      "1, true, yes, y or on for on, and 0, false, no, n or off for off");
  return on;
}

// The probe with try_py_int serves only the warning; the returned number comes from the dedupe
// parser. "30d" is logged and gives the fallback. A readable number is not judged here: an hour of
// "25" passes without a warning and is refused later by check.
long long read_maintenance_whole_number(std::string_view name, const std::optional<std::string>& value,
                                        long long fallback) {
  if (value && !host::try_py_int(host::py_strip(*value)))
    warn_unread_maintenance_env_value(name, *value, "the default " + std::to_string(fallback),
                                      "a whole number, such as 30 (no unit)");
  return dedupe::_parse_int_env(value, fallback);
}

// Works as the whole-number reader does: "high" is logged and gives the fallback, while "1.5" is
// readable, passes quietly and is left for check to refuse.
double read_maintenance_number(std::string_view name, const std::optional<std::string>& value, double fallback) {
  if (value && !host::try_py_float(host::py_strip(*value)))
    warn_unread_maintenance_env_value(name, *value, "the default " + host::py_repr(fallback), "a number, such as 0.9");
  return dedupe::_parse_float_env(value, fallback);
}

// The maintenance family's variables, as the library reads them.
constexpr std::string_view MAINTENANCE_ENV_NAMES[] = {
    MEMORY_RETENTION_ENABLED_ENV,
    MEMORY_RETENTION_CRON_DAY_ENV,
    MEMORY_RETENTION_CRON_HOUR_ENV,
    MEMORY_RETENTION_CRON_MINUTE_ENV,
    MEMORY_RETENTION_DAYS_ENV,
    dedupe::MEMORY_DEDUP_ENABLED_ENV,
    dedupe::MEMORY_DEDUP_SIMILARITY_THRESHOLD_ENV,
    dedupe::MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR_ENV,
    dedupe::MEMORY_DEDUP_MAX_TARGET_MEMORIES_ENV,
    dedupe::MEMORY_DEDUP_LOOKBACK_DAYS_ENV,
};
// What a variable of the family begins with; "MEMORY_DEDUP" takes "MEMORY_DEDUPE_..." too.
constexpr std::string_view MAINTENANCE_ENV_PREFIXES[] = {"MEMORY_RETENTION", "MEMORY_DEDUP", "MEMORY_MAINTENANCE"};

// Levenshtein distance, kept in one row instead of a full table. After round i, row[j] is the cost
// of turning the first i letters of a into the first j letters of b; the first loop fills the row
// for an empty a. "DAY" against "DAYS" gives 1.
std::size_t maintenance_env_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's value for j - 1, which row[j - 1] has already lost by the time
    // row[j] is computed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The cheapest of dropping a letter of a, adding a letter of b, and keeping or replacing
      // one.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// How many of the words of `a` ("_" between them) are words of `b`.
int maintenance_env_shared_words(std::string_view a, std::string_view b) {
  auto words_of = [](std::string_view text) {
    std::vector<std::string_view> words;
    // When no "_" is left, find gives npos, min turns it into the text's end, and start then
    // passes the end and stops the loop. "A_B" gives "A" and "B"; the "<=" makes a trailing "_"
    // give a last empty word.
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = std::min(text.find('_', start), text.size());
      words.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return words;
  };
  const std::vector<std::string_view> theirs = words_of(b);
  int shared = 0;
  // A word that occurs twice in a is counted twice.
  for (std::string_view word : words_of(a)) shared += std::ranges::find(theirs, word) != theirs.end() ? 1 : 0;
  return shared;
}

// A variable named like the family's that the library does not read does nothing, silently: it is
// named, with the known name closest to it.
void warn_unknown_maintenance_env_names(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const bool in_family = std::ranges::any_of(MAINTENANCE_ENV_PREFIXES, [&](std::string_view prefix) {
      return std::string_view(name).starts_with(prefix);
    });
    // Every variable that from_env reads has to be in MAINTENANCE_ENV_NAMES, or it would be
    // reported as having no effect although it is used.
    if (!in_family || std::ranges::find(MAINTENANCE_ENV_NAMES, std::string_view(name)) != std::end(MAINTENANCE_ENV_NAMES))
      continue;
    // The known name sharing most whole words with it, then the fewest letters apart.
    const std::string_view meant = *std::ranges::min_element(MAINTENANCE_ENV_NAMES, {}, [&](std::string_view known) {
      // Pairs compare by their first member, negated so that more shared words sort lower; the
      // distance only breaks ties. MEMORY_RETENTION_HOUR therefore leads to
      // MEMORY_RETENTION_CRON_HOUR, with three shared words at distance 5, and not to
      // MEMORY_RETENTION_DAYS, with two at distance 4.
      return std::pair{-maintenance_env_shared_words(name, known), maintenance_env_distance(name, known)};
    });
    maintenance_settings_logger().warning(
        "memory_maintenance_env_unknown variable=%s probably_meant=%s cause=the library reads no variable %s, so it "
        "changes nothing; the maintenance settings are read from %s and its family",
        name, meant, name, meant);
  }
}

// Every variable name of the process's environment.
std::vector<std::string> process_env_names() {
  std::vector<std::string> names;
  // The array ends with a null pointer, and environ itself can be null, for instance after
  // clearenv.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The name is copied, so the list does not point into the environment's storage. An entry
    // without "=" is kept whole, as substr limits npos to the text's length.
    names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

// The result indexes WEEKDAY_INDEX_TO_ALIAS. Flooring, unlike truncation, also puts times before
// 1970 on the right day.
int weekday_index(host::LocalTime local) {
  const std::chrono::weekday day{std::chrono::floor<std::chrono::days>(local)};
  return static_cast<int>(day.iso_encoding()) - 1;  // Monday 0 .. Sunday 6
}

}  // namespace

// Skips check, so the defaults must be in range by themselves and the default weekday must already
// be in its short form.
MemoryMaintenanceSettings::MemoryMaintenanceSettings() : MemoryMaintenanceSettings(Checked{}, Fields{}) {}

// Does no checking: it takes either the defaults or what check returned. The members are const, so
// this list is the one place where they get their values.
MemoryMaintenanceSettings::MemoryMaintenanceSettings(Checked, Fields fields)
    : retention_enabled(fields.retention_enabled),
      dedupe_enabled(fields.dedupe_enabled),
      similarity_threshold(fields.similarity_threshold),
      cron_day(std::move(fields.cron_day)),
      cron_hour(fields.cron_hour),
      cron_minute(fields.cron_minute),
      max_candidates_per_anchor(fields.max_candidates_per_anchor),
      max_target_memories(fields.max_target_memories),
      lookback_days(fields.lookback_days),
      retention_days(fields.retention_days) {}

// The integers are widened only so that both factories share one check and report the same errors.
MemoryMaintenanceSettings MemoryMaintenanceSettings::create(Fields fields) {
  return MemoryMaintenanceSettings(Checked{}, check(widen(std::move(fields))));
}

// Warnings about names and values are logged before check runs, so they appear even when the call
// ends in a ValidationError.
MemoryMaintenanceSettings MemoryMaintenanceSettings::from_env(
    const std::optional<std::map<std::string, std::string>>& env) {
  // The two lambdas below read through this one, so the choice between map and process environment
  // is made in one place.
  const auto read = [&env](std::string_view name) -> std::optional<std::string> {
    if (!env) return host::getenv(name);
    const auto found = env->find(std::string(name));
    if (found == env->end()) return std::nullopt;
    return found->second;
  };
  const auto flag = [&read](std::string_view name, bool fallback) {
    return read_maintenance_switch(name, read(name), fallback);
  };
  const auto number = [&read](std::string_view name, long long fallback) {
    return read_maintenance_whole_number(name, read(name), fallback);
  };

  // The names come from the same source as the values: when a map is given, stray variables of the
  // process are not reported.
  std::vector<std::string> names;
  if (env) {
    for (const auto& [name, value] : *env) names.push_back(name);
  } else {
    names = process_env_names();
  }
  warn_unknown_maintenance_env_names(names);

  // Each variable is read once, in field order.
  WideFields wide;
  // The numbers and flags in wide start uninitialized, so each needs its assignment before check
  // reads it, as would any field added to WideFields.
  wide.retention_enabled = flag(MEMORY_RETENTION_ENABLED_ENV, DEFAULT_MEMORY_RETENTION_ENABLED);
  wide.dedupe_enabled = flag(dedupe::MEMORY_DEDUP_ENABLED_ENV, dedupe::DEFAULT_MEMORY_DEDUP_ENABLED);
  wide.similarity_threshold = read_maintenance_number(dedupe::MEMORY_DEDUP_SIMILARITY_THRESHOLD_ENV,
                                          read(dedupe::MEMORY_DEDUP_SIMILARITY_THRESHOLD_ENV),
                                          dedupe::DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD);
  // Only an unset day takes the default: a set one, even empty, is judged as given.
  wide.cron_day = read(MEMORY_RETENTION_CRON_DAY_ENV).value_or(std::string(DEFAULT_MEMORY_RETENTION_CRON_DAY));
  wide.cron_hour = number(MEMORY_RETENTION_CRON_HOUR_ENV, DEFAULT_MEMORY_RETENTION_CRON_HOUR);
  wide.cron_minute = number(MEMORY_RETENTION_CRON_MINUTE_ENV, DEFAULT_MEMORY_RETENTION_CRON_MINUTE);
  wide.max_candidates_per_anchor = number(dedupe::MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR_ENV,
                                          dedupe::DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR);
  wide.max_target_memories =
      number(dedupe::MEMORY_DEDUP_MAX_TARGET_MEMORIES_ENV, dedupe::DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES);
  wide.lookback_days = number(dedupe::MEMORY_DEDUP_LOOKBACK_DAYS_ENV, dedupe::DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS);
  wide.retention_days = number(MEMORY_RETENTION_DAYS_ENV, DEFAULT_MEMORY_RETENTION_DAYS);
  return MemoryMaintenanceSettings(Checked{}, check(std::move(wide)));
}

// Weekday, hour and minute all come from a single clock reading, so they cannot fall on two sides
// of midnight.
bool MemoryMaintenanceSettings::should_run_at(std::optional<host::UtcTime> current_time) const {
  const host::LocalDateTime local = host::to_local(current_time.value_or(host::system_clock().now()));
  if (dedupe::WEEKDAY_INDEX_TO_ALIAS[weekday_index(local.time)] != cron_day) return false;
  // Splits the time since local midnight and ignores the seconds. For a 01:00 slot, 01:00:00 and
  // 01:00:59 both match and 01:01:00 does not, so a caller asking twice within the minute gets
  // true twice.
  const std::chrono::hh_mm_ss clock{local.time - std::chrono::floor<std::chrono::days>(local.time)};
  return clock.hours().count() == cron_hour && clock.minutes().count() == cron_minute;
}

std::optional<host::LocalDateTime> MemoryMaintenanceSettings::scheduled_run_at(host::UtcTime current_time) const {
  const host::LocalDateTime local = host::to_local(current_time);
  if (dedupe::WEEKDAY_INDEX_TO_ALIAS[weekday_index(local.time)] != cron_day) return std::nullopt;
  const auto day = std::chrono::floor<std::chrono::days>(local.time);
  const host::LocalTime slot = day + std::chrono::hours(cron_hour) + std::chrono::minutes(cron_minute);
  // The slot's own instant counts as reached. With "sat" at 01:00, Saturday 00:59 gives nothing,
  // 01:00 and 23:30 both give Saturday 01:00, and Sunday 00:10 fails the weekday test above.
  if (local.time < slot) return std::nullopt;
  return host::LocalDateTime{slot, local.utc_offset};
}

host::LocalDateTime MemoryMaintenanceSettings::next_run_at(host::UtcTime current_time) const {
  const host::LocalDateTime local = host::to_local(current_time);
  const auto today = std::chrono::floor<std::chrono::days>(local.time);
  // Eight days are tried, not seven, because today's weekday may be the right one with its slot
  // already past. With "sat" at 01:00, Saturday 00:30 finds today at once, while Saturday 02:00
  // goes on to ahead = 7.
  for (int ahead = 0; ahead <= 7; ++ahead) {
    const auto day = today + std::chrono::days(ahead);
    if (dedupe::WEEKDAY_INDEX_TO_ALIAS[weekday_index(day)] != cron_day) continue;
    const host::LocalTime slot = day + std::chrono::hours(cron_hour) + std::chrono::minutes(cron_minute);
    // Strict, so at the slot's exact instant this gives the slot a week later, while
    // scheduled_run_at gives the current one.
    if (slot > local.time) return host::LocalDateTime{slot, local.utc_offset};
  }
  // Unreached: the weekday comes round within seven days, and its slot a week on is ahead.
  return host::LocalDateTime{today + std::chrono::days(7), local.utc_offset};
}

// The list is kept by hand: a new field must be added here, whereas the defaulted comparison picks
// it up by itself.
std::string MemoryMaintenanceSettings::to_string() const {
  return "retention_enabled=" + host::py_repr(retention_enabled) +
         " dedupe_enabled=" + host::py_repr(dedupe_enabled) +
         " similarity_threshold=" + host::py_repr(similarity_threshold) +
         " cron_day=" + host::py_repr(cron_day) +
         " cron_hour=" + host::py_repr(cron_hour) +
         " cron_minute=" + host::py_repr(cron_minute) +
         " max_candidates_per_anchor=" + host::py_repr(max_candidates_per_anchor) +
         " max_target_memories=" + host::py_repr(max_target_memories) +
         " lookback_days=" + host::py_repr(lookback_days) +
         " retention_days=" + host::py_repr(retention_days);
}

}  // namespace vesk_memory::memory_maintenance
