// The metadata a caller may store, through MemoryManager on every road
// (support/owner_roads.hpp):
//   - a key of the library's record is left out of an add or update, and so are the importance
//     entries where the importance argument writes them: the library's values stand, and one
//     warning line per call names the keys (never their values); an update without its
//     importance argument sets the importance entries, which are stored as given;
//   - a number is listed back as given (same text, integer or double as given), at the top level
//     or nested, on add and update; one JSON cannot carry (inf, -inf, NaN) or an integer past
//     2^63 - 1 is refused naming its place;
//   - metadata nested MAX_CALLER_JSON_DEPTH levels is stored; one level more is refused.
// (The owner's keys: memory_manager_owner_keys_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/input_refusal.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"
#include "vesk_memory/utils/caller_json.hpp"
#include "vesk_memory/utils/metadata.hpp"

namespace vesk_memory {
namespace memory_manager_reserved_keys_test {
namespace {

using host::Json;
using test_support::OwnerRoad;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";

using RoadCase = test_support::OwnerRoadCase;

std::string road_name(const ::testing::TestParamInfo<RoadCase>& info) { return info.param.name; }

// The owner's memories as (content, the caller's "topic" and importance), sorted: what a refused
// write must leave as it was.
host::Task<std::vector<std::string>> stored(MemoryManager& manager) {
  std::vector<std::string> rows;
  for (const Chunk& row : co_await manager.list_memories({.user_id = USER, .agent_id = AGENT})) {
    rows.push_back(row.content.value_or("") + " " + row.metadata.value("topic", Json()).dump() + " " +
                   row.metadata.value("is_important", Json()).dump());
  }
  std::sort(rows.begin(), rows.end());
  co_return rows;
}

host::Task<std::vector<Chunk>> add(MemoryManager& manager, std::string text, std::optional<Json> metadata) {
  co_return co_await manager.add({.user_id = USER,
                                  .agent_id = AGENT,
                                  .messages = std::vector<Message>{Message::user(std::move(text))},
                                  .metadata = std::move(metadata),
                                  .infer = false});
}

using test_support::input_refusal_of;

// A refused add and a refused update of `id`, each with `metadata` and the message expected.
host::Task<void> expect_refused(MemoryManager& manager, const std::string& id, const Json& metadata,
                                const std::string& expected) {
  EXPECT_EQ(co_await input_refusal_of([&]() -> host::Task<void> {
              co_await manager.add({.user_id = USER,
                                    .agent_id = AGENT,
                                    .messages = std::vector<Message>{Message::user("alice hides coffee")},
                                    .metadata = metadata,
                                    .infer = false});
            }),
            expected)
      << "add";
  EXPECT_EQ(co_await input_refusal_of([&]() -> host::Task<void> {
              co_await manager.update({.memory_id = id,
                                       .new_content = "alice moved",
                                       .metadata = metadata,
                                       .user_id = USER,
                                       .agent_id = AGENT});
            }),
            expected)
      << "update";
}

class ReservedMetadata : public ::testing::TestWithParam<RoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
  OwnerRoad road{GetParam().kind};
  MemoryManager manager{road.options()};
};

// ---- Keys of the library's ----------------------------------------------------------------------

constexpr const char* FORGED = "2001-01-01T00:00:00Z (forged)";

// The caller's metadata naming every key of the library's record and the importance entries.
Json forging(const std::string& topic) {
  Json metadata{{"topic", topic}};
  for (std::string_view key : utils::MEMORY_RECORD_METADATA_KEYS) metadata[std::string(key)] = FORGED;
  for (std::string_view key : utils::MEMORY_IMPORTANCE_METADATA_KEYS) metadata[std::string(key)] = FORGED;
  return metadata;
}

// The lines, of any logger, that tell of keys left out.
std::vector<std::string> left_out_lines(const test_support::LogCapture& logs) {
  std::vector<std::string> lines;
  for (const std::string& text : logs.texts(vesk_core::LogLevel::warning))
    if (text.find("left out of the write") != std::string::npos) lines.push_back(text);
  return lines;
}

host::Task<void> leave_every_library_key_to_the_library(MemoryManager& manager) {
  test_support::LogCapture logs;
  const std::vector<Chunk> kept = co_await add(manager, "alice likes tea", forging("drinks"));
  EXPECT_EQ(kept.size(), 1u);
  if (kept.size() != 1) co_return;
  const std::string names =
      "id, data, hash, event, created_at, updated_at, retrieved_at, memory_add_mark, is_important, mark_important_at";
  EXPECT_EQ(left_out_lines(logs),
            std::vector<std::string>{"Metadata keys of the library's own left out of the write: " + names +
                                     " (the library's values stand)"});
  const std::vector<Chunk> added = co_await manager.list_memories({.user_id = USER, .agent_id = AGENT});
  EXPECT_EQ(added.size(), 1u);
  if (added.size() != 1) co_return;
  // No forged value is stored anywhere; the library's record and the argument's importance stand.
  EXPECT_EQ(added[0].id, kept[0].id);
  EXPECT_EQ(added[0].content, "alice likes tea");
  EXPECT_EQ(added[0].metadata.dump().find("forged"), std::string::npos) << added[0].metadata.dump();
  EXPECT_EQ(added[0].metadata.value("topic", Json()), "drinks");
  EXPECT_EQ(added[0].metadata.value("is_important", Json()), false);

  // An update giving its importance argument: the argument's entries win, the record stays the
  // library's (its creation time among it).
  logs.clear();
  const std::optional<Chunk> updated = co_await manager.update({.memory_id = kept[0].id,
                                                                .new_content = "alice moved to coffee",
                                                                .metadata = forging("coffee"),
                                                                .user_id = USER,
                                                                .agent_id = AGENT,
                                                                .is_important = true});
  EXPECT_TRUE(updated.has_value());
  EXPECT_EQ(left_out_lines(logs).size(), 1u);
  const std::vector<Chunk> rows = co_await manager.list_memories({.user_id = USER, .agent_id = AGENT});
  EXPECT_EQ(rows.size(), 1u);
  for (const Chunk& row : rows) {
    EXPECT_EQ(row.id, kept[0].id);
    EXPECT_EQ(row.content, "alice moved to coffee");
    EXPECT_EQ(row.metadata.dump().find("forged"), std::string::npos) << row.metadata.dump();
    EXPECT_EQ(row.metadata.value("created_at", Json()), added[0].metadata.value("created_at", Json()));
    EXPECT_EQ(row.metadata.value("topic", Json()), "coffee");
    EXPECT_EQ(row.metadata.value("is_important", Json()), true);
  }

  // Without its importance argument, an update sets the importance entries: stored as given.
  logs.clear();
  const Json marked{{"is_important", false}, {"mark_important_at", "2025-01-01T00:00:00+00:00"}};
  EXPECT_TRUE((co_await manager.update({.memory_id = kept[0].id, .metadata = marked, .user_id = USER,
                                        .agent_id = AGENT}))
                  .has_value());
  EXPECT_TRUE(left_out_lines(logs).empty());
  for (const Chunk& row : co_await manager.list_memories({.user_id = USER, .agent_id = AGENT})) {
    EXPECT_EQ(row.metadata.value("is_important", Json()), false) << row.metadata.dump();
    EXPECT_EQ(row.metadata.value("mark_important_at", Json()), "2025-01-01T00:00:00+00:00") << row.metadata.dump();
    EXPECT_EQ(row.metadata.value("topic", Json()), "coffee") << row.metadata.dump();
  }
  co_await manager.aclose();
}

TEST_P(ReservedMetadata, KeysOfTheLibrarysAreLeftToTheLibraryWithOneWarningNamingThem) {
  run_task(leave_every_library_key_to_the_library(manager));
}

// ---- Numbers ---------------------------------------------------------------------------------------

// Whether `listed` is `given` as a JSON number: the same text and the same kind (an integer stays
// an integer, a double a double). The text of a double is the shortest that reads back as it.
bool same_number(const Json& listed, const Json& given) {
  return listed.is_number() && listed.is_number_float() == given.is_number_float() && listed.dump() == given.dump();
}

// The value at `path` ("score" or "ratings.taste[1]") of memory `id` as listed is `number`.
host::Task<void> expect_listed_as_given(MemoryManager& manager, const std::string& id, const std::string& path,
                                        const Json& number, const char* write) {
  bool found = false;
  for (const Chunk& row : co_await manager.list_memories({.user_id = USER, .agent_id = AGENT})) {
    if (row.id != id) continue;
    found = true;
    const Json taste = row.metadata.value("ratings", Json::object()).value("taste", Json::array());
    const Json listed = path == "score" ? row.metadata.value("score", Json()) : taste.size() == 2 ? taste[1] : Json();
    EXPECT_TRUE(same_number(listed, number)) << write << " listed " << listed.dump();
  }
  EXPECT_TRUE(found) << write;
}

// The numbers a caller may give, each either kept (listed back as given, top level and nested,
// after an add and after an update) or refused naming its place on add and update with nothing
// changed: inf, -inf and NaN have no JSON text; an integer past 2^63 - 1 would come back as the
// nearest double. Never a number listed back other than given.
host::Task<void> keep_or_refuse_every_number(MemoryManager& manager) {
  const std::vector<Chunk> kept = co_await add(manager, "alice likes tea", Json{{"topic", "drinks"}});
  EXPECT_EQ(kept.size(), 1u);
  if (kept.size() != 1) co_return;

  const double inf = std::numeric_limits<double>::infinity();
  const std::int64_t above_doubles = (std::int64_t{1} << 53) + 1;  // the first integer a double misses
  const std::string not_finite = "is not a finite number; JSON has no inf, -inf or NaN";
  const std::string too_wide = "is an integer above 9223372036854775807; no store keeps it exactly (store it as text)";
  struct NumberCase {
    Json number;
    std::optional<std::string> refusal;  // nothing: kept
  };
  const NumberCase numbers[] = {
      {Json(above_doubles), std::nullopt},
      {Json(-above_doubles), std::nullopt},
      {Json(std::numeric_limits<std::int64_t>::max()), std::nullopt},
      {Json(-std::numeric_limits<std::int64_t>::max()), std::nullopt},
      {Json(std::numeric_limits<std::int64_t>::min()), std::nullopt},
      {Json(std::uint64_t{1} << 63), too_wide},
      {Json(std::numeric_limits<std::uint64_t>::max()), too_wide},
      {Json(1e308), std::nullopt},
      {Json(-1e308), std::nullopt},
      {Json(2.0), std::nullopt},  // a double with no fraction stays a double
      {Json(inf), not_finite},
      {Json(-inf), not_finite},
      {Json(std::numeric_limits<double>::quiet_NaN()), not_finite},
  };
  for (const NumberCase& c : numbers) {
    SCOPED_TRACE(c.number.dump());
    const std::pair<Json, std::string> places[] = {
        {Json{{"topic", "coffee"}, {"score", c.number}}, "score"},
        {Json{{"topic", "coffee"}, {"ratings", {{"taste", Json::array({1.5, c.number})}}}}, "ratings.taste[1]"},
    };
    for (const auto& [metadata, path] : places) {
      SCOPED_TRACE(path);
      if (c.refusal) {
        const std::vector<std::string> before = co_await stored(manager);
        co_await expect_refused(manager, kept[0].id, metadata, "metadata value of '" + path + "' " + *c.refusal);
        EXPECT_EQ(co_await stored(manager), before);
        continue;
      }
      const std::vector<Chunk> added = co_await add(manager, "alice counts " + c.number.dump(), metadata);
      EXPECT_EQ(added.size(), 1u);
      if (added.size() == 1) co_await expect_listed_as_given(manager, added[0].id, path, c.number, "add");
      EXPECT_TRUE((co_await manager.update({.memory_id = kept[0].id, .metadata = metadata, .user_id = USER,
                                            .agent_id = AGENT}))
                      .has_value());
      co_await expect_listed_as_given(manager, kept[0].id, path, c.number, "update");
    }
  }
  co_await manager.aclose();
}

TEST_P(ReservedMetadata, EveryNumberIsListedBackAsGivenOrRefusedNamingItsPlace) {
  run_task(keep_or_refuse_every_number(manager));
}

// ---- Depth ----------------------------------------------------------------------------------------

// The metadata {"topic": ..., "deep": {"k": {"k": ...}}}, `levels` deep in all.
Json nested_metadata(std::size_t levels, const std::string& topic) {
  Json value = Json::object();
  for (std::size_t level = 3; level <= levels; ++level) {
    Json outer = Json::object();
    outer["k"] = std::move(value);
    value = std::move(outer);
  }
  return Json{{"topic", topic}, {"deep", std::move(value)}};
}

host::Task<void> store_up_to_the_depth_limit(MemoryManager& manager) {
  const std::size_t limit = utils::MAX_CALLER_JSON_DEPTH;
  const std::vector<Chunk> kept = co_await add(manager, "alice likes tea", nested_metadata(limit, "drinks"));
  EXPECT_EQ(kept.size(), 1u);
  if (kept.size() != 1) co_return;
  const std::vector<std::string> before = co_await stored(manager);
  EXPECT_EQ(before.size(), 1u);

  std::string path = "deep";
  for (std::size_t level = 3; level <= limit + 1; ++level) path += ".k";
  for (const std::size_t levels : {limit + 1, std::size_t{2'000}}) {
    SCOPED_TRACE(levels);
    co_await expect_refused(manager, kept[0].id, nested_metadata(levels, "coffee"),
                            "metadata value of '" + path + "' nests deeper than 64 levels");
  }
  EXPECT_EQ(co_await stored(manager), before);

  // The stored value reads back whole: the update merges over it and keeps it.
  const std::optional<Chunk> updated = co_await manager.update(
      {.memory_id = kept[0].id, .metadata = Json{{"mood", "calm"}}, .user_id = USER, .agent_id = AGENT});
  EXPECT_TRUE(updated.has_value());
  for (const Chunk& row : co_await manager.list_memories({.user_id = USER, .agent_id = AGENT}))
    EXPECT_EQ(row.metadata.value("deep", Json()), nested_metadata(limit, "drinks")["deep"]);
  co_await manager.aclose();
}

TEST_P(ReservedMetadata, MetadataNestedToTheLimitIsStoredAndOneLevelMoreIsRefused) {
  run_task(store_up_to_the_depth_limit(manager));
}

INSTANTIATE_TEST_SUITE_P(Roads, ReservedMetadata, ::testing::ValuesIn(test_support::OWNER_ROADS), road_name);

}  // namespace
}  // namespace memory_manager_reserved_keys_test
}  // namespace vesk_memory
