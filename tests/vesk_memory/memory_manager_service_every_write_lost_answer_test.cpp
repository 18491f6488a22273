// A write whose answer a memory service lost after applying it (the connection closed without an
// answer, a 500, 502 or 504 in place of the answer, a 200 whose body is an HTML page, or no answer
// within the request's time), on the self-hosted server and on the hosted platform, through
// MemoryManager: the answer names what the service holds as a fresh manager lists it, or, where
// nothing can be read back, the call raises MemoryWriteUnconfirmedError, whose ids say which
// writes are known applied and which may be; nothing is stored twice; a warning names the cause
// in the library's words, never the server's. (A 429 or 503 says the request was not processed:
// the refusal tables of memory_manager_service_add_refused_or_lost_test.cpp hold those.)
//
// The stand-ins apply the write as the service does, then lose its answer (HttpServer::lose_answers).
// Reading back follows the services' documents: "Get Memory" answers the row, 404 for an unknown
// id (Platform API); GET /memories/{id} likewise, GET /memories lists an owner (Server API).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "support/time_scale.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"
#include "vesk_memory/utils/metadata.hpp"

namespace vesk_memory {
namespace memory_manager_service_every_write_lost_answer_test {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::OwnerRoadKind;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* USER = "alice";
constexpr const char* AGENT = "concierge";
// Words only the server says: no line of the library's may quote them.
constexpr const char* SERVER_WORDS = "upstream said: shard 7 of tenant alice is rebalancing";
const std::vector<std::string> SEEDED = {"Alice drinks green tea", "Alice walks every morning",
                                         "Alice reads novels"};
constexpr const char* ADDED = "Alice plays chess";
constexpr const char* UPDATED = "Alice drinks oolong tea";

enum class Fault { cut, status_500, status_502, status_504, html_200, timeout };

struct FaultCase {
  const char* name;
  Fault fault;
  const char* lost_by;  // as the warning names the cause
  // Every read after the lost answer is refused too (503): nothing can be told.
  bool reads_refused = false;
  // So is every write after it, a resend of the lost one included (the service going down).
  bool writes_refused = false;
};

const FaultCase FAULTS[] = {
    {"Cut", Fault::cut, "no_answer"},
    {"Status500", Fault::status_500, "status_500"},
    {"Status502", Fault::status_502, "status_502"},
    {"Status504", Fault::status_504, "status_504"},
    {"HtmlPageWithStatus200", Fault::html_200, "unreadable_answer"},
    {"Timeout", Fault::timeout, "request_timeout"},
    {"Status502ThenReadsRefused", Fault::status_502, "status_502", true},
    {"CutThenEveryRequestRefused", Fault::cut, "no_answer", true, true},
};

HttpReply lost_reply(Fault fault) {
  switch (fault) {
    case Fault::cut:
      return HttpReply::close();
    case Fault::status_500:
      return HttpReply::json({{"detail", SERVER_WORDS}}, 500);
    case Fault::status_502:
      return HttpReply::text("<html><body>502 Bad Gateway</body></html>", 502, "text/html");
    case Fault::status_504:
      return HttpReply::text("<html><body>504 Gateway Time-out</body></html>", 504, "text/html");
    case Fault::html_200:
      return HttpReply::text("<html><body>" + std::string(SERVER_WORDS) + "</body></html>", 200, "text/html");
    case Fault::timeout:
      return HttpReply::hang();
  }
  return HttpReply::close();
}

// The write requests of both services: an add, an update, a delete (by id, or the platform's batch).
bool is_write(const HttpRequest& request) {
  if (request.method == "PUT" || request.method == "DELETE") return true;
  return request.method == "POST" && (request.path == "/memories" || request.path == "/v1/memories/");
}

// What one operation answered, or the unconfirmed write it raised.
struct Outcome {
  std::optional<std::vector<Chunk>> rows;  // add and the deletes
  std::optional<Chunk> updated;            // update
  std::optional<Json> unconfirmed;  // the error's debug_info
};

struct WriteOp {
  const char* name;
  const char* label;
  std::function<host::Task<Outcome>(MemoryManager&, const std::map<std::string, std::string>& seeded)> run;
};

std::string id_of(const std::map<std::string, std::string>& seeded, const std::string& text) {
  for (const auto& [id, stored] : seeded)
    if (stored == text) return id;
  return {};
}

const WriteOp OPS[] = {
    {"Add", "memory.add",
     [](MemoryManager& m, const auto&) -> host::Task<Outcome> {
       co_return Outcome{.rows = co_await m.add({.user_id = USER,
                                                 .agent_id = AGENT,
                                                 .messages = std::vector<Message>{Message::user(ADDED)},
                                                 .infer = false})};
     }},
    {"Update", "memory.update",
     [](MemoryManager& m, const auto& seeded) -> host::Task<Outcome> {
       Outcome outcome;
       outcome.updated = co_await m.update({.memory_id = id_of(seeded, SEEDED[0]),
                                            .new_content = UPDATED,
                                            .user_id = USER,
                                            .agent_id = AGENT});
       co_return outcome;
     }},
    {"DeleteById", "memory.delete",
     [](MemoryManager& m, const auto& seeded) -> host::Task<Outcome> {
       co_return Outcome{.rows = co_await m.delete_(
                             {.memory_ids = std::vector<std::string>{id_of(seeded, SEEDED[1])},
                              .user_id = USER,
                              .agent_id = AGENT})};
     }},
    {"DeleteScope", "memory.delete",
     [](MemoryManager& m, const auto&) -> host::Task<Outcome> {
       co_return Outcome{.rows = co_await m.delete_({.user_id = USER, .agent_id = AGENT})};
     }},
    {"DeleteByUserQuery", "memory.delete",
     [](MemoryManager& m, const auto&) -> host::Task<Outcome> {
       co_return Outcome{.rows = co_await m.delete_by_user_query(
                             {.query = "Alice drinks green tea", .user_id = USER, .agent_id = AGENT, .threshold = 0.0})};
     }},
};

struct LostAnswerCase {
  std::string name;
  OwnerRoadKind road;
  const WriteOp* op;
  FaultCase fault;
};

void PrintTo(const LostAnswerCase& c, std::ostream* out) { *out << c.name; }

std::vector<LostAnswerCase> cases() {
  std::vector<LostAnswerCase> all;
  for (const auto& [road_name, road] : {std::pair{"SelfHosted", OwnerRoadKind::http_self_hosted},
                                        std::pair{"HostedPlatform", OwnerRoadKind::http_hosted_platform}})
    for (const WriteOp& op : OPS)
      for (const FaultCase& fault : FAULTS)
        all.push_back({std::string(road_name) + op.name + fault.name, road, &op, fault});
  return all;
}

std::map<std::string, std::string> texts_by_id(const std::vector<Chunk>& rows) {
  std::map<std::string, std::string> texts;
  for (const Chunk& row : rows) texts[row.id] = row.content.value_or("");
  return texts;
}

std::set<std::string> ids_in(const Json& info, const char* key) {
  std::set<std::string> ids;
  for (const Json& id : info.value(key, Json::array())) ids.insert(id.get<std::string>());
  return ids;
}

class ServiceEveryWriteLostAnswer : public ::testing::TestWithParam<LostAnswerCase> {
 protected:
  test_support::LoopbackManagerEnv env;
  // A request's own limit short enough for the timeout cases; the operation's is four of them.
  test_support::ScopedEnv timeout{{"TIMEOUT_SEC", std::to_string(test_support::scaled_seconds(1))}};
  test_support::OwnerRoad road{GetParam().road};

  test_support::HttpServer& service() {
    return GetParam().road == OwnerRoadKind::http_self_hosted ? road.servers.memory.http() : road.platform.http();
  }
};

TEST_P(ServiceEveryWriteLostAnswer, TheAnswerNamesWhatTheServiceHolds) {
  const LostAnswerCase& c = GetParam();
  MemoryManager manager(road.options());
  std::map<std::string, std::string> before;
  run_task([&]() -> host::Task<void> {
    for (const std::string& text : SEEDED)
      co_await manager.add({.user_id = USER, .agent_id = AGENT, .messages = std::vector<Message>{Message::user(text)},
                            .infer = false});
    before = texts_by_id(co_await manager.list_memories({.user_id = USER, .agent_id = AGENT}));
  }());
  ASSERT_EQ(before.size(), SEEDED.size());

  // The first write is applied, then its answer lost; with reads_refused every read after it fails.
  struct Loss {
    std::atomic<bool> lost{false};
    std::mutex mutex;
    std::optional<HttpRequest> request;  // guarded by mutex
  };
  auto loss = std::make_shared<Loss>();
  service().lose_answers([loss, fault = c.fault](const HttpRequest& request) -> std::optional<HttpReply> {
    if (is_write(request) && !loss->lost.exchange(true)) {
      std::lock_guard lock(loss->mutex);
      loss->request = request;
      return lost_reply(fault.fault);
    }
    if (fault.reads_refused && loss->lost && !is_write(request)) return HttpReply::json({{"detail", SERVER_WORDS}}, 503);
    return std::nullopt;
  });
  // Refused before the service sees them: nothing after the lost answer is applied.
  if (c.fault.writes_refused)
    road.answer_first([loss](const HttpRequest&) -> std::optional<HttpReply> {
      if (loss->lost) return HttpReply::json({{"detail", SERVER_WORDS}}, 503);
      return std::nullopt;
    });

  test_support::LogCapture logs;
  Outcome outcome;
  run_task([&]() -> host::Task<void> {
    try {
      outcome = co_await c.op->run(manager, before);
    } catch (const MemoryWriteUnconfirmedError& error) {
      outcome.unconfirmed = error.debug_info();
    }
    co_await manager.aclose();
  }());
  service().lose_answers(nullptr);
  road.answer_first(nullptr);
  ASSERT_TRUE(loss->lost) << "no write reached the service";

  std::map<std::string, std::string> after;
  run_task([&]() -> host::Task<void> {
    MemoryManager fresh(road.options());
    after = texts_by_id(co_await fresh.list_memories({.user_id = USER, .agent_id = AGENT}));
    co_await fresh.aclose();
  }());

  // A write the transport sent again under the same id (an idempotent PUT or DELETE whose
  // connection closed without an answer) lost nothing: the second answer came.
  std::size_t sent = 0;
  {
    std::lock_guard lock(loss->mutex);
    for (const HttpRequest& request : service().requests())
      if (request.method == loss->request->method && request.target == loss->request->target &&
          request.body == loss->request->body)
        ++sent;
  }
  // A resend answered settles the write; one the service refused (a 404 for what the first
  // deleted, a 503) leaves the lost answer to the read-back.
  const bool resent = sent > 1;
  if (resent) {
    EXPECT_EQ(c.fault.fault, Fault::cut);
    EXPECT_NE(loss->request->method, "POST");
  }

  // Nothing stored twice.
  std::multiset<std::string> texts;
  for (const auto& [id, text] : after) texts.insert(text);
  for (const std::string& text : texts) EXPECT_EQ(texts.count(text), 1u) << text;

  // With reads refused nothing can be told; every other lost answer is settled by reading back,
  // an add's by the mark its rows carry.
  const bool expect_unconfirmed = (!resent || c.fault.writes_refused) && c.fault.reads_refused;
  EXPECT_EQ(outcome.unconfirmed.has_value(), expect_unconfirmed);

  std::set<std::string> changed;  // the memories the write made or removed, as a fresh manager sees
  for (const auto& [id, text] : after)
    if (!before.contains(id)) changed.insert(id);
  for (const auto& [id, text] : before)
    if (!after.contains(id)) changed.insert(id);

  if (outcome.unconfirmed) {
    const Json& info = *outcome.unconfirmed;
    EXPECT_EQ(info.value("class_name", ""), "MemoryWriteUnconfirmedError");
    EXPECT_EQ(info.value("operation", ""), c.op->label);
    EXPECT_EQ(info.value("cause", ""), "answer_lost");
    // What it names applied was; whatever changed it names, applied or unconfirmed, but the
    // memory an add made, whose id only the lost answer or a refused listing could tell.
    const std::set<std::string> applied = ids_in(info, "applied");
    std::set<std::string> named = ids_in(info, "unconfirmed");
    for (const std::string& id : applied) EXPECT_TRUE(changed.contains(id)) << id;
    named.insert(applied.begin(), applied.end());
    if (c.fault.reads_refused && std::string(c.op->name) == "Add") {
      // Its memory's id is unknown: the add names the mark its memory carries.
      ASSERT_EQ(changed.size(), 1u);
      const std::vector<Json> rows = c.road == OwnerRoadKind::http_self_hosted ? road.servers.memory.memories()
                                                                                 : road.platform.rows();
      std::set<std::string> marks;
      for (const Json& row : rows)
        if (changed.contains(row.value("id", "")))
          marks.insert(row.at("metadata").value(std::string(utils::MEMORY_ADD_MARK_METADATA_KEY), ""));
      EXPECT_TRUE(applied.empty());
      EXPECT_EQ(ids_in(info, "unconfirmed"), marks);
    } else {
      for (const std::string& id : changed) EXPECT_TRUE(named.contains(id)) << id;
    }
  } else if (c.op->name == std::string("Update")) {
    const std::string id = id_of(before, SEEDED[0]);
    ASSERT_TRUE(outcome.updated.has_value()) << "an update that stands answered as failed";
    EXPECT_EQ(outcome.updated->id, id);
    EXPECT_EQ(outcome.updated->content, UPDATED);
    EXPECT_EQ(after.at(id), UPDATED);
  } else {
    ASSERT_TRUE(outcome.rows.has_value());
    std::set<std::string> answered;
    for (const Chunk& row : *outcome.rows) answered.insert(row.id);
    EXPECT_EQ(answered, changed);
    EXPECT_FALSE(answered.empty());
  }

  // The cause named once in the library's words.
  const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
  std::size_t cause_lines = 0;
  for (const std::string& line : warnings)
    if ((line.starts_with("memory_write_answer_lost ") || line.starts_with("memory_write_unconfirmed ")) &&
        line.find(std::string("lost_by=") + c.fault.lost_by) != std::string::npos)
      ++cause_lines;
  if (resent) {
    EXPECT_LE(cause_lines, 1u) << ::testing::PrintToString(warnings);
  } else {
    EXPECT_EQ(cause_lines, 1u) << ::testing::PrintToString(warnings);
  }
  for (const vesk_core::LogLevel level : {vesk_core::LogLevel::warning, vesk_core::LogLevel::error})
    for (const std::string& line : logs.texts(level)) EXPECT_EQ(line.find(SERVER_WORDS), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(ServiceRoads, ServiceEveryWriteLostAnswer, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A scope of many memories whose batch delete the platform applied and answered 502 (its gateway
// lost the answer): one listing tells what is gone, not a read per memory.
TEST(LostAnswerOfManyDeletes, OneListingOfTheScopeTellsWhatIsGone) {
  test_support::LoopbackManagerEnv env;
  test_support::OwnerRoad road(OwnerRoadKind::http_hosted_platform);
  std::vector<Json> rows;
  for (int i = 0; i < 60; ++i)
    rows.push_back({{"id", "m" + std::to_string(i)},
                    {"memory", "note " + std::to_string(i)},
                    {"user_id", USER},
                    {"metadata", {{"source", USER}, {"target", AGENT}, {"role", "user"}}}});
  road.platform.store_rows(std::move(rows));
  road.platform.http().lose_answers([](const HttpRequest& request) -> std::optional<HttpReply> {
    if (request.method == "DELETE") return HttpReply::json({{"detail", SERVER_WORDS}}, 502);
    return std::nullopt;
  });
  MemoryManager manager(road.options());
  test_support::LogCapture logs;
  std::vector<Chunk> deleted;
  run_task([&]() -> host::Task<void> {
    deleted = co_await manager.delete_({.user_id = USER, .agent_id = AGENT, .scopes = std::set{MemoryScope::USER}});
    co_await manager.aclose();
  }());
  road.platform.http().lose_answers(nullptr);

  EXPECT_EQ(deleted.size(), 60u);
  EXPECT_TRUE(road.platform.rows().empty());
  std::size_t reads_by_id = 0;
  for (const HttpRequest& request : road.platform.http().requests())
    reads_by_id += request.method == "GET" && request.path.starts_with("/v1/memories/") ? 1 : 0;
  EXPECT_EQ(reads_by_id, 0u);
  std::size_t settled = 0;
  for (const std::string& line : logs.texts(vesk_core::LogLevel::warning))
    settled += line.starts_with("memory_write_answer_lost operation=memory.delete lost_by=status_502 "
                                "settled_by=listing memory_count=60 ")
                   ? 1
                   : 0;
  EXPECT_EQ(settled, 1u) << ::testing::PrintToString(logs.texts(vesk_core::LogLevel::warning));
}

}  // namespace
}  // namespace memory_manager_service_every_write_lost_answer_test
}  // namespace vesk_memory
