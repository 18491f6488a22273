/*
 * Reports configuration mistakes as a MemoryConfigurationError that names the offending key and,
 * where one is close enough, the name probably meant. An unknown name goes through an
 * edit-distance search, whose result shapes the message before refuse_configuration throws. Two
 * further helpers inspect conversation-store paths and leave any refusal to their caller.
 */
#include "vesk_memory/configuration/shared/config_names.hpp"

#include <algorithm>
#include <utility>

#include "host/json.hpp"
#include "host/text.hpp"
#include "vesk_memory/configuration/shared/vocabulary.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::builder {
namespace {

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbouring characters each count one.
std::size_t config_name_edit_distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // d[i][j] is the distance between the first i bytes of `a` and the first j bytes of `b`; row and
  // column 0 stand for an empty prefix. A multi-byte character counts as several units.
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Counts a swap as one step: "lml" against "llm" gives d[1][1] + 1 = 1, where two
      // substitutions would give 2. The bounds on i and j keep the i - 2 and j - 2 indexes valid.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::string closest_known_name(std::string_view name, const std::vector<std::string>& known) {
  // Names here are short; a long one is nobody's slip and would cost a large table.
  constexpr std::size_t kLongestCompared = 256;
  if (name.size() > kLongestCompared) return {};
  // One slip per three bytes, rounded down, but at least one: "llm" allows 1, "embeding" allows 2.
  const std::size_t allowed = std::max<std::size_t>(1, name.size() / 3);
  std::string best;
  // Starting one above the limit lets the single `<` below enforce it and also keep the first
  // candidate on a tie. An empty result means nothing was near enough.
  std::size_t best_distance = allowed + 1;
  for (const std::string& candidate : known) {
    if (candidate.size() > kLongestCompared) continue;
    const std::size_t distance = config_name_edit_distance(name, candidate);
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  return best;
}

void refuse_configuration(const std::string& path, std::string_view problem, std::string message,
                          const std::string& suggestion) {
  host::Json debug_info = {{"class_name", "MemoryConfigurationError"},
                           {"operation", "memory.check_config"},
                           {"key", path},
                           {"problem", problem}};
  if (!suggestion.empty()) debug_info["suggestion"] = suggestion;
  throw MemoryConfigurationError({.message = path + ": " + std::move(message), .debug_info = std::move(debug_info)});
}

void refuse_unknown_name(const std::string& path, std::string_view problem, std::string what, std::string_view name,
                         const std::vector<std::string>& known) {
  const std::string suggestion = closest_known_name(name, known);
  // "embeding" ends in "(did you mean 'embedding'?)", while "cache" is near nothing and gets the
  // full list.
  what += suggestion.empty() ? "; known: " + joined_names(known) : " (did you mean '" + suggestion + "'?)";
  refuse_configuration(path, problem, std::move(what), suggestion);
}

const std::vector<std::string>& public_section_names() {
  // The guardrail and knowledge-graph keys are not listed, so a payload with either at its top
  // level is refused.
  static const std::vector<std::string> names = {CONFIG_KEYS.memory_store, CONFIG_KEYS.embedding, CONFIG_KEYS.llm,
                                                 CONFIG_KEYS.reranker};
  return names;
}

void refuse_unknown_section_names(const host::Value& payload) {
  if (!payload.is_map()) return;
  const std::vector<std::string>& known = public_section_names();
  for (const auto& [key, value] : payload.as_map()) {
    // The comparison is exact and the first unknown key throws, so one is reported at a time.
    // "LLM" is three substitutions from "llm" with 1 allowed, and so gets the list, not a
    // suggestion.
    if (std::find(known.begin(), known.end(), key) == known.end())
      refuse_unknown_name(key, "unknown_section", "unknown section", key, known);
  }
}

bool reads_as_in_memory_name(std::string_view path) {
  // True only for a spelling that differs in case; the exact name gives false.
  return path != IN_MEMORY_CONVERSATION_STORE_PATH && host::lower(path) == IN_MEMORY_CONVERSATION_STORE_PATH;
}

std::optional<std::string> sqlite_uri_file_path(std::string_view path) {
  constexpr std::string_view scheme = "file:";
  if (path.size() < scheme.size() || host::lower(path.substr(0, scheme.size())) != scheme) return std::nullopt;
  std::string_view rest = path.substr(scheme.size());
  // Cut before the authority is removed, so a slash inside the query cannot pass for the start of
  // the path. "file:?mode=memory" yields an empty string, distinct from the nullopt of a path
  // without the scheme. Percent escapes stay as written.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // "file://host/path": the authority, empty or "localhost" for a local file, goes.
  if (rest.starts_with("//")) {
    // The search starts after the two slashes: "//localhost/tmp/m.db" and "///tmp/m.db" both give
    // "/tmp/m.db", and an authority with no slash after it gives an empty path.
    const std::size_t path_start = rest.find('/', 2);
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  return std::string(rest);
}

}  // namespace vesk_memory::builder
