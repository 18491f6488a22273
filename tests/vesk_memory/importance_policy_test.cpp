/*
 * Pins how a memory is marked important, how that mark is read back, and how it steers ordering,
 * updates and deletion, by calling the static functions of the policy on rows and JSON built in
 * place. No provider or engine takes part, and marking runs on a fixed clock except where the
 * default one is under test. Flag lookup and timestamp parsing are tested on their own before the
 * sort and the delete filter, whose results depend on the same rules. The ordering tests put a tag
 * into each row's metadata and compare only the sequence of tags, so a failure prints names
 * instead of whole rows.
 */
#include "vesk_memory/clients/mem0/core/mem0_add_important_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/time.hpp"

namespace vesk_memory::clients {
namespace importance_policy_test {
namespace {

using host::Json;
using Policy = Mem0AddImportantPolicy;
using vesk_core::Chunk;
using Tags = std::vector<std::string>;
using namespace std::chrono;

// Builds the expected instants without going through any text parser, so an error in parsing
// cannot hide on both sides of a comparison. For example, utc(2025, 3, 4, 5, 6, 7, 123456) is
// 2025-03-04T05:06:07.123456 UTC. The date is not validated here.
host::UtcTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                  int micros = 0) {
  return host::UtcTime{sys_days{year{y} / month{m} / day{d}}.time_since_epoch()} + hours{hh} +
         minutes{mm} + seconds{ss} + microseconds{micros};
}

// Id and content are the same in every row, so the tag is what tells rows apart. The metadata is
// taken by value: one Json can serve several rows, and each gets its own tag.
Chunk row(std::string tag, Json metadata, double score = 0.5) {
  metadata["tag"] = std::move(tag);
  return Chunk{.id = "id", .content = "c", .metadata = std::move(metadata), .score = score};
}

// A row that lost its tag makes at() throw, so metadata dropped during a sort shows up as a
// failure rather than as a blank name.
Tags tags(const std::vector<Chunk>& rows) {
  Tags result;
  for (const Chunk& r : rows) result.push_back(r.metadata.at("tag").get<std::string>());
  return result;
}

// ---- Marking ------------------------------------------------------------------------------

TEST(ImportancePolicyMarking, WritesBothKeysWithAnIsoformatMarkTime) {
  host::FixedClock clock(utc(2025, 3, 4, 5, 6, 7, 123456));
  Json metadata{{"source", "u"}};
  Json& returned = Policy::enrich_metadata(metadata, true, clock);
  // The same address proves that the metadata is edited in place and handed back, not copied.
  EXPECT_EQ(&returned, &metadata);
  EXPECT_EQ(metadata, (Json{{"source", "u"},
                            {"is_important", true},
                            {"mark_important_at", "2025-03-04T05:06:07.123456+00:00"}}));

  // Marking again replaces the time; whole seconds carry no fraction.
  clock.set(utc(2025, 3, 5, 8, 0, 0));
  Policy::update_important_metadata(metadata, true, clock);
  EXPECT_EQ(metadata.at("mark_important_at"), "2025-03-05T08:00:00+00:00");

  // Unmarking keeps the key, with a null value.
  Json& unmarked = Policy::update_important_metadata(metadata, false, clock);
  EXPECT_EQ(&unmarked, &metadata);
  EXPECT_EQ(metadata, (Json{{"source", "u"}, {"is_important", false}, {"mark_important_at", nullptr}}));

  // No clock is passed: with the flag false the mark time is null, so the result does not depend
  // on when the test runs.
  Json fresh = Json::object();
  Policy::enrich_metadata(fresh, false);
  EXPECT_EQ(fresh, (Json{{"is_important", false}, {"mark_important_at", nullptr}}));
}

TEST(ImportancePolicyMarking, DefaultClockWritesTheCurrentTime) {
  // Rounded down to the whole second, so precision lost when the mark is written as text cannot
  // place it before this bound. A start at 10:00:00.7 gives a lower bound of 10:00:00.
  const auto before = floor<seconds>(host::system_clock().now());
  Json metadata = Json::object();
  Policy::enrich_metadata(metadata, true);
  const auto marked = Policy::_parse_timestamp(metadata.at("mark_important_at"));
  EXPECT_GE(marked, before);
  EXPECT_LE(marked, host::system_clock().now());
}

// An array has no keys to write the flag under, so marking raises TypeError instead of replacing
// the value with a mapping.
TEST(ImportancePolicyMarking, ANonMappingCannotBeMarked) {
  Json not_a_mapping = Json::array();
  EXPECT_THROW(Policy::enrich_metadata(not_a_mapping, true), host::TypeError);
}

// ---- Reading ------------------------------------------------------------------------------

TEST(ImportancePolicyReading, NestedMetadataTakesPrecedenceWhenItHoldsAValue) {
  struct Case {
    const char* name;
    Json metadata;
    Json expected;
  };
  // Only a missing or null nested value falls back to the top level; false and empty text are
  // values and win. A top-level "true" with a nested false therefore reads as false. Values come
  // back as stored, so the text "true" is not turned into a boolean here.
  const Case cases[] = {
      {"top level only", {{"is_important", "true"}}, "true"},
      {"nested false wins", {{"is_important", "true"}, {"metadata", {{"is_important", false}}}}, false},
      {"nested empty text wins", {{"is_important", true}, {"metadata", {{"is_important", ""}}}}, ""},
      {"nested null falls back",
       {{"is_important", "true"}, {"metadata", {{"is_important", nullptr}}}},
       "true"},
      {"nested without the key", {{"is_important", true}, {"metadata", {{"other", 1}}}}, true},
      {"empty nested mapping ignored", {{"is_important", true}, {"metadata", Json::object()}}, true},
      {"nested non-mapping ignored", {{"is_important", true}, {"metadata", "text"}}, true},
      {"neither", {{"other", 1}}, nullptr},
      {"empty mapping", Json::object(), nullptr},
      {"null", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Policy::get_nested_metadata_from_dict(c.metadata, "is_important"), c.expected) << c.name;
    // The lookup through a Chunk must agree with the plain one for each case, null metadata
    // included.
    EXPECT_EQ(Policy::_get_nested_metadata(Chunk{.metadata = c.metadata}, "is_important"), c.expected)
        << c.name;
  }
}

TEST(ImportancePolicyReading, TimestampsDenoteInstantsWithUndatedAtTheEarliestTime) {
  // This stands in for a missing or unreadable time. Being so early, it puts undated rows last in
  // a newest-first order without a separate case for them.
  const host::UtcTime earliest = utc(1, 1, 1);
  struct Case {
    Json value;
    host::UtcTime expected;
  };
  // The first two texts name one instant: 10:00 at +02:00 is 08:00 UTC. Null, numbers, booleans
  // and unreadable text give the earliest time and do not throw.
  const Case cases[] = {
      {"2025-01-01T10:00:00+02:00", utc(2025, 1, 1, 8)},
      {"2025-01-01T08:00:00Z", utc(2025, 1, 1, 8)},
      {"2025-01-01T08:00:00.250000", utc(2025, 1, 1, 8, 0, 0, 250000)},  // no offset: UTC
      {"2025-01-01", utc(2025, 1, 1)},
      {nullptr, earliest},
      {"", earliest},
      {"yesterday", earliest},
      {42, earliest},
      {false, earliest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Policy::_parse_timestamp(c.value), c.expected) << c.value.dump();
  }
}

// Stored rows hold "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00", which is read without the general
// parser: the instant must be the one the general parser gives, and every near miss of that
// form still goes to the general parser.
TEST(ImportancePolicyReading, StoredUtcTimesReadAsTheGeneralParserReadsThem) {
  // Computes the reference result: local time minus offset, with a missing offset counted as zero
  // and unreadable text as year 1. For 08:00:00+01:00 that is 07:00 UTC.
  const auto general = [](const std::string& text) {
    const auto parsed = host::parse_iso8601(text);
    if (!parsed) return utc(1, 1, 1);
    return host::UtcTime{parsed->local.time_since_epoch() - parsed->utc_offset.value_or(std::chrono::seconds{0})};
  };
  // Valid stored times stand beside texts of nearly the same form: 29 February in a leap year and
  // in a common one, month or day zero, hour 24, second 60, a comma before the fraction, a stray
  // letter, a sign in the year. No expected values are listed, because the rule under test is
  // agreement with the general parser, whatever it decides.
  const char* const texts[] = {
      "2025-01-01T08:00:00+00:00",        "2025-01-01T08:00:00.250000+00:00", "2024-02-29T23:59:59.999999+00:00",
      "0001-01-01T00:00:00.000001+00:00", "9999-12-31T23:59:59.999999+00:00", "2025-02-29T08:00:00+00:00",
      "2025-13-01T08:00:00+00:00",        "2025-00-10T08:00:00+00:00",        "2025-01-00T08:00:00+00:00",
      "2025-01-01T24:00:00+00:00",        "2025-01-01T08:60:00+00:00",        "2025-01-01T08:00:60+00:00",
      "0000-01-01T08:00:00+00:00",        "2025-01-01T08:00:00.25000x+00:00", "2025-01-01T08:00:00,250000+00:00",
      "2025-01-01 08:00:00+00:00",        "2025-01-01T08:00:00+01:00",        "2025-01-01T08:00:00.250000+01:00",
      "2025-01-01T08:00:00-00:00",        "+025-01-01T08:00:00+00:00",        "2025-01-01T08:00:00.000000+00:00",
  };
  for (const std::string text : texts) {
    EXPECT_EQ(Policy::_parse_timestamp(text), general(text)) << text;
  }
}

// ---- Ordering -----------------------------------------------------------------------------

TEST(ImportancePolicyOrdering, ImportantByMarkTimeThenOthersByCreatedAtNewestFirst) {
  // Scores run against the expected order, so a sort that used them would fail: "old plain" has
  // 0.99 yet follows "new plain" with 0.1. The flag and mark time are also found in nested
  // metadata, which places "important nested" (15 January) between 1 February and 1 January. A
  // nested created_at is not used: the 2026 row counts as undated and ties with "plain undated",
  // keeping its place after it.
  const std::vector<Chunk> rows = {
      row("old plain", {{"created_at", "2025-01-01T00:00:00Z"}}, 0.99),
      row("important undated", {{"is_important", true}}),
      row("new plain", {{"created_at", "2025-03-01T00:00:00Z"}}, 0.1),
      row("important old", {{"is_important", "true"}, {"mark_important_at", "2025-01-01T00:00:00+00:00"}}, 0.1),
      row("plain undated", Json::object()),
      row("important new", {{"is_important", "True"}, {"mark_important_at", "2025-02-01T00:00:00+00:00"}}),
      row("plain nested created_at", {{"metadata", {{"created_at", "2026-01-01T00:00:00Z"}}}}),
      row("important nested",
          {{"metadata", {{"is_important", true}, {"mark_important_at", "2025-01-15T00:00:00+00:00"}}}}),
      row("not important: yes", {{"is_important", "yes"}, {"created_at", "2025-02-01T00:00:00Z"}}),
  };
  const std::vector<Chunk> input_copy = rows;
  EXPECT_EQ(tags(Policy::sort_chunks_by_importance(rows)),
            Tags({"important new", "important nested", "important old", "important undated",
                  "new plain", "not important: yes", "old plain", "plain undated",
                  "plain nested created_at"}));
  // Sorting returns a new list, and the caller's rows keep their order and metadata.
  EXPECT_EQ(rows, input_copy);
}

TEST(ImportancePolicyOrdering, OffsetsCompareByInstantAndTimesWithoutOffsetAreUtc) {
  // Comparing the texts would put 10:00+02:00 first, but as an instant it is 08:00 UTC and comes
  // last, behind 08:30 without an offset.
  const std::vector<Chunk> rows = {
      row("10:00+02:00", {{"is_important", true}, {"mark_important_at", "2025-01-01T10:00:00+02:00"}}),
      row("09:00 UTC", {{"is_important", true}, {"mark_important_at", "2025-01-01T09:00:00+00:00"}}),
      row("08:30 no offset", {{"is_important", true}, {"mark_important_at", "2025-01-01T08:30:00"}}),
      row("09:30Z", {{"is_important", true}, {"mark_important_at", "2025-01-01T09:30:00Z"}}),
  };
  EXPECT_EQ(tags(Policy::sort_chunks_by_importance(rows)),
            Tags({"09:30Z", "09:00 UTC", "08:30 no offset", "10:00+02:00"}));
}

TEST(ImportancePolicyOrdering, EqualTimesAndDuplicatesKeepInputOrder) {
  // All four rows tie, so an unstable sort could reorder them. The two "a" rows are equal in every
  // field, and both must survive: sorting does not remove duplicates.
  const Json same{{"created_at", "2025-01-01T00:00:00Z"}};
  const std::vector<Chunk> rows = {row("a", same), row("b", same), row("a", same), row("c", same)};
  EXPECT_EQ(tags(Policy::sort_chunks_by_importance(rows)), Tags({"a", "b", "a", "c"}));
  EXPECT_TRUE(Policy::sort_chunks_by_importance({}).empty());
}

// ---- Guards -------------------------------------------------------------------------------

TEST(ImportancePolicyGuards, UpdateCheckAllowsOnlyFlagChangesOfImportantMemories) {
  using Result = std::pair<bool, std::optional<std::string>>;
  const Result allowed{true, std::nullopt};
  const Result content{false, "Cannot update content of important memory"};
  const Result metadata{false, "Cannot update metadata of important memory"};
  struct Case {
    bool important;
    std::optional<std::string> new_content;
    std::optional<Json> metadata;
    Result expected;
  };
  // Presence decides, not size: empty text counts as a content change and an empty object as a
  // metadata change, while a JSON null counts as no metadata. Content is checked first, so an
  // update carrying both reports the content message.
  const Case cases[] = {
      {false, "new text", Json{{"k", "v"}}, allowed},
      {false, std::nullopt, std::nullopt, allowed},
      {true, "", std::nullopt, content},
      {true, "new text", Json{{"k", "v"}}, content},
      {true, std::nullopt, Json::object(), metadata},
      {true, std::nullopt, Json{{"k", "v"}}, metadata},
      {true, std::nullopt, std::nullopt, allowed},
      {true, std::nullopt, Json(nullptr), allowed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Policy::validate_update_important_memory(c.important, c.new_content, c.metadata),
              c.expected);
  }
}

TEST(ImportancePolicyGuards, DeleteFilterKeepsUnimportantRecordsInOrder) {
  // Each record's flag is looked up inside its "metadata" with the nested-first rule. The inner
  // false therefore overrides the outer "true" and that record stays deletable, while a flag found
  // only one level deeper still protects its record. Text matches "true" in any case, but "yes"
  // does not.
  const std::vector<Json> memories = {
      {{"id", "no metadata"}},
      {{"id", "important"}, {"metadata", {{"is_important", true}}}},
      {{"id", "null metadata"}, {"metadata", nullptr}},
      {{"id", "important text"}, {"metadata", {{"is_important", "TRUE"}}}},
      {{"id", "yes is not enough"}, {"metadata", {{"is_important", "yes"}}}},
      {{"id", "nested false"},
       {"metadata", {{"is_important", "true"}, {"metadata", {{"is_important", false}}}}}},
      {{"id", "nested important"}, {"metadata", {{"metadata", {{"is_important", true}}}}}},
  };
  const auto kept = Policy::filter_deletable_memories(memories);
  std::vector<std::string> ids;
  for (const Json& m : kept) ids.push_back(m.at("id").get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"no metadata", "null metadata", "yes is not enough",
                                           "nested false"}));
  // Kept records come back whole, not reduced to their ids.
  EXPECT_EQ(kept.front(), memories.front());
  EXPECT_TRUE(Policy::filter_deletable_memories({}).empty());
  // A record that is not a mapping raises an error; it is neither skipped nor passed on as
  // deletable.
  EXPECT_THROW(Policy::filter_deletable_memories({Json::array()}), host::AttributeError);
}

}  // namespace
}  // namespace importance_policy_test
}  // namespace vesk_memory::clients
