/*
 * Checks the readers that turn a model's answer text into facts or memory actions, the normalising
 * of timestamps, and the dump of a memory item. The readers return a value, an error text and a
 * count of dropped items, and a missing value means the answer was refused. Most groups are tables
 * run through parameterised tests, while the timestamp shortcut is compared with a full parse over
 * a generated set of texts.
 */
#include "mem0/memory/answers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/time.hpp"
#include "mem0/memory/item.hpp"

namespace mem0 {
namespace {

struct FactsCase {
  const char* name;
  std::string answer;
  // No value means the answer is refused; an empty list is a valid answer that holds no facts.
  std::optional<std::vector<std::string>> facts;
};

class ReadFacts : public ::testing::TestWithParam<FactsCase> {};

// Far above every list of the cases: the limit plays no part in them.
constexpr std::size_t ANSWERS_TEST_NO_LIMIT = 1000;

TEST_P(ReadFacts, AcceptsTheContractAndRefusesTheRest) {
  EXPECT_EQ(detail::read_facts(GetParam().answer, ANSWERS_TEST_NO_LIMIT).value, GetParam().facts);
}

// The lambda makes each case name part of the test name, so names must be unique and keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFacts,
    ::testing::Values(
        FactsCase{"Plain", R"({"facts": ["a", "b"]})", std::vector<std::string>{"a", "b"}},
        FactsCase{"TrimmedEmptyAndRepeatsDropped", R"({"facts": [" a ", "", "a", "b"]})",
                  std::vector<std::string>{"a", "b"}},
        FactsCase{"Fenced", "```json\n{\"facts\": [\"a\"]}\n```", std::vector<std::string>{"a"}},
        FactsCase{"WithProse", "Here you go: {\"facts\": [\"a\"]} hope it helps", std::vector<std::string>{"a"}},
        FactsCase{"Empty", R"({"facts": []})", std::vector<std::string>{}},
        FactsCase{"NotJson", "a, b", std::nullopt},
        FactsCase{"NoFactsKey", R"({"memory": ["a"]})", std::nullopt},
        FactsCase{"FactsNotAList", R"({"facts": "a"})", std::nullopt},
        FactsCase{"FactNotAText", R"({"facts": ["a", 3]})", std::nullopt},
        FactsCase{"BareList", R"(["a"])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Event names come back in upper case, an integer id becomes its text, and texts are trimmed. An
// ADD may lack an id, but a DELETE without one refuses the answer.
TEST(ReadMemoryActions, ReadsEventsInAnyCaseAndIntegerIds) {
  const auto read = detail::read_memory_actions(
      R"({"memory": [{"id": 0, "text": " new ", "event": "update"}, {"text": "x", "event": "ADD"},
                     {"id": "1", "event": "DELETE"}, {"id": "2", "event": "NONE"}]})",
      ANSWERS_TEST_NO_LIMIT);
  // Prints the reader's error on failure and stops before the missing value is dereferenced.
  ASSERT_TRUE(read.value) << read.error;
  ASSERT_EQ(read.value->size(), 4u);
  EXPECT_EQ((*read.value)[0].event, "UPDATE");
  EXPECT_EQ((*read.value)[0].id, "0");
  EXPECT_EQ((*read.value)[0].text, "new");
  EXPECT_FALSE((*read.value)[1].id.has_value());
  EXPECT_EQ(detail::read_memory_actions(R"({"memory": [{"event": "DELETE"}]})", ANSWERS_TEST_NO_LIMIT).error,
            "DELETE without an id");
  EXPECT_EQ(detail::read_memory_actions(R"({"memory": ["x"]})", ANSWERS_TEST_NO_LIMIT).error,
            "an action is not a mapping");
}

// A list past the limit is read up to it; what lies beyond is counted, never read, so an item
// there that would refuse the answer does not.
struct AnswerLimitCase {
  const char* name;
  std::string answer;
  std::size_t limit;
  std::vector<std::string> read;  // facts, or the actions' events
  std::size_t dropped;
};

class ReadAnswersWithinLimit : public ::testing::TestWithParam<AnswerLimitCase> {};

TEST_P(ReadAnswersWithinLimit, ReadsUpToTheLimitAndCountsTheRest) {
  const AnswerLimitCase& c = GetParam();
  // Starts without a value, so a refused facts answer does not compare equal to an empty list.
  std::optional<std::vector<std::string>> read;
  std::size_t dropped = 0;
  // The table serves both readers: the quoted key in the answer decides which one runs.
  if (c.answer.find("\"facts\"") != std::string::npos) {
    const auto facts = detail::read_facts(c.answer, c.limit);
    read = facts.value;
    dropped = facts.dropped;
  } else {
    const auto actions = detail::read_memory_actions(c.answer, c.limit);
    ASSERT_TRUE(actions.value) << actions.error;
    read.emplace();
    for (const auto& action : *actions.value) read->push_back(action.event);
    dropped = actions.dropped;
  }
  EXPECT_EQ(read, c.read);
  EXPECT_EQ(dropped, c.dropped);
}

// In FactsPastTheLimit "a" is kept, its repeat and the empty text are skipped, and "b" fills the
// limit of 2. That leaves "c", "b" and 7, hence 3 dropped, and the 7 does no harm because it is
// never checked. In ActionsPastTheLimit the two good actions fill the limit and two unusable items
// are counted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAnswersWithinLimit,
    ::testing::Values(
        AnswerLimitCase{"FactsAtTheLimit", R"({"facts": ["a", "b"]})", 2, {"a", "b"}, 0},
        // Repeats and empty facts do not count towards the limit; the unread rest is counted
        // as it stands.
        AnswerLimitCase{"FactsPastTheLimit", R"({"facts": ["a", "a", "", "b", "c", "b", 7]})", 2, {"a", "b"}, 3},
        AnswerLimitCase{"ActionsPastTheLimit",
                  R"({"memory": [{"text": "x", "event": "ADD"}, {"id": "0", "event": "none"}, "junk", 5]})", 2,
                  {"ADD", "NONE"}, 2},
        AnswerLimitCase{"ActionsWithinTheLimit", R"({"memory": [{"id": "0", "event": "DELETE"}]})", 5, {"DELETE"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimestampCase {
  const char* name;
  host::Json value;
  // Without a value just for null; a text that is not a time, or a number, comes back as text.
  std::optional<std::string> expected;
};

class NormalizeTimestamp : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(NormalizeTimestamp, GivesUtcWithOffset) {
  EXPECT_EQ(_normalize_iso_timestamp_to_utc(GetParam().value), GetParam().expected);
}

// Noon at +02:00 becomes 10:00 UTC, and a fraction is written with six digits, so .250 turns into
// .250000. A time without a zone is taken as UTC and its clock reading is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeTimestamp,
    ::testing::Values(TimestampCase{"Offset", "2025-01-31T12:00:00+02:00", "2025-01-31T10:00:00+00:00"},
                      TimestampCase{"Zulu", "2025-01-31T12:00:00.250Z", "2025-01-31T12:00:00.250000+00:00"},
                      TimestampCase{"NaiveIsUtc", "2025-01-31T12:00:00", "2025-01-31T12:00:00+00:00"},
                      TimestampCase{"NotATime", "yesterday", "yesterday"},
                      TimestampCase{"Null", nullptr, std::nullopt},
                      TimestampCase{"Number", 5, "5"}),
    [](const auto& info) { return std::string(info.param.name); });

// Stored rows already hold normalised texts, which come back without being read again; every
// text of a generated set around the edges of that form gives what the full reading gives.
TEST(NormalizeTimestampSet, AlreadyNormalisedTextsMatchTheFullReading) {
  // The reference that the shortcut is held to: parse, convert to UTC, format, and give the text
  // back unchanged when either step is impossible.
  const auto full_reading = [](const std::string& text) -> std::string {
    const auto parsed = host::parse_iso8601(text);
    if (!parsed) return text;
    // The shift to UTC can leave the range of years: 0001-01-01T00:00:00 at +02:00 would fall in
    // the year before 1.
    try {
      return host::isoformat_utc(parsed->aware() ? parsed->to_utc() : parsed->wall_as_utc());
    } catch (const host::OverflowError&) {
      return text;
    }
  };
  // Real edges of the calendar stand beside dates that look right but do not exist, such as 29
  // February 2023 and 31 April. A check of the digits' places alone would let those through.
  const char* const dates[] = {"0001-01-01", "2024-02-29", "2023-02-29", "2025-13-01", "2025-00-10",
                               "2025-04-31", "2025-04-00", "9999-12-31", "0000-01-01", "2025-1-01"};
  const char* const times[] = {"00:00:00", "23:59:59", "24:00:00", "12:60:00", "12:00:60", "10:00:00", "1:00:00"};
  // Six digits is the normalised length; the others are shorter, longer or end in a letter.
  const char* const fractions[] = {"", ".000000", ".000001", ".250000", ".25", ".1234567", ".00000a"};
  // "-00:00" and "Z" mean the same moment as "+00:00" but are not the normalised spelling.
  const char* const zones[] = {"+00:00", "Z", "", "+02:00", "-00:00", "+00:00x"};
  const char* const separators[] = {"T", " "};
  // All combinations are tried, 10 x 2 x 7 x 7 x 6 or 5880 texts, so a fault that needs two odd
  // parts together is met as well.
  for (const char* date : dates) {
    for (const char* separator : separators) {
      for (const char* time : times) {
        for (const char* fraction : fractions) {
          for (const char* zone : zones) {
            const std::string text = std::string(date) + separator + time + fraction + zone;
            EXPECT_EQ(_normalize_iso_timestamp_to_utc(text), std::optional<std::string>(full_reading(text))) << text;
          }
        }
      }
    }
  }
}

// Unset fields are dumped as null in a fixed place, but asking for no score removes the key
// itself.
TEST(MemoryItem, DumpsFieldsInOrderWithOrWithoutScore) {
  const MemoryItem item{.id = "m1", .memory = "likes tea", .score = 0.5};
  EXPECT_EQ(item.model_dump().dump(),
            R"({"id":"m1","memory":"likes tea","hash":null,"metadata":null,"score":0.5,"created_at":null,"updated_at":null})");
  EXPECT_FALSE(item.model_dump(false).contains("score"));
}

}  // namespace
}  // namespace mem0
