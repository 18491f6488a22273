// Texts that are not well-formed UTF-8, on every road (support/owner_roads.hpp), through
// MemoryManager and through its memory client called directly: an add or update carrying one
// in a message (update: its new content), a metadata key, a metadata value or a nested
// metadata value is refused with the same MemoryInputError naming where, whatever the road
// and entry, and no store sees it: the owner's memories are listed exactly as before, ids,
// texts and metadata.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_invalid_utf8_test {
namespace {

using host::Json;
using test_support::OwnerRoad;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* UTF8_TEST_USER = "alice";
constexpr const char* UTF8_TEST_AGENT = "concierge";
const std::set<MemoryScope> UTF8_TEST_BOTH_SCOPES{MemoryScope::USER, MemoryScope::ASSISTANT};

struct BadSequence {
  const char* name;
  std::string bytes;
};

// Each inside an otherwise ordinary text.
const BadSequence BAD_SEQUENCES[] = {
    {"lone continuation byte", std::string("tea \x80 time")},
    {"overlong slash", std::string("tea \xC0\xAF time")},
    {"overlong three-byte NUL", std::string("tea \xE0\x80\x80 time")},
    {"surrogate half", std::string("tea \xED\xA0\x80 time")},
    {"truncated three-byte", std::string("tea \xE2\x82 time")},
    {"truncated at the end", std::string("tea \xF0\x9F\x98")},
    {"byte 0xFF", std::string("tea \xFF time")},
    {"above U+10FFFF", std::string("tea \xF4\x90\x80\x80 time")},
};

// Where the bad text goes, and the refusal that must name it.
struct BadPlace {
  const char* name;
  // The write's message text (add) or new content (update); metadata, if any.
  std::function<std::string(const std::string&)> text;
  std::function<std::optional<Json>(const std::string&)> metadata;
  const char* add_refusal;
  const char* update_refusal;
};

const BadPlace BAD_PLACES[] = {
    {"message text", [](const std::string& bad) { return bad; },
     [](const std::string&) { return std::optional<Json>(Json{{"topic", "drinks"}}); },
     "message 1 is not valid UTF-8", "new_content is not valid UTF-8"},
    {"metadata key", [](const std::string&) { return std::string("alice hides coffee"); },
     [](const std::string& bad) { return std::optional<Json>(Json{{"topic", "drinks"}, {bad, "x"}}); },
     "metadata key 1 of the metadata is not valid UTF-8", "metadata key 1 of the metadata is not valid UTF-8"},
    {"metadata value", [](const std::string&) { return std::string("alice hides coffee"); },
     [](const std::string& bad) { return std::optional<Json>(Json{{"topic", bad}}); },
     "metadata value of 'topic' is not valid UTF-8", "metadata value of 'topic' is not valid UTF-8"},
    {"nested metadata value", [](const std::string&) { return std::string("alice hides coffee"); },
     [](const std::string& bad) {
       return std::optional<Json>(Json{{"topic", "drinks"}, {"prefs", {{"hot", {"tea", bad}}}}});
     },
     "metadata value of 'prefs.hot[1]' is not valid UTF-8", "metadata value of 'prefs.hot[1]' is not valid UTF-8"},
};

std::string utf8_road_name(const ::testing::TestParamInfo<test_support::OwnerRoadCase>& info) {
  return info.param.name;
}

// What the owner's memories look like: id, text and metadata of each, by id.
host::Task<std::vector<std::string>> stored_snapshot(MemoryManager& manager) {
  std::vector<std::string> rows;
  for (const Chunk& row : co_await manager.list_memories(
           {.user_id = UTF8_TEST_USER, .agent_id = UTF8_TEST_AGENT, .scopes = UTF8_TEST_BOTH_SCOPES}))
    rows.push_back(row.id + " | " + row.content.value_or("") + " | " + row.metadata.dump());
  std::sort(rows.begin(), rows.end());
  co_return rows;
}

// The message of the MemoryInputError `write` raised; "(no MemoryInputError)" when it raised none.
template <class Write>
host::Task<std::string> utf8_refusal_of(Write write) {
  try {
    co_await write();
  } catch (const MemoryInputError& e) {
    co_return e.message();
  }
  co_return "(no MemoryInputError)";
}

class InvalidUtf8Writes : public ::testing::TestWithParam<test_support::OwnerRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> refuse_every_bad_text(MemoryManager& manager) {
  const std::vector<Chunk> kept =
      co_await manager.add({.user_id = UTF8_TEST_USER,
                            .agent_id = UTF8_TEST_AGENT,
                            .messages = std::vector<Message>{Message::user("alice likes tea")},
                            .scopes = UTF8_TEST_BOTH_SCOPES,
                            .metadata = Json{{"topic", "drinks"}},
                            .infer = false});
  EXPECT_FALSE(kept.empty());
  if (kept.empty()) co_return;
  const std::vector<std::string> before = co_await stored_snapshot(manager);
  EXPECT_FALSE(before.empty());

  // The manager, and the client a host may call without it.
  const std::shared_ptr<clients::BaseMemoryClient> client = manager.memory_client();
  for (const bool direct : {false, true}) {
    for (const BadPlace& place : BAD_PLACES) {
      for (const BadSequence& sequence : BAD_SEQUENCES) {
        SCOPED_TRACE(std::string(direct ? "client / " : "manager / ") + place.name + " / " + sequence.name);
        const std::string text = place.text(sequence.bytes);
        const std::optional<Json> metadata = place.metadata(sequence.bytes);

        EXPECT_EQ(co_await utf8_refusal_of([&]() -> host::Task<void> {
                    clients::AddArgs args{.user_id = UTF8_TEST_USER,
                                          .agent_id = UTF8_TEST_AGENT,
                                          .messages = std::vector<Message>{Message::user("alice drinks"),
                                                                           Message::user(text)},
                                          .scopes = UTF8_TEST_BOTH_SCOPES,
                                          .metadata = metadata,
                                          .infer = false};
                    if (direct) {
                      co_await client->add(std::move(args));
                    } else {
                      co_await manager.add(std::move(args));
                    }
                  }),
                  place.add_refusal);
        EXPECT_EQ(co_await utf8_refusal_of([&]() -> host::Task<void> {
                    clients::UpdateArgs args{.memory_id = kept[0].id,
                                             .new_content = text,
                                             .metadata = metadata,
                                             .user_id = UTF8_TEST_USER,
                                             .agent_id = UTF8_TEST_AGENT};
                    if (direct) {
                      co_await client->update(std::move(args));
                    } else {
                      co_await manager.update(std::move(args));
                    }
                  }),
                  place.update_refusal);
        EXPECT_EQ(co_await stored_snapshot(manager), before);
      }
    }
    // An empty text, which every road took as no text while answering the memory as updated.
    SCOPED_TRACE(direct ? "client / empty new text" : "manager / empty new text");
    EXPECT_EQ(co_await utf8_refusal_of([&]() -> host::Task<void> {
                clients::UpdateArgs args{
                    .memory_id = kept[0].id, .new_content = "", .user_id = UTF8_TEST_USER, .agent_id = UTF8_TEST_AGENT};
                if (direct) {
                  co_await client->update(std::move(args));
                } else {
                  co_await manager.update(std::move(args));
                }
              }),
              "new_content is empty; give the memory's new text, or leave new_content out to change its metadata alone");
    EXPECT_EQ(co_await stored_snapshot(manager), before);
  }
  co_await manager.aclose();
}

TEST_P(InvalidUtf8Writes, AreRefusedNamingWhereAndNothingIsStored) {
  OwnerRoad road(GetParam().kind);
  MemoryManager manager(road.options());
  run_task(refuse_every_bad_text(manager));
}

INSTANTIATE_TEST_SUITE_P(Roads, InvalidUtf8Writes, ::testing::ValuesIn(test_support::OWNER_ROADS), utf8_road_name);

}  // namespace
}  // namespace memory_manager_invalid_utf8_test
}  // namespace vesk_memory
