// Result-row utilities of the memory clients: caller time strings to UTC, deduplication and
// merging of result rows, and the keyed text hash.
//
//   std::optional<std::string> from = convert_to_utc_iso("2025-01-01");
//   std::optional<std::string> to = convert_to_utc_iso("2025-01-01", /*is_end_time=*/true);
//   std::vector<vesk_core::Chunk> rows = merge_and_dedupe_chunks(memory_rows, graph_rows);
//   std::string digest = hash_text("likes green tea");
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_core/schema.hpp"

namespace vesk_memory::clients {

// The only output format of convert_to_utc_iso(): always UTC, whole seconds, 20 characters.
inline constexpr std::string_view UTC_ISO_FORMAT = "%Y-%m-%dT%H:%M:%SZ";

// A caller's time text as UTC in UTC_ISO_FORMAT, or nothing when it is absent or unreadable.
// The text is trimmed, then read as the first of these shapes that fits:
//   "YYYY-MM-DD HH:mm:ss", "YYYY-MM-DD HH:mm" (seconds 0),
//   "YYYY-MM-DD" (00:00:00, or 23:59:59 when `is_end_time`), "HH:mm:ss" (today, local),
//   else ISO-8601 ("T" or blank separator, optional fraction, optional "Z"/offset).
// A value without an offset is local wall-clock time (TZ), converted with the offset the local
// zone has at that wall time; a value with an offset is converted by it; a fraction is dropped.
// Never throws for bad input. A fixed-shape text whose fields form no valid date or time, and a
// result outside years 1..9999, log the warning "memory_time_parse_failed error_type=%s"
// (ValueError, OverflowError) on "vesk_memory.clients.utils"; other unreadable texts give
// nothing silently.
std::optional<std::string> convert_to_utc_iso(std::optional<std::string> time_str,
                                              bool is_end_time = false);

// One row per dedupe key, ordered by score, highest first (a stable sort). The key is the
// row's id when non-empty; else the SHA-1 of its content trimmed and lower-cased (inner
// whitespace kept) when non-empty; else the row's position, so such rows are all kept.
// Of two rows with one key the later replaces the kept one only when both have a score and
// its score is strictly higher: ties keep the first, and the replacement takes the place of
// the row it replaced. A missing or zero score sorts as 0.0.
// NOTE: a NaN score sorts below every number, never replaces and is never replaced.
// Takes the rows by value: a caller that gives its list up (std::move) saves copying every row.
std::vector<vesk_core::Chunk> dedupe_chunks(std::vector<vesk_core::Chunk> chunks);

namespace detail {

// The argument kinds merge_and_dedupe_chunks() takes; do not use directly. `total`: the rows of
// every argument, so the merged list is allocated at most once.
inline void append_rows(std::vector<vesk_core::Chunk>& out, std::size_t total,
                        const std::vector<vesk_core::Chunk>& rows) {
  out.reserve(total);
  out.insert(out.end(), rows.begin(), rows.end());
}
inline void append_rows(std::vector<vesk_core::Chunk>& out, std::size_t total,
                        const std::optional<std::vector<vesk_core::Chunk>>& rows) {
  if (rows) append_rows(out, total, *rows);
}
inline void append_rows(std::vector<vesk_core::Chunk>& out, std::size_t total, std::vector<vesk_core::Chunk>&& rows) {
  if (out.empty()) {
    // The first list given up becomes the merged list: its room serves when it has enough.
    out = std::move(rows);
    out.reserve(total);
    return;
  }
  out.reserve(total);
  out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}
inline void append_rows(std::vector<vesk_core::Chunk>& out, std::size_t total,
                        std::optional<std::vector<vesk_core::Chunk>>&& rows) {
  if (rows) append_rows(out, total, std::move(*rows));
}
inline void append_rows(std::vector<vesk_core::Chunk>&, std::size_t, std::nullopt_t) {}

// How many rows an argument holds, so the merged list is allocated once.
inline std::size_t rows_in(const std::vector<vesk_core::Chunk>& rows) { return rows.size(); }
inline std::size_t rows_in(const std::optional<std::vector<vesk_core::Chunk>>& rows) {
  return rows ? rows->size() : 0;
}
inline std::size_t rows_in(std::nullopt_t) { return 0; }

}  // namespace detail

// dedupe_chunks() over the rows of every list, in argument order. Each argument is a
// std::vector<Chunk>, a std::optional of one, or std::nullopt; absent and empty lists are
// skipped. With no arguments the result is empty. Lists handed over as rvalues are moved
// from; the others are copied.
template <class... ChunkLists>
std::vector<vesk_core::Chunk> merge_and_dedupe_chunks(ChunkLists&&... chunk_lists) {
  std::vector<vesk_core::Chunk> all;
  const std::size_t total = (std::size_t{0} + ... + detail::rows_in(chunk_lists));
  (detail::append_rows(all, total, std::forward<ChunkLists>(chunk_lists)), ...);
  return dedupe_chunks(std::move(all));
}

// HMAC-SHA256 of the UTF-8 text, as 64 lower-case hex digits, under the key
// salt + "|" + PEPPER, where salt is the first 32 hex digits of SHA-256(text + "_lumo_frag").
// Deterministic across calls and processes; nothing is normalised.
// Throws host::RuntimeError "Failed to hash text: encoding error: <reason>" for text that is
// not well-formed UTF-8 (a stray byte or an encoded surrogate), with the UnicodeEncodeError
// (a host::ValueError) attached as its cause.
std::string hash_text(std::string_view text);

}  // namespace vesk_memory::clients
