// What a host gets from MemoryManager when a memory service answers a write with something
// other than the write it was asked for, on the self-hosted and the hosted road: an update
// answered with another memory or another owner's row, an add answered with a row of someone
// else, a delete answered 200 with an error body, a listing (the one a delete of everything
// walks) holding rows whose id names nothing. No foreign row reaches the host, no memory is
// reported deleted while the service did not say so, and a warning names why.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_write_answers_test {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::OwnerRoad;
using test_support::OwnerRoadKind;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using vesk_inference::Message;

constexpr const char* WRITE_ANSWERS_AGENT = "concierge";
const std::vector<std::string> WRITE_ANSWERS_STORED = {"Alice drinks green tea", "Alice takes tea at noon"};

// The requests of one kind, as each road's service receives them.
bool is_update(const HttpRequest& request) {
  return request.method == "PUT" &&
         (request.path.starts_with("/memories/") || request.path.starts_with("/v1/memories/"));
}
bool is_add(const HttpRequest& request) {
  return request.method == "POST" && (request.path == "/memories" || request.path == "/v1/memories/");
}
bool is_delete(const HttpRequest& request) {
  return request.method == "DELETE" && (request.path.starts_with("/memories/") || request.path == "/v1/batch/");
}
bool is_listing(const HttpRequest& request) {
  return (request.method == "GET" && request.path == "/memories") ||
         (request.method == "POST" && request.path == "/v2/memories/");
}

// The memory id an update request names in its path.
std::string updated_id(const HttpRequest& request) {
  std::string path = request.path;
  if (path.ends_with("/")) path.pop_back();
  return path.substr(path.rfind('/') + 1);
}

// bob's memory, with alice's agent, as a service that keeps owners shows it.
Json bobs_row(const std::string& id) {
  return {{"id", id},
          {"memory", "Bob's door code is 1234"},
          {"user_id", "bob"},
          {"metadata", {{"source", "bob"}, {"target", WRITE_ANSWERS_AGENT}, {"role", "user"}}}};
}

// A row of alice's user lane whose id is `id`.
Json alices_row(const std::string& id, const std::string& text) {
  return {{"id", id},
          {"memory", text},
          {"user_id", "alice"},
          {"metadata", {{"source", "alice"}, {"target", WRITE_ANSWERS_AGENT}, {"role", "user"}}}};
}

// What the road's store answers a listing with right now.
Json stored_rows(OwnerRoad& road, OwnerRoadKind kind) {
  return Json(kind == OwnerRoadKind::http_self_hosted ? road.servers.memory.memories() : road.platform.rows());
}

std::vector<std::string> sorted_ids(const std::vector<Chunk>& rows) {
  std::vector<std::string> ids;
  for (const Chunk& row : rows) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// One wrong answer: what the service answers instead of the store, what the host does, what
// it gets, and what the warnings say on each road.
struct WriteAnswerCase {
  const char* name;
  // Answers the requests it takes (nothing: the stand-in answers). `ids`: the stored memories.
  using Answer = std::function<std::optional<HttpReply>(const HttpRequest&, OwnerRoad&, OwnerRoadKind,
                                                        const std::vector<std::string>& ids)>;
  Answer answer;
  // Runs the host's operation and checks its result.
  host::Task<void> (*run)(MemoryManager& manager, std::vector<std::string> ids);
  // Fragments some warning line holds, one line each, on the self-hosted and on the hosted road.
  std::vector<std::string> self_hosted_warnings;
  std::vector<std::string> hosted_warnings;
  // How many of the stored memories are left afterwards.
  std::size_t left;
};

host::Task<void> update_first(MemoryManager& manager, std::vector<std::string> ids) {
  const std::optional<Chunk> row = co_await manager.update({.memory_id = ids.at(0),
                                                             .new_content = "Alice drinks oolong",
                                                             .user_id = "alice",
                                                             .agent_id = WRITE_ANSWERS_AGENT});
  EXPECT_FALSE(row.has_value()) << "handed over: " << row->id << " " << row->content.value_or("");
}

host::Task<void> add_one(MemoryManager& manager, std::vector<std::string>) {
  const std::vector<Chunk> rows =
      co_await manager.add({.user_id = "alice",
                            .agent_id = WRITE_ANSWERS_AGENT,
                            .messages = std::vector<Message>{Message::user("Alice avoids coffee")},
                            .infer = false});
  EXPECT_EQ(rows.size(), 1u) << "bob's row came back with alice's";
  for (const Chunk& row : rows) {
    EXPECT_EQ(row.id, "alice-new");
    EXPECT_EQ(row.content, "Alice avoids coffee");
  }
}

host::Task<void> delete_first(MemoryManager& manager, std::vector<std::string> ids) {
  const std::vector<Chunk> rows = co_await manager.delete_(
      {.memory_ids = std::vector<std::string>{ids.at(0)}, .user_id = "alice", .agent_id = WRITE_ANSWERS_AGENT});
  EXPECT_TRUE(rows.empty()) << "reported deleted: " << rows.size();
}

host::Task<void> delete_both(MemoryManager& manager, std::vector<std::string> ids) {
  const std::vector<Chunk> rows =
      co_await manager.delete_({.memory_ids = ids, .user_id = "alice", .agent_id = WRITE_ANSWERS_AGENT});
  EXPECT_TRUE(rows.empty()) << "reported deleted: " << rows.size();
}

host::Task<void> delete_everything(MemoryManager& manager, std::vector<std::string> ids) {
  const std::vector<Chunk> rows = co_await manager.delete_({.user_id = "alice", .agent_id = WRITE_ANSWERS_AGENT});
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(sorted_ids(rows), ids);
}

// A delete answered 200 with `body` (a JSON value, or text when `as_text`).
WriteAnswerCase delete_answered_with(const char* name, const Json& body, std::vector<std::string> self_hosted,
                                     std::vector<std::string> hosted, bool both = false, bool as_text = false) {
  const HttpReply reply = as_text ? HttpReply::text(body.get<std::string>(), 200, "application/json")
                                  : HttpReply::json(body);
  return {name,
          [reply](const HttpRequest& request, OwnerRoad&, OwnerRoadKind, const std::vector<std::string>&) {
            return is_delete(request) ? std::optional<HttpReply>(reply) : std::nullopt;
          },
          both ? &delete_both : &delete_first, std::move(self_hosted), std::move(hosted), 2};
}

std::vector<WriteAnswerCase> write_answer_cases() {
  const std::string refused = "memory_update_answer_refused memory_id=";
  return {
      {"UpdateAnsweredWithAnotherMemory",
       [](const HttpRequest& request, OwnerRoad&, OwnerRoadKind, const std::vector<std::string>&) {
         return is_update(request) ? std::optional(HttpReply::json(bobs_row("someone-else"))) : std::nullopt;
       },
       &update_first, {refused, "cause=the answer names another memory"},
       {refused, "cause=the answer names another memory"}, 2},
      {"UpdateAnsweredWithAnotherOwnersRow",
       [](const HttpRequest& request, OwnerRoad&, OwnerRoadKind, const std::vector<std::string>&) {
         return is_update(request) ? std::optional(HttpReply::json(bobs_row(updated_id(request)))) : std::nullopt;
       },
       &update_first, {refused, "cause=the answer names another owner"},
       {refused, "cause=the answer names another owner"}, 2},
      {"UpdateAnsweredWithAlicesOtherLane",
       [](const HttpRequest& request, OwnerRoad&, OwnerRoadKind, const std::vector<std::string>&) {
         Json row = alices_row(updated_id(request), "Alice drinks oolong");
         row["metadata"]["role"] = "assistant";
         return is_update(request) ? std::optional(HttpReply::json(row)) : std::nullopt;
       },
       &update_first, {refused, "cause=the answer names another owner"},
       {refused, "cause=the answer names another owner"}, 2},
      {"AddAnsweredWithAnotherOwnersRow",
       [](const HttpRequest& request, OwnerRoad&, OwnerRoadKind, const std::vector<std::string>&) {
         Json bob = bobs_row("bob-1");
         bob["event"] = "ADD";
         const Json own = {{"id", "alice-new"}, {"memory", "Alice avoids coffee"}, {"event", "ADD"}};
         const Json results = Json::array({own, bob});
         return is_add(request) ? std::optional(HttpReply::json({{"results", results}})) : std::nullopt;
       },
       &add_one, {"memory_foreign_row_dropped memory_id=bob-1 user_id=alice agent_id=concierge"},
       {"memory_foreign_row_dropped memory_id=bob-1 user_id=alice agent_id=concierge"}, 2},
      delete_answered_with("DeleteOneAnsweredWithAnError", {{"error", "Memory not found"}},
                           {"memory_delete_unconfirmed cause=answer holds 'error' memory_count=1"},
                           {"memory_delete_unconfirmed cause=answer holds 'error' memory_count=1"}),
      delete_answered_with("DeleteOneAnsweredWithADetail", {{"detail", "Memory not found"}},
                           {"memory_delete_unconfirmed cause=answer holds 'detail'"},
                           {"memory_delete_unconfirmed cause=answer holds 'detail'"}),
      delete_answered_with("DeleteOneAnsweredWithErrorsBesideAMessage",
                           {{"message", "Memory deleted successfully"}, {"errors", {"storage offline"}}},
                           {"memory_delete_unconfirmed cause=answer holds 'errors'"},
                           {"memory_delete_unconfirmed cause=answer holds 'errors'"}),
      delete_answered_with("DeleteOneAnsweredWithAList", Json::array({"deleted"}),
                           {"memory_delete_unconfirmed cause=answer is list, not a mapping"},
                           {"memory_delete_unconfirmed cause=answer is list, not a mapping"}),
      // A success that is no JSON may have been applied: both roads read the memory back, find
      // it still there, and fail its delete.
      delete_answered_with("DeleteOneAnsweredWithTextNotJson", Json("deleted, probably"),
                           {"memory_batch_delete_failed failed_count=1"},
                           {"[delete] Failed with error_type=JSONDecodeError"}, false, true),
      delete_answered_with("DeleteBothAnsweredWithAnError", {{"error", "storage offline"}},
                           {"memory_delete_unconfirmed cause=answer holds 'error' memory_count=2",
                            "memory_batch_delete_failed failed_count=2"},
                           {"memory_delete_unconfirmed cause=answer holds 'error' memory_count=2",
                            "memory_batch_delete_failed failed_count=2"},
                           true),
      {"DeleteEverythingOverAListingWithIdsNamingNothing",
       [](const HttpRequest& request, OwnerRoad& road, OwnerRoadKind kind, const std::vector<std::string>&) {
         if (!is_listing(request)) return std::optional<HttpReply>();
         // Once per listing: a page after the first would repeat these rows forever.
         if (request.query_value("page").value_or("1") != "1")
           return std::optional(HttpReply::json({{"results", Json::array()}}));
         Json rows = stored_rows(road, kind);
         if (rows.empty()) return std::optional<HttpReply>();
         rows.push_back(alices_row("", "Alice has no id"));
         rows.push_back(alices_row("  ", "Alice has a blank id"));
         return std::optional(HttpReply::json({{"results", rows}}));
       },
       &delete_everything,
       {"memory_row_dropped source=Mem0 listing answer", "cause='id' is empty", "cause='id' is blank"},
       {"memory_row_dropped source=Mem0 listing answer", "cause='id' is empty", "cause='id' is blank"}, 0},
  };
}

const test_support::OwnerRoadCase WRITE_ANSWER_ROADS[] = {
    {"HttpSelfHosted", OwnerRoadKind::http_self_hosted},
    {"HttpHostedPlatform", OwnerRoadKind::http_hosted_platform},
};

struct WriteAnswerRoadCase {
  test_support::OwnerRoadCase road;
  WriteAnswerCase answer;
};

void PrintTo(const WriteAnswerRoadCase& c, std::ostream* out) { *out << c.road.name << " " << c.answer.name; }

std::vector<WriteAnswerRoadCase> write_answer_road_cases() {
  std::vector<WriteAnswerRoadCase> all;
  for (const test_support::OwnerRoadCase& road : WRITE_ANSWER_ROADS)
    for (WriteAnswerCase& answer : write_answer_cases()) all.push_back({road, std::move(answer)});
  return all;
}

class WriteAnswers : public ::testing::TestWithParam<WriteAnswerRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> write_answer_scenario(OwnerRoad& road, MemoryManager& manager, const WriteAnswerRoadCase& c) {
  const OwnerRoadKind kind = c.road.kind;
  std::vector<std::string> ids;
  for (const std::string& text : WRITE_ANSWERS_STORED) {
    const std::vector<Chunk> added = co_await manager.add({.user_id = "alice",
                                                           .agent_id = WRITE_ANSWERS_AGENT,
                                                           .messages = std::vector<Message>{Message::user(text)},
                                                           .infer = false});
    EXPECT_EQ(added.size(), 1u) << text;
    if (added.size() != 1) co_return;
    ids.push_back(added[0].id);
  }

  road.answer_first([&road, kind, ids, answer = c.answer.answer](const HttpRequest& request) {
    return answer(request, road, kind, ids);
  });
  {
    test_support::LogCapture logs;
    co_await c.answer.run(manager, ids);
    const std::vector<std::string> warnings = logs.texts(LogLevel::warning);
    for (const std::string& fragment :
         kind == OwnerRoadKind::http_self_hosted ? c.answer.self_hosted_warnings : c.answer.hosted_warnings) {
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                              [&](const std::string& line) { return line.find(fragment) != std::string::npos; }))
          << "no warning holds \"" << fragment << "\" among " << ::testing::PrintToString(warnings);
    }
  }
  road.answer_first({});

  // What the service did not say it did stays done as it was; no request ever named an id that
  // names nothing.
  const std::vector<Chunk> left = co_await manager.list_memories({.user_id = "alice", .agent_id = WRITE_ANSWERS_AGENT});
  std::vector<std::string> expected(WRITE_ANSWERS_STORED.begin(),
                                    WRITE_ANSWERS_STORED.begin() + static_cast<std::ptrdiff_t>(c.answer.left));
  EXPECT_EQ(test_support::sorted_contents(left), expected);
  const auto& requests = kind == OwnerRoadKind::http_self_hosted ? road.servers.memory.http().requests()
                                                                 : road.platform.http().requests();
  for (const HttpRequest& request : requests) {
    if (!is_delete(request)) continue;
    EXPECT_FALSE(request.path.ends_with("/memories/") || request.path.find("%20") != std::string::npos) << request.path;
    if (request.path == "/v1/batch/")
      for (const Json& named : request.json().value("memories", Json::array()))
        EXPECT_NE(named.value("memory_id", Json("")).get<std::string>().find_first_not_of(' '), std::string::npos);
  }
  co_await manager.aclose();
}

TEST_P(WriteAnswers, NoForeignRowNoFalseDeleteAndAWarningThatSaysWhy) {
  OwnerRoad road(GetParam().road.kind);
  MemoryManager manager(road.options());
  test_support::run_task(write_answer_scenario(road, manager, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(RoadsAnswers, WriteAnswers, ::testing::ValuesIn(write_answer_road_cases()),
                         [](const ::testing::TestParamInfo<WriteAnswerRoadCase>& info) {
                           return std::string(info.param.road.name) + "_" + info.param.answer.name;
                         });

}  // namespace
}  // namespace memory_manager_write_answers_test
}  // namespace vesk_memory
