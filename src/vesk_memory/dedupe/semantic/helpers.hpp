// Semantic dedupe settings and row rules: the constants and environment parsers of the dedupe
// run, the checks of its parameters, the weekday aliases, the lookback bound, and the rules
// that pick a duplicate group's canonical row, compare custom metadata and merge contents.
//
//   double threshold = _validate_similarity_threshold(
//       _parse_float_env(host::getenv(MEMORY_DEDUP_SIMILARITY_THRESHOLD_ENV),
//                        DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD));
//   const Chunk& keep = _select_canonical_memory(group);
//   std::string content = _build_merged_content(keep, group);
//
// Everything here is a function of its arguments and constants (the lookback bound also reads
// its clock): no state, no logging, safe from any thread. The names beginning with an
// underscore are shared by the dedupe modules and the maintenance settings only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "vesk_core/schema.hpp"

namespace vesk_memory::dedupe {

// ---- Environment variables and their defaults --------------------------------------------

inline constexpr std::string_view MEMORY_DEDUP_ENABLED_ENV = "MEMORY_DEDUP_ENABLED";
inline constexpr std::string_view MEMORY_DEDUP_SIMILARITY_THRESHOLD_ENV =
    "MEMORY_DEDUP_SIMILARITY_THRESHOLD";
inline constexpr std::string_view MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR_ENV =
    "MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR";
inline constexpr std::string_view MEMORY_DEDUP_MAX_TARGET_MEMORIES_ENV =
    "MEMORY_DEDUP_MAX_TARGET_MEMORIES";
inline constexpr std::string_view MEMORY_DEDUP_LOOKBACK_DAYS_ENV = "MEMORY_DEDUP_LOOKBACK_DAYS";

inline constexpr bool DEFAULT_MEMORY_DEDUP_ENABLED = false;
inline constexpr double DEFAULT_MEMORY_DEDUP_SIMILARITY_THRESHOLD = 0.65;
inline constexpr long long DEFAULT_MEMORY_DEDUP_MAX_CANDIDATES_PER_ANCHOR = 100;
// 0 switches the partition-size safeguard off.
inline constexpr long long DEFAULT_MEMORY_DEDUP_MAX_TARGET_MEMORIES = 5000;
// 0 scans the whole store.
inline constexpr long long DEFAULT_MEMORY_DEDUP_LOOKBACK_DAYS = 7;

// ---- Run bounds and sizes -----------------------------------------------------------------

// The accepted similarity thresholds, both bounds included.
inline constexpr double MIN_THRESHOLD = 0.0;
inline constexpr double MAX_THRESHOLD = 1.0;
// Rows asked for per scanner page.
inline constexpr int SCAN_PAGE_SIZE = 100;
// Fewest rows of a duplicate group worth resolving.
inline constexpr int MIN_DUPLICATE_GROUP_SIZE = 2;
// What joins the parts of a merged content.
inline constexpr std::string_view MERGED_CONTENT_SEPARATOR = "; ";
// The longest text, in characters (code points), a merge writes into the kept memory. A merge
// that would go past it is skipped and both memories kept: near-duplicates merged run after run
// would otherwise chain into one ever longer memory, each merge writing the whole of it into the
// history twice, until an embedder refuses the text (a model's input limit of some 8,000 tokens
// is never reached by 4,000 characters of text in any language).
inline constexpr std::size_t MAX_MERGED_CONTENT_CHARS = 4000;

// ---- Reasons of skipped and partial groups, and stored role texts --------------------------

inline constexpr std::string_view SKIP_REASON_INCOMPATIBLE_METADATA = "incompatible_custom_metadata";
inline constexpr std::string_view SKIP_REASON_MULTIPLE_IMPORTANT = "multiple_important_memories";
inline constexpr std::string_view SKIP_REASON_CANONICAL_UPDATE_FAILED = "canonical_update_failed";
// The client could put no deleted duplicate back under its own id (a memory service): nothing of
// the group is changed.
inline constexpr std::string_view SKIP_REASON_DUPLICATES_NOT_RESTORABLE = "duplicates_not_restorable";
// The merged text would pass MAX_MERGED_CONTENT_CHARS: nothing of the group is changed.
inline constexpr std::string_view SKIP_REASON_MERGED_CONTENT_TOO_LONG = "merged_content_too_long";
// Only written in the log line of a partition left alone for its size.
inline constexpr std::string_view SKIP_REASON_TARGET_TOO_LARGE = "target_too_large";
inline constexpr std::string_view PARTIAL_REASON_DELETE_INCOMPLETE = "delete_incomplete";
// The canonical row changed or went after it was read (or merged): its duplicates are kept.
inline constexpr std::string_view PARTIAL_REASON_CANONICAL_CHANGED = "canonical_changed";

inline constexpr std::string_view ROLE_USER = "user";
inline constexpr std::string_view ROLE_ASSISTANT = "assistant";

// ---- Weekdays ---------------------------------------------------------------------------------

// The short form of each weekday number, Monday being 0.
inline constexpr std::array<std::string_view, 7> WEEKDAY_INDEX_TO_ALIAS = {
    "mon", "tue", "wed", "thu", "fri", "sat", "sun"};

namespace detail {

// The timestamp keys of stored metadata.
inline constexpr std::array<std::string_view, 3> TIMESTAMP_METADATA_KEYS = {
    "created_at", "updated_at", "retrieved_at"};

// Metadata keys that never count as custom metadata: the engine's own keys, the library's
// partition and importance keys, and the timestamp keys. "user_preferences" is not one.
inline constexpr std::array<std::string_view, 15> SYSTEM_METADATA_KEYS = {
    "data",         "event",       "role",       "hash",          "user_id",
    "agent_id",     "run_id",      "actor_id",   "source",        "target",
    "is_important", "mark_important_at",         "created_at",    "updated_at",
    "retrieved_at"};

// Key prefixes that never count as custom metadata (the knowledge graph's keys).
inline constexpr std::array<std::string_view, 1> SYSTEM_METADATA_PREFIXES = {"kg_"};

// Each accepted weekday alias (lower case) with its short form.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 18> WEEKDAY_ALIASES = {{
    {"mon", "mon"}, {"monday", "mon"},
    {"tue", "tue"}, {"tues", "tue"}, {"tuesday", "tue"},
    {"wed", "wed"}, {"weds", "wed"}, {"wednesday", "wed"},
    {"thu", "thu"}, {"thur", "thu"}, {"thurs", "thu"}, {"thursday", "thu"},
    {"fri", "fri"}, {"friday", "fri"},
    {"sat", "sat"}, {"saturday", "sat"},
    {"sun", "sun"}, {"sunday", "sun"},
}};

// Whether `key` is one of SYSTEM_METADATA_KEYS (exact, letter case counts).
bool is_system_metadata_key(std::string_view key) noexcept;

}  // namespace detail

// ---- Run parameter checks -------------------------------------------------------------------

// `value` unchanged. Throws ValueError "max_candidates_per_anchor must be at least 1".
long long _validate_max_candidates_per_anchor(long long value);
// `value` unchanged. Throws ValueError "max_target_memories must be at least 0".
long long _validate_max_target_memories(long long value);
// `value` unchanged. Throws ValueError "lookback_days must be at least 0".
long long _validate_lookback_days(long long value);

// The scan's lower bound: `clock`'s reading less exactly `lookback_days` times 24 hours (not
// rounded to a day), or nothing for 0 or fewer days.
// Throws OverflowError "date value out of range" when the bound would fall before year 1.
std::optional<host::UtcTime> _build_lookback_since_utc(long long lookback_days,
                                                       const host::Clock& clock = host::system_clock());

// ---- Environment parsers (an absent value gives the default; they never fail on text) --------

// Trimmed and lower-cased: true for "1", "true", "yes", "y", "on"; false for any other text,
// the empty text included.
bool _parse_bool_env(std::optional<std::string_view> value, bool default_value);
// The trimmed text read as Python's float() reads it ("0.7", "+.7", "7e-1"; also "nan" and
// "inf", which the threshold check refuses); the default for anything else.
double _parse_float_env(std::optional<std::string_view> value, double default_value);
// The trimmed text read as a base-10 integer with an optional sign; the default for anything
// else ("5.0", "1e3", "0x10", "") and for a value beyond 64 bits.
long long _parse_int_env(std::optional<std::string_view> value, long long default_value);

// The short form ("sat") of a weekday alias, trimmed and case-insensitive (" Saturday ").
// Throws ValueError "cron_day must be a valid weekday alias such as 'sat' or 'saturday'".
std::string _normalize_weekday_alias(std::string_view value);

// `value` unchanged. Throws ValueError "similarity_threshold must be between 0.0 and 1.0"
// outside [MIN_THRESHOLD, MAX_THRESHOLD].
// NOTE: not-a-number is refused too: a NaN threshold would make every similarity test false.
double _validate_similarity_threshold(double value);

// ---- Row rules ----------------------------------------------------------------------------------

// The text trimmed of surrounding (Unicode) white space; nothing for a value that is not a
// text or is blank.
std::optional<std::string> _normalize_text(const host::Json& value);

// Whether the row's "is_important" marks it important (the library's one importance rule).
bool _chunk_is_important(const vesk_core::Chunk& chunk);

// A stored time as a UTC instant, or nothing. Only text is read: trimmed, every "Z" read as
// "+00:00", then ISO 8601 (a date alone is its midnight); a time without offset is UTC, never
// local time. Numbers, unreadable text and times outside years 1..9999 give nothing.
std::optional<host::UtcTime> _parse_timestamp(const host::Json& value);

// Seconds since the epoch (with microseconds) of the row's "updated_at", else "created_at",
// whichever parses first; negative infinity when neither does.
double _resolve_memory_recency(const vesk_core::Chunk& chunk);

// The row of `group` to keep: the greatest of (importance, recency, content length in code
// points, id by code point), the earliest row on a full tie. The reference points into `group`.
// Throws ValueError for an empty group and TypeError for a row without content.
const vesk_core::Chunk& _select_canonical_memory(const std::vector<vesk_core::Chunk>& group);
// The result would point into a temporary.
const vesk_core::Chunk& _select_canonical_memory(std::vector<vesk_core::Chunk>&& group) = delete;

// A new mapping of the row's metadata without the system keys and the keys beginning with a
// system prefix (both exact, letter case counts), in stored order, values as stored. Metadata
// that is not a mapping reads as empty.
host::Json _extract_custom_metadata(const vesk_core::Chunk& chunk);

// The custom-metadata keys whose values differ between the rows under Python's equality (a
// missing key reads as null), each once, sorted by code point. Empty: the rows are compatible.
std::vector<std::string> _find_conflicting_custom_metadata_keys(const vesk_core::Chunk& left,
                                                                const vesk_core::Chunk& right);

// The canonical row's content, then each other row's (a row sharing the canonical id adds
// nothing), each trimmed and kept whole, joined by "; ". A blank row adds nothing, and so does
// a row whose text, case-folded, equals a part already taken or one of the "; "-separated
// pieces of such a part (text held word for word already, as after an earlier merge). A
// row's own text is never split or shortened. When no row adds anything: the canonical content
// exactly as stored.
// Throws TypeError for a row without content.
std::string _build_merged_content(const vesk_core::Chunk& canonical,
                                  const std::vector<vesk_core::Chunk>& group);

// The largest of `values` (the first of equal ones), or nothing for none.
std::optional<double> _max_score(const std::vector<double>& values);

}  // namespace vesk_memory::dedupe
