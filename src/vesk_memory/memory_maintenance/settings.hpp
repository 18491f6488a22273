// Configuration for scheduled vector-memory maintenance: which phases run, the weekly slot (in
// the server's local time) in which they run, and the parameters handed to each phase.
//
//   auto settings = MemoryMaintenanceSettings::create({.retention_enabled = true, .cron_day = "Sunday"});
//   auto from_env = MemoryMaintenanceSettings::from_env();       // the process environment, now
//   if (auto slot = settings.scheduled_run_at(clock.now())) ...  // this week's slot, once reached
//
// The local zone is the one host/time reads from TZ at each call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/clock.hpp"
#include "host/time.hpp"

namespace vesk_memory::memory_maintenance {

inline constexpr std::string_view MEMORY_RETENTION_ENABLED_ENV = "MEMORY_RETENTION_ENABLED";
inline constexpr std::string_view MEMORY_RETENTION_CRON_DAY_ENV = "MEMORY_RETENTION_CRON_DAY";
inline constexpr std::string_view MEMORY_RETENTION_CRON_HOUR_ENV = "MEMORY_RETENTION_CRON_HOUR";
inline constexpr std::string_view MEMORY_RETENTION_CRON_MINUTE_ENV = "MEMORY_RETENTION_CRON_MINUTE";
inline constexpr std::string_view MEMORY_RETENTION_DAYS_ENV = "MEMORY_RETENTION_DAYS";

inline constexpr bool DEFAULT_MEMORY_RETENTION_ENABLED = false;
// Days a memory row may go without being retrieved before retention deletes it.
inline constexpr int DEFAULT_MEMORY_RETENTION_DAYS = 90;
inline constexpr std::string_view DEFAULT_MEMORY_RETENTION_CRON_DAY = "sat";
inline constexpr int DEFAULT_MEMORY_RETENTION_CRON_HOUR = 1;
inline constexpr int DEFAULT_MEMORY_RETENTION_CRON_MINUTE = 0;

namespace detail {
// The dedupe module's defaults, repeated so that this header stays light; settings.cpp checks
// at compile time that they are equal.
inline constexpr bool DEDUP_ENABLED_DEFAULT = false;
inline constexpr double DEDUP_SIMILARITY_THRESHOLD_DEFAULT = 0.65;
inline constexpr int DEDUP_MAX_CANDIDATES_PER_ANCHOR_DEFAULT = 100;
inline constexpr int DEDUP_MAX_TARGET_MEMORIES_DEFAULT = 5000;
inline constexpr int DEDUP_LOOKBACK_DAYS_DEFAULT = 7;
}  // namespace detail

// Environment-backed settings for scheduled vector-memory maintenance. Immutable: the fields
// are const and checked once, at construction; copies are independent and may be shared by
// any number of threads.
class MemoryMaintenanceSettings {
 public:
  // The values to build from, each defaulted. Every bound is inclusive.
  struct Fields {
    bool retention_enabled = DEFAULT_MEMORY_RETENTION_ENABLED;
    bool dedupe_enabled = detail::DEDUP_ENABLED_DEFAULT;
    double similarity_threshold = detail::DEDUP_SIMILARITY_THRESHOLD_DEFAULT;  // 0.0 .. 1.0; NaN refused
    std::string cron_day{DEFAULT_MEMORY_RETENTION_CRON_DAY};  // any weekday alias
    int cron_hour = DEFAULT_MEMORY_RETENTION_CRON_HOUR;       // 0 .. 23
    int cron_minute = DEFAULT_MEMORY_RETENTION_CRON_MINUTE;   // 0 .. 59
    int max_candidates_per_anchor = detail::DEDUP_MAX_CANDIDATES_PER_ANCHOR_DEFAULT;  // at least 1
    int max_target_memories = detail::DEDUP_MAX_TARGET_MEMORIES_DEFAULT;              // at least 0
    int lookback_days = detail::DEDUP_LOOKBACK_DAYS_DEFAULT;                          // at least 0
    int retention_days = DEFAULT_MEMORY_RETENTION_DAYS;  // at least 1
  };

  // The record with every default.
  MemoryMaintenanceSettings();

  // Checks every field, then stores `cron_day` in its three-letter form ("sat").
  // Throws ValidationError naming each failing field
  //   "2 validation errors for MemoryMaintenanceSettings\ncron_hour\n  Input should be ...";
  // only when every field passes, a weekday that is no alias gives
  //   "1 validation error for MemoryMaintenanceSettings\n  Value error, cron_day must be a
  //    valid weekday alias such as 'sat' or 'saturday'".
  static MemoryMaintenanceSettings create(Fields fields);

  // Reads the ten variables from `env` when given (an empty map included: nothing else is
  // read), else from the process environment now. An unset variable gives the default; flags
  // are true only for "1", "true", "yes", "y", "on" (trimmed, any case); an unreadable number
  // gives the default; MEMORY_RETENTION_CRON_DAY is used as found, so "" fails. A value read
  // other than as written (a flag "enabled", read as off; a number "30d", read as the default)
  // keeps that reading and logs one warning "memory_maintenance_env_value_unread variable=<name>
  // value=<value> read_as=<reading> cause=..." naming what the variable takes.
  // Throws ValidationError as create() does, for a number outside its bounds too (beyond int:
  // the field is named with the int bound).
  static MemoryMaintenanceSettings from_env(
      const std::optional<std::map<std::string, std::string>>& env = std::nullopt);

  // True when either phase runs.
  bool enabled() const noexcept { return retention_enabled || dedupe_enabled; }

  // Whether `current_time` (now when absent) falls in the slot's minute, in local time.
  bool should_run_at(std::optional<host::UtcTime> current_time = std::nullopt) const;

  // This week's slot as a local wall time with the offset in force at `current_time`, when
  // `current_time` is on the slot's local weekday at or after the slot's hour and minute;
  // otherwise nothing. There is no upper limit within the day.
  // NOTE: the offset is not looked up again for the slot's own wall time, so on a day the
  // offset changes the slot keeps the current offset.
  std::optional<host::LocalDateTime> scheduled_run_at(host::UtcTime current_time) const;
  // The first slot after `current_time`: this week's when still ahead, else next week's (a slot
  // set minutes in the past is a week away). Same offset rule as scheduled_run_at.
  host::LocalDateTime next_run_at(host::UtcTime current_time) const;

  // Every field as name=value in declaration order, booleans as True/False and texts quoted:
  // "retention_enabled=False dedupe_enabled=False similarity_threshold=0.65 cron_day='sat' ..."
  std::string to_string() const;

  bool operator==(const MemoryMaintenanceSettings&) const = default;

  const bool retention_enabled;
  const bool dedupe_enabled;
  const double similarity_threshold;
  const std::string cron_day;
  const int cron_hour;
  const int cron_minute;
  const int max_candidates_per_anchor;
  const int max_target_memories;
  const int lookback_days;
  const int retention_days;

 private:
  struct Checked {};
  MemoryMaintenanceSettings(Checked, Fields fields);
};

}  // namespace vesk_memory::memory_maintenance
