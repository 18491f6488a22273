// The dedupe row rules: text and time reading, recency, the canonical choice, custom metadata
// and its conflicts, merged content and the representative score.
#include "vesk_memory/dedupe/semantic/helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "support/env.hpp"
#include "vesk_core/schema.hpp"

namespace vesk_memory::dedupe {
namespace {

using namespace std::chrono_literals;
using host::Json;
using vesk_core::Chunk;
using Keys = std::vector<std::string>;

// Stands for a row without a readable time. It is lower than any real time, so a dated row
// outranks an undated one with no special case in the comparison.
const double NEG_INF = -std::numeric_limits<double>::infinity();

// The metadata defaults to an empty object. Passing nullptr gives JSON null instead, a separate
// input that the helpers must accept too.
Chunk row(std::string id, std::string content, Json metadata = Json::object()) {
  return Chunk{.id = std::move(id), .content = std::move(content), .metadata = std::move(metadata)};
}

// The time is an offset from midnight UTC, so 12h + 30min is half past twelve. Left out, it gives
// midnight, which is what a date without a time is read as.
host::UtcTime utc(int year, unsigned month, unsigned day, std::chrono::microseconds time = {}) {
  return host::UtcTime{std::chrono::sys_days{std::chrono::year{year} / month / day}} + time;
}

// Dividing by 1e6 relies on UtcTime counting microseconds; another tick length would shift every
// expected recency.
double seconds_of(host::UtcTime instant) {
  return static_cast<double>(instant.time_since_epoch().count()) / 1e6;
}

// ---- Text ---------------------------------------------------------------------------------------

TEST(DedupeNormalizeText, TrimsTextAndRefusesEverythingElse) {
  // Only the ends are trimmed, the no-break space included, and the two spaces inside the text
  // stay. Blank text becomes no value rather than an empty string. Other JSON types are not
  // converted: 7 gives nothing, not "7".
  struct Case {
    Json value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {" \u00a0Likes  Tea\t", "Likes  Tea"}, {"u1", "u1"},    {"   ", std::nullopt},
      {"", std::nullopt},                    {7, std::nullopt}, {true, std::nullopt},
      {nullptr, std::nullopt},               {Json::array({"u1"}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(_normalize_text(c.value), c.expected) << c.value.dump();
}

// ---- Timestamps ---------------------------------------------------------------------------------

TEST(DedupeParseTimestamp, ReadsIsoTextAsUtcWhateverTheLocalZone) {
  // Offsets are taken off to reach UTC: 10:00+07:00 is 03:00, and 10:00-02:30 is 12:30. Text
  // without a zone counts as UTC already. Half past midnight on the first day of year 1 at +01:00
  // falls before that year once converted, so it is refused like month 13. Numbers are refused
  // whatever their size.
  struct Case {
    Json value;
    std::optional<host::UtcTime> expected;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", utc(2024, 5, 1, 10h)},
      {"2024-05-01T10:00:00+00:00", utc(2024, 5, 1, 10h)},
      {"2024-05-01T10:00:00+07:00", utc(2024, 5, 1, 3h)},
      {"2024-05-01T10:00:00-02:30", utc(2024, 5, 1, 12h + 30min)},
      {"2024-05-01T10:00:00", utc(2024, 5, 1, 10h)},
      {"2024-05-01 10:00", utc(2024, 5, 1, 10h)},
      {" 2024-05-01T10:00:00.123456Z\n", utc(2024, 5, 1, 10h + 123456us)},
      {"2024-05-01", utc(2024, 5, 1)},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-13-01T00:00:00", std::nullopt},
      {"0001-01-01T00:30:00+01:00", std::nullopt},
      {1714557600, std::nullopt},
      {1714557600.5, std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  // One zone lies behind UTC and one ahead of it. Reading text without a zone as local time would
  // pass under the first entry and fail under the other two.
  for (const char* zone : {"UTC", "America/New_York", "Asia/Tokyo"}) {
    test_support::ScopedEnv env{{"TZ", zone}};
    for (const Case& c : cases)
      EXPECT_EQ(_parse_timestamp(c.value), c.expected) << c.value.dump() << " in " << zone;
  }
}

// Which key is readable decides, not which time is later: an April updated_at beats a May
// created_at. An updated_at that is text without a date, or a number, is treated as missing and
// created_at takes its place. A row with nothing but retrieved_at ranks as undated, so merely
// reading a memory cannot make it look newer.
TEST(DedupeResolveRecency, PrefersUpdatedThenCreatedAndNeverRetrieved) {
  struct Case {
    const char* name;
    Json metadata;
    double expected;
  };
  // Recency is in seconds as a double. Half a second is exact in binary, so the fraction case can
  // be compared for equality.
  const double may_first = seconds_of(utc(2024, 5, 1, 10h));
  const double april_first = seconds_of(utc(2024, 4, 1));
  const Case cases[] = {
      {"updated wins", {{"created_at", "2024-04-01"}, {"updated_at", "2024-05-01T10:00:00Z"}},
       may_first},
      {"older updated still wins", {{"created_at", "2024-05-01T10:00:00Z"}, {"updated_at", "2024-04-01"}},
       april_first},
      {"unreadable updated falls back", {{"updated_at", "soon"}, {"created_at", "2024-04-01"}},
       april_first},
      {"numeric updated falls back", {{"updated_at", 1714557600}, {"created_at", "2024-04-01"}},
       april_first},
      {"fraction kept", {{"created_at", "2024-05-01T10:00:00.5Z"}}, may_first + 0.5},
      {"retrieved only", {{"retrieved_at", "2024-05-01T10:00:00Z"}}, NEG_INF},
      {"no times", Json::object(), NEG_INF},
      {"null metadata", nullptr, NEG_INF},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_resolve_memory_recency(row("m", "x", c.metadata)), c.expected) << c.name;
}

// ---- Canonical choice ---------------------------------------------------------------------------

TEST(DedupeSelectCanonical, RanksImportanceThenRecencyThenLengthThenId) {
  // Each key is consulted only when all earlier ones tie. Importance comes first, so a short,
  // older, important row beats a newer and longer one.
  const Json older = {{"updated_at", "2024-04-01T00:00:00Z"}};
  const Json newer = {{"updated_at", "2024-05-01T00:00:00Z"}};
  // The flag is recognised despite its spaces and capital letter, whereas the number 1 in a case
  // below does not count as important.
  const Json important_older = {{"updated_at", "2024-04-01T00:00:00Z"}, {"is_important", " Yes "}};
  struct Case {
    const char* name;
    std::vector<Chunk> group;
    // Position in the group of the row that must be chosen.
    std::size_t expected;
  };
  // Ids are compared as text, so m2 is greater than m10 because "2" sorts after "1". Length is
  // counted in code points: three accented letters take six bytes in UTF-8 but count as 3, and
  // lose to the four letters of abcd.
  const Case cases[] = {
      {"important beats newer and longer",
       {row("a", "much longer content here", newer), row("b", "short", important_older)}, 1},
      {"importance flag as number does not count",
       {row("a", "x", newer), row("b", "xx", {{"is_important", 1}, {"updated_at", "2024-04-01"}})},
       0},
      {"newer beats longer", {row("a", "a much longer text", older), row("b", "tiny", newer)}, 1},
      {"a time beats no time", {row("a", "long long long"), row("b", "x", older)}, 1},
      {"longer wins at equal times", {row("a", "abcd", newer), row("b", "abc", newer)}, 0},
      {"length counts code points, not bytes",
       {row("a", "\u00e9\u00e9\u00e9", newer), row("b", "abcd", newer)}, 1},
      {"last id wins at equal lengths", {row("m2", "abc", newer), row("m10", "xyz", newer)}, 0},
      {"an empty id loses to any id", {row("", "abc", newer), row("0", "abc", newer)}, 1},
      {"full tie keeps the first", {row("m1", "abc", newer), row("m1", "xyz", newer)}, 0},
      {"single row", {row("only", "x")}, 0},
  };
  for (const Case& c : cases) {
    const Chunk& chosen = _select_canonical_memory(c.group);
    // Addresses are compared, not contents. The function returns a reference into the group, so
    // the group must outlive it, and only the address can show which of two rows with the same id
    // was chosen.
    EXPECT_EQ(&chosen, &c.group[c.expected]) << c.name;
  }
}

// An empty group has no row to refer to and is a ValueError. A row whose content is unset is a
// TypeError, even when another row in the group could have been chosen; empty text, by contrast,
// is valid content.
TEST(DedupeSelectCanonical, RefusesAnEmptyGroupAndRowsWithoutContent) {
  const std::vector<Chunk> empty;
  EXPECT_THROW(_select_canonical_memory(empty), host::ValueError);
  const std::vector<Chunk> group{row("a", "x"), Chunk{.id = "b"}};
  EXPECT_THROW(_select_canonical_memory(group), host::TypeError);
}

// ---- Custom metadata ----------------------------------------------------------------------------

TEST(DedupeCustomMetadata, LeavesOutSystemKeysAndTheGraphPrefixCaseSensitively) {
  // Key names are matched exactly, so role is dropped and Role is kept. The graph rule looks at
  // the prefix, also by case: kg_source_id goes and KG_note stays. A key holding null is still
  // custom metadata and is carried over.
  const Json metadata = {{"created_at", "2024-01-01"}, {"topic", {{"a", Json::array({1, 2})}}},
                         {"role", "user"},            {"hash", "h"},
                         {"kg_source_id", "x"},       {"user_preferences", "tea"},
                         {"Role", "kept"},            {"KG_note", "kept"},
                         {"source", "u1"},            {"flag", nullptr}};
  const Json custom = _extract_custom_metadata(row("m", "x", metadata));
  const Json expected = {{"topic", {{"a", Json::array({1, 2})}}},
                         {"user_preferences", "tea"},
                         {"Role", "kept"},
                         {"KG_note", "kept"},
                         {"flag", nullptr}};
  EXPECT_EQ(custom, expected);
  EXPECT_EQ(custom.dump(), expected.dump()) << "stored order kept";
  // Null metadata yields an empty object, so callers can go through the result without checking
  // for null.
  EXPECT_EQ(_extract_custom_metadata(row("m", "x", nullptr)), Json::object());
}

// A missing key reads as null, so null against missing is no conflict. Numbers and booleans
// compare by value, making 1, 1.0 and true equal, while the text "1" differs from the number.
// Order matters in lists but not in mappings.
TEST(DedupeConflictingKeys, ComparesCustomValuesAsPythonDoes) {
  struct Case {
    const char* name;
    Json left;
    Json right;
    // Sorted by character code, which puts Beta before a. A key present on both sides, such as
    // zeta, is listed once.
    Keys expected;
  };
  const Case cases[] = {
      {"equal metadata", {{"topic", "food"}}, {{"topic", "food"}}, {}},
      {"no metadata", Json::object(), nullptr, {}},
      {"key only on one side", {{"topic", "food"}}, Json::object(), {"topic"}},
      {"null against missing", {{"topic", nullptr}}, Json::object(), {}},
      {"int against float", {{"n", 1}}, {{"n", 1.0}}, {}},
      {"true against one", {{"n", true}}, {{"n", 1}}, {}},
      {"text against number", {{"n", "1"}}, {{"n", 1}}, {"n"}},
      {"case counts", {{"topic", "Food"}}, {{"topic", "food"}}, {"topic"}},
      {"lists in other order", {{"l", {1, 2}}}, {{"l", {2, 1}}}, {"l"}},
      {"mappings in other order", {{"m", {{"a", 1}, {"b", 2}}}}, {{"m", {{"b", 2}, {"a", 1}}}}, {}},
      {"only system and graph keys differ",
       {{"role", "user"}, {"kg_id", "1"}, {"updated_at", "x"}},
       {{"role", "assistant"}, {"kg_id", "2"}},
       {}},
      {"sorted, each once",
       {{"zeta", 1}, {"alpha", 1}, {"ab", 1}, {"same", 0}},
       {{"zeta", 2}, {"a", 1}, {"same", 0}, {"Beta", 1}},
       {"Beta", "a", "ab", "alpha", "zeta"}},
  };
  for (const Case& c : cases) {
    const Chunk left = row("l", "x", c.left);
    const Chunk right = row("r", "x", c.right);
    EXPECT_EQ(_find_conflicting_custom_metadata_keys(left, right), c.expected) << c.name;
    // Swapping the rows must give the same keys, so callers need not care which row they pass
    // first.
    EXPECT_EQ(_find_conflicting_custom_metadata_keys(right, left), c.expected) << c.name << " (reversed)";
  }
}

// ---- Merged content -----------------------------------------------------------------------------

TEST(DedupeMergedContent, JoinsDistinctTrimmedContentsCanonicalFirst) {
  // The canonical text comes first, then the others in group order, joined by "; ". A row's whole
  // text is left out if, trimmed and case-folded, it equals a text already taken or one of the ";
  // " pieces of such a text. Merging again therefore does not repeat parts that were joined
  // earlier.
  struct Case {
    const char* name;
    Chunk canonical;
    // Several groups do not contain the canonical row, so its text has to come from the first
    // argument. A group row with the same id is passed over by id alone, even if its text differs.
    std::vector<Chunk> group;
    std::string expected;
  };
  // Used both as the canonical row and as the middle row of its group, which shows that its place
  // in the group does not matter.
  const Chunk soto = row("c", "User likes soto");
  // Matching works on whole pieces, not on substrings: "User likes soto" inside "User likes soto
  // ayam" does not make them one. The test also runs one way only. "likes coffee; likes tea; likes
  // juice" is kept entire although "likes tea" is held already, because only the full incoming
  // text is looked up. Once "likes tea; likes jam" has been added, however, a later "likes jam" is
  // found among its pieces and dropped.
  const Case cases[] = {
      {"contained parts stay separate",
       soto,
       {row("x", "User likes soto ayam"), soto, row("y", "User likes mie ayam")},
       "User likes soto; User likes soto ayam; User likes mie ayam"},
      {"case and surrounding spaces merge, first writing kept",
       row("c", "  Lives in Berlin "),
       {row("c", "  Lives in Berlin "), row("x", "lives in berlin"), row("y", "LIVES IN BERLIN  ")},
       "Lives in Berlin"},
      {"full case folding merges sharp s",
       row("c", "Stra\u00dfe"),
       {row("x", "STRASSE"), row("y", "strasse")},
       "Stra\u00dfe"},
      {"inner spaces are not collapsed",
       row("c", "likes  tea"),
       {row("x", "likes tea")},
       "likes  tea; likes tea"},
      {"blank rows add nothing",
       row("c", "likes tea"),
       {row("x", ""), row("y", " \t ")},
       "likes tea"},
      {"all blank keeps the stored content",
       row("c", "  "),
       {row("c", "  "), row("x", "")},
       "  "},
      {"only the canonical text, stored with spaces, comes back trimmed",
       row("c", "  likes tea  "),
       {row("c", "  likes tea  "), row("x", "Likes Tea")},
       "likes tea"},
      {"a row sharing the canonical id adds nothing",
       row("c", "likes tea"),
       {row("c", "something else entirely"), row("x", "likes coffee")},
       "likes tea; likes coffee"},
      {"blank canonical, one other part",
       row("c", ""),
       {row("x", " likes tea ")},
       "likes tea"},
      // A merged row holds its parts joined by "; ": a part it holds is not appended again.
      {"a part the canonical row already holds",
       row("c", "likes tea; likes green tea"),
       {row("x", "likes tea")},
       "likes tea; likes green tea"},
      {"a part held in another case",
       row("c", "likes tea; likes green tea"),
       {row("x", " Likes Green Tea ")},
       "likes tea; likes green tea"},
      {"another row's text is kept whole, with the pieces it shares",
       row("c", "likes tea"),
       {row("x", "likes coffee; likes tea; likes juice")},
       "likes tea; likes coffee; likes tea; likes juice"},
      {"the canonical text is kept as stored inside; a piece it holds adds nothing",
       row("c", "likes tea; ; likes juice"),
       {row("x", "likes juice")},
       "likes tea; ; likes juice"},
      // A memory's own text holding "; " keeps every piece, repeated ones too.
      {"the canonical row's repeated pieces stay",
       row("c", "walks daily; reads; walks daily"),
       {row("x", "Reads")},
       "walks daily; reads; walks daily"},
      {"another row's repeated pieces stay",
       row("c", "likes tea"),
       {row("x", "sings; sings"), row("y", "hums; Hums ")},
       "likes tea; sings; sings; hums; Hums"},
      {"whole texts equal apart from case merge, pieces and all",
       row("c", "likes tea; likes tea"),
       {row("x", " LIKES TEA; LIKES TEA"), row("y", "likes tea")},
       "likes tea; likes tea"},
      {"a text holding a held part among others is kept whole",
       row("c", "likes tea"),
       {row("x", "likes tea; likes jam"), row("y", "likes jam")},
       "likes tea; likes tea; likes jam"},
      {"only \"; \" separates parts",
       row("c", "salt;pepper"),
       {row("x", "salt")},
       "salt;pepper; salt"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_build_merged_content(c.canonical, c.group), c.expected) << c.name;
}

// ---- Representative score -----------------------------------------------------------------------

TEST(DedupeMaxScore, TheLargestOrNothing) {
  // No scores give no value rather than 0, which could pass for a real score.
  EXPECT_EQ(_max_score({}), std::nullopt);
  EXPECT_EQ(_max_score({0.7}), 0.7);
  EXPECT_EQ(_max_score({0.7, 0.91, 0.8}), 0.91);
  // The search must start from an actual score: starting from 0 would return 0 here, a value that
  // is not in the list.
  EXPECT_EQ(_max_score({-1.0, -0.5}), -0.5);
}

}  // namespace
}  // namespace vesk_memory::dedupe
