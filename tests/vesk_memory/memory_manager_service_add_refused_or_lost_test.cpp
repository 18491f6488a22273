// An add to a memory service whose answer says, or may not say, what was done, through
// MemoryManager on the self-hosted server and the hosted platform, with inference on and off, for
// an owner holding no memory, one, and as many as the self-hosted listing reaches (1,000):
//
//   - refused, having applied nothing: a complete 429 or 503 (RFC 6585 section 4: 429 Too Many
//     Requests; RFC 9110 section 15.6.4: 503 Service Unavailable, the server is not ready to
//     handle the request), a 4xx refusal (RFC 9110 section 15.5: the client's request was not
//     processed), a 502 from a gateway before the service saw the request (read back: nothing
//     of the add there), a port where nothing listens. The add answers the refusal, never
//     MemoryWriteUnconfirmedError, and the service holds what it held.
//   - applied, its answer lost: the connection closed, a 200 whose body is an HTML page, a
//     500/502/504 after the service stored the rows, no answer in time. The add answers every
//     row it stored (read back by the add's own mark, never an earlier memory of the owner), or,
//     where nothing can be read, raises MemoryWriteUnconfirmedError naming no earlier memory.
//
// The stand-ins answer as the services' documents say (Server API: POST /memories stores one
// memory per message and GET /memories lists an owner's oldest 1,000 at most; Platform API:
// "Add Memories", "Get Memories"); test_support::OwnerRoad::answer_first() answers an add before
// the stand-in sees it (refused), HttpServer::lose_answers() after it applied it (lost).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "host/uuid.hpp"
#include "support/env.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/platform_host.hpp"
#include "support/run_task.hpp"
#include "support/time_scale.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"
#include "vesk_memory/utils/metadata.hpp"

namespace vesk_memory {
namespace memory_manager_service_add_refused_or_lost_test {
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
constexpr const char* ADDED = "Alice plays chess on Sundays";
// As many memories as the self-hosted listing reaches: a listing of the owner is cut.
constexpr int MANY = 1000;

bool is_add(const HttpRequest& request) {
  return request.method == "POST" && (request.path == "/memories" || request.path == "/v1/memories/");
}

struct Road {
  const char* name;
  OwnerRoadKind kind;
};
constexpr Road ROADS[] = {{"SelfHosted", OwnerRoadKind::http_self_hosted},
                          {"HostedPlatform", OwnerRoadKind::http_hosted_platform}};

struct Owner {
  const char* name;
  int memories;
};
constexpr Owner OWNERS[] = {{"NoMemory", 0}, {"OneMemory", 1}, {"ManyMemories", MANY}};

// The service's memories as id: text.
std::map<std::string, std::string> stored(test_support::OwnerRoad& road, OwnerRoadKind kind) {
  std::map<std::string, std::string> rows;
  const std::vector<Json> all =
      kind == OwnerRoadKind::http_self_hosted ? road.servers.memory.memories() : road.platform.rows();
  for (const Json& row : all) rows[row.value("id", "")] = row.value("memory", "");
  return rows;
}

// `count` memories of the owner's user lane, as an add of the manager stores them: the first by
// the manager itself, the others copied from it with ids and texts of their own.
void seed_owner(test_support::OwnerRoad& road, OwnerRoadKind kind, int count) {
  if (count == 0) return;
  run_task([&]() -> host::Task<void> {
    MemoryManager manager(road.options());
    co_await manager.add({.user_id = USER,
                          .agent_id = AGENT,
                          .messages = std::vector<Message>{Message::user("Alice note 0")},
                          .infer = false});
    co_await manager.aclose();
  }());
  const std::vector<Json> first =
      kind == OwnerRoadKind::http_self_hosted ? road.servers.memory.memories() : road.platform.rows();
  ASSERT_EQ(first.size(), 1u);
  std::vector<Json> copies;
  for (int i = 1; i < count; ++i) {
    Json row = first[0];
    row["id"] = host::uuid4();
    row["memory"] = "Alice note " + std::to_string(i);
    copies.push_back(std::move(row));
  }
  if (kind == OwnerRoadKind::http_self_hosted) {
    for (Json& row : copies) road.servers.memory.seed(std::move(row));
  } else {
    road.platform.add_rows(std::move(copies));
  }
}

// What one add answered: its rows, or the unconfirmed write it raised, or another error.
struct AddOutcome {
  std::optional<std::vector<Chunk>> rows;
  std::optional<Json> unconfirmed;  // the error's debug_info
  std::optional<std::string> error;  // the class of any other error raised
};

AddOutcome add_one(MemoryManager& manager, bool infer) {
  AddOutcome outcome;
  run_task([&]() -> host::Task<void> {
    try {
      outcome.rows = co_await manager.add({.user_id = USER,
                                           .agent_id = AGENT,
                                           .messages = std::vector<Message>{Message::user(ADDED)},
                                           .infer = infer});
    } catch (const MemoryWriteUnconfirmedError& error) {
      outcome.unconfirmed = error.debug_info();
    } catch (const BaseMemoryError& error) {
      outcome.error = error.class_name();
    }
    co_await manager.aclose();
  }());
  return outcome;
}

// ---- Refused, nothing applied -------------------------------------------------------------------

struct Refusal {
  const char* name;
  std::optional<int> status;  // the add's answer; nothing: a port where nothing listens
};

const Refusal REFUSALS[] = {
    {"Status429", 429}, {"Status503", 503}, {"Status502", 502}, {"Status400", 400}, {"Status401", 401},
    {"Status403", 403}, {"Status404", 404}, {"Status409", 409}, {"Status413", 413}, {"Status422", 422},
    {"ClosedPort", std::nullopt},
};

struct RefusalCase {
  std::string name;
  Road road;
  Owner owner;
  bool infer;
  Refusal refusal;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

std::vector<RefusalCase> refusal_cases() {
  std::vector<RefusalCase> all;
  for (const Road& road : ROADS)
    for (const Owner& owner : OWNERS)
      for (const bool infer : {true, false})
        for (const Refusal& refusal : REFUSALS)
          all.push_back({std::string(road.name) + owner.name + (infer ? "Infer" : "Verbatim") + refusal.name, road,
                         owner, infer, refusal});
  return all;
}

class ServiceAddRefused : public ::testing::TestWithParam<RefusalCase> {
 protected:
  test_support::LoopbackManagerEnv env;
  test_support::OwnerRoad road{GetParam().road.kind};
};

TEST_P(ServiceAddRefused, AnswersTheRefusalAndTheServiceHoldsWhatItHeld) {
  const RefusalCase& c = GetParam();
  seed_owner(road, c.road.kind, c.owner.memories);
  const std::map<std::string, std::string> before = stored(road, c.road.kind);
  ASSERT_EQ(before.size(), static_cast<std::size_t>(c.owner.memories));

  std::optional<test_support::ScopedPlatformHost> aimed;
  MemoryManager::Options options = road.options();
  if (c.refusal.status) {
    road.answer_first([status = *c.refusal.status](const HttpRequest& request) -> std::optional<HttpReply> {
      if (is_add(request)) return HttpReply::json({{"detail", SERVER_WORDS}}, status);
      return std::nullopt;
    });
  } else {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(test_support::closed_loopback_port());
    options = road.options_via(nowhere);
    if (c.road.kind == OwnerRoadKind::http_hosted_platform) aimed.emplace(nowhere);
  }

  test_support::LogCapture logs;
  MemoryManager manager(options);
  const AddOutcome outcome = add_one(manager, c.infer);
  road.answer_first(nullptr);

  EXPECT_FALSE(outcome.unconfirmed.has_value()) << outcome.unconfirmed->dump();
  EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
  ASSERT_TRUE(outcome.rows.has_value());
  EXPECT_TRUE(outcome.rows->empty());
  EXPECT_EQ(stored(road, c.road.kind), before);

  // One line names the cause in the library's words: the operation, and the status refused.
  std::size_t cause_lines = 0;
  for (const std::string& line : logs.texts(vesk_core::LogLevel::warning)) {
    if (!line.starts_with("memory_operation_failure_cause operation=memory.add ")) continue;
    ++cause_lines;
    if (c.refusal.status) EXPECT_NE(line.find(" status=" + std::to_string(*c.refusal.status)), std::string::npos) << line;
  }
  EXPECT_EQ(cause_lines, 1u) << ::testing::PrintToString(logs.texts(vesk_core::LogLevel::warning));
  for (const std::string& line : logs.texts())
    EXPECT_EQ(line.find("memory_write_"), std::string::npos) << line;
  for (const vesk_core::LogLevel level : {vesk_core::LogLevel::warning, vesk_core::LogLevel::error})
    for (const std::string& line : logs.texts(level)) EXPECT_EQ(line.find(SERVER_WORDS), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(ServiceRoads, ServiceAddRefused, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- Applied, its answer lost --------------------------------------------------------------------

struct Loss {
  const char* name;
  const char* lost_by;  // as the warning names the cause
  HttpReply (*reply)();
  // Every read after the lost answer is refused (503): nothing can be told.
  bool reads_refused = false;
  // The service may still be applying the add when it is read back (no answer came, or a
  // gateway gave up waiting): with inference on, the rows found may not be all of it.
  bool may_still_land = false;
};

const Loss LOSSES[] = {
    {"Cut", "no_answer", [] { return HttpReply::close(); }, false, true},
    {"HtmlPageWithStatus200", "unreadable_answer",
     [] { return HttpReply::text("<html><body>Request accepted</body></html>", 200, "text/html"); }},
    {"Status500", "status_500", [] { return HttpReply::json({{"detail", SERVER_WORDS}}, 500); }},
    {"Status502", "status_502", [] { return HttpReply::text("<html>Bad Gateway</html>", 502, "text/html"); }},
    {"Status504", "status_504", [] { return HttpReply::text("<html>Gateway Timeout</html>", 504, "text/html"); }, false,
     true},
    {"Timeout", "request_timeout", [] { return HttpReply::hang(); }, false, true},
    {"Status502ThenReadsRefused", "status_502", [] { return HttpReply::json({{"detail", SERVER_WORDS}}, 502); },
     true},
};

struct LossCase {
  std::string name;
  Road road;
  Owner owner;
  bool infer;
  const Loss* loss;
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

std::vector<LossCase> loss_cases() {
  std::vector<LossCase> all;
  for (const Road& road : ROADS)
    for (const Owner& owner : OWNERS)
      for (const bool infer : {true, false})
        for (const Loss& loss : LOSSES)
          all.push_back({std::string(road.name) + owner.name + (infer ? "Infer" : "Verbatim") + loss.name, road, owner,
                         infer, &loss});
  return all;
}

class ServiceAddAnswerLost : public ::testing::TestWithParam<LossCase> {
 protected:
  test_support::LoopbackManagerEnv env;
  // A request's own limit short enough for the timeout case.
  test_support::ScopedEnv timeout{{"TIMEOUT_SEC", std::to_string(test_support::scaled_seconds(1))}};
  test_support::OwnerRoad road{GetParam().road.kind};

  test_support::HttpServer& service() {
    return GetParam().road.kind == OwnerRoadKind::http_self_hosted ? road.servers.memory.http() : road.platform.http();
  }
};

TEST_P(ServiceAddAnswerLost, AnswersEveryStoredRowOrNamesOnlyItsOwn) {
  const LossCase& c = GetParam();
  seed_owner(road, c.road.kind, c.owner.memories);
  const std::map<std::string, std::string> before = stored(road, c.road.kind);

  auto lost = std::make_shared<std::atomic<bool>>(false);
  service().lose_answers([lost, loss = c.loss](const HttpRequest& request) -> std::optional<HttpReply> {
    if (is_add(request) && !lost->exchange(true)) return loss->reply();
    if (loss->reads_refused && *lost) return HttpReply::json({{"detail", SERVER_WORDS}}, 503);
    return std::nullopt;
  });
  test_support::LogCapture logs;
  MemoryManager manager(road.options());
  const AddOutcome outcome = add_one(manager, c.infer);
  service().lose_answers(nullptr);
  ASSERT_TRUE(*lost) << "the add never reached the service";

  const std::map<std::string, std::string> after = stored(road, c.road.kind);
  std::set<std::string> made;
  for (const auto& [id, text] : after) {
    EXPECT_TRUE(before.contains(id) || text == ADDED) << text;
    if (!before.contains(id)) made.insert(id);
  }
  ASSERT_EQ(made.size(), 1u) << "the add was stored once";
  EXPECT_EQ(after.size(), before.size() + 1);

  EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
  if (c.loss->reads_refused) {
    // Nothing can be read: the add may stand, and the error names no memory that was there.
    ASSERT_TRUE(outcome.unconfirmed.has_value());
    EXPECT_EQ(outcome.unconfirmed->value("operation", ""), "memory.add");
    for (const char* key : {"applied", "unconfirmed"})
      for (const Json& id : outcome.unconfirmed->value(key, Json::array()))
        EXPECT_FALSE(before.contains(id.get<std::string>())) << id.dump();
  } else if (c.infer && c.loss->may_still_land) {
    // The service's model decides how many memories an add makes: the row found may not be the
    // whole add, which may still be landing. It stands; the rest is named by the add's mark.
    ASSERT_TRUE(outcome.unconfirmed.has_value()) << "answered as the whole add";
    std::set<std::string> applied;
    for (const Json& id : outcome.unconfirmed->value("applied", Json::array())) applied.insert(id.get<std::string>());
    EXPECT_EQ(applied, made);
    const Json marks = outcome.unconfirmed->value("unconfirmed", Json::array());
    ASSERT_EQ(marks.size(), 1u);
    for (const Json& row : c.road.kind == OwnerRoadKind::http_self_hosted ? road.servers.memory.memories()
                                                                          : road.platform.rows())
      if (made.contains(row.value("id", "")))
        EXPECT_EQ(row.at("metadata").value(std::string(utils::MEMORY_ADD_MARK_METADATA_KEY), ""), marks[0]);
  } else {
    ASSERT_FALSE(outcome.unconfirmed.has_value()) << outcome.unconfirmed->dump();
    ASSERT_TRUE(outcome.rows.has_value());
    std::set<std::string> answered;
    for (const Chunk& row : *outcome.rows) {
      answered.insert(row.id);
      EXPECT_EQ(row.content, ADDED);
      // The mark that told the add's rows is the library's, never shown.
      EXPECT_FALSE(row.metadata.contains("memory_add_mark")) << row.metadata.dump();
    }
    EXPECT_EQ(answered, made);
  }

  // The cause named once, in the library's words.
  std::size_t cause_lines = 0;
  for (const std::string& line : logs.texts(vesk_core::LogLevel::warning))
    if ((line.starts_with("memory_write_answer_lost operation=memory.add ") ||
         line.starts_with("memory_write_unconfirmed operation=memory.add ")) &&
        line.find(std::string("lost_by=") + c.loss->lost_by) != std::string::npos)
      ++cause_lines;
  EXPECT_EQ(cause_lines, 1u) << ::testing::PrintToString(logs.texts(vesk_core::LogLevel::warning));
  for (const vesk_core::LogLevel level : {vesk_core::LogLevel::warning, vesk_core::LogLevel::error})
    for (const std::string& line : logs.texts(level)) EXPECT_EQ(line.find(SERVER_WORDS), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(ServiceRoads, ServiceAddAnswerLost, ::testing::ValuesIn(loss_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- Applied, its answer lost, beside many memories ------------------------------------------------

// Rows of the owner's user the lane's listing also reaches: another program's (no lane marker) and
// the same user's with another agent (the user lane's rows carry the user alone).
enum class Neighbours { none, other_program, other_agent };

struct Crowd {
  const char* name;
  int own;           // the owner's own memories
  int neighbours;    // rows beside them, before them in the service's order
  Neighbours kind;
};

const Crowd CROWDS[] = {
    {"Rows0", 0, 0, Neighbours::none},
    {"Rows1", 1, 0, Neighbours::none},
    {"Rows997", 997, 0, Neighbours::none},
    {"Rows999", 999, 0, Neighbours::none},
    {"Rows1000", 1000, 0, Neighbours::none},
    {"Rows1200", 1200, 0, Neighbours::none},
    {"Own990OtherProgram10", 990, 10, Neighbours::other_program},
    {"Own1OtherProgram1200", 1, 1200, Neighbours::other_program},
    {"Own990OtherAgent10", 990, 10, Neighbours::other_agent},
};

// `count` rows beside the owner's: copies of `model` (a row of the owner's) held by the same user.
std::vector<Json> neighbour_rows(const Json& model, Neighbours kind, int count) {
  std::vector<Json> rows;
  for (int i = 0; i < count; ++i) {
    Json row = model;
    row["id"] = host::uuid4();
    row["memory"] = "Neighbour note " + std::to_string(i);
    if (kind == Neighbours::other_program) {
      row["metadata"] = Json{{"category", "imported"}};
    } else {
      row["metadata"]["target"] = "sommelier";
      row["metadata"][std::string(utils::MEMORY_ADD_MARK_METADATA_KEY)] = host::uuid4();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

struct CrowdCase {
  std::string name;
  Road road;
  int messages;
  Crowd crowd;
};

void PrintTo(const CrowdCase& c, std::ostream* out) { *out << c.name; }

std::vector<CrowdCase> crowd_cases() {
  std::vector<CrowdCase> all;
  for (const Road& road : ROADS)
    for (const int messages : {1, 2, 5})
      for (const Crowd& crowd : CROWDS)
        all.push_back({std::string(road.name) + "Messages" + std::to_string(messages) + crowd.name, road, messages,
                       crowd});
  return all;
}

class ServiceAddAnswerLostInACrowd : public ::testing::TestWithParam<CrowdCase> {
 protected:
  test_support::LoopbackManagerEnv env;
  test_support::OwnerRoad road{GetParam().road.kind};

  test_support::HttpServer& service() {
    return GetParam().road.kind == OwnerRoadKind::http_self_hosted ? road.servers.memory.http() : road.platform.http();
  }
};

// The add stored, its answer replaced by a gateway's 502: it answers exactly the rows it stored,
// however many memories of the owner, or beside them, the service lists before them.
TEST_P(ServiceAddAnswerLostInACrowd, AnswersExactlyTheRowsItStored) {
  const CrowdCase& c = GetParam();
  const bool self_hosted = c.road.kind == OwnerRoadKind::http_self_hosted;
  seed_owner(road, c.road.kind, std::max(c.crowd.own, 1));
  if (c.crowd.neighbours > 0) {
    const Json model = (self_hosted ? road.servers.memory.memories() : road.platform.rows()).front();
    std::vector<Json> rows = neighbour_rows(model, c.crowd.kind, c.crowd.neighbours);
    // Before the owner's own rows in the service's order: the listing reaches them first.
    std::vector<Json> all = self_hosted ? road.servers.memory.memories() : road.platform.rows();
    if (c.crowd.own == 0) all.clear();
    rows.insert(rows.end(), all.begin(), all.end());
    if (self_hosted) {
      road.servers.memory.clear();
      for (Json& row : rows) road.servers.memory.seed(std::move(row));
    } else {
      road.platform.store_rows(std::move(rows));
    }
  } else if (c.crowd.own == 0) {
    if (self_hosted) {
      road.servers.memory.clear();
    } else {
      road.platform.store_rows({});
    }
  }
  const std::map<std::string, std::string> before = stored(road, c.road.kind);
  ASSERT_EQ(before.size(), static_cast<std::size_t>(c.crowd.own + c.crowd.neighbours));

  service().lose_answers([](const HttpRequest& request) -> std::optional<HttpReply> {
    if (is_add(request)) return HttpReply::text("<html>Bad Gateway</html>", 502, "text/html");
    return std::nullopt;
  });
  std::vector<Message> messages;
  for (int i = 0; i < c.messages; ++i) messages.push_back(Message::user("Alice added fact " + std::to_string(i)));
  AddOutcome outcome;
  MemoryManager manager(road.options());
  run_task([&]() -> host::Task<void> {
    try {
      outcome.rows = co_await manager.add({.user_id = USER, .agent_id = AGENT, .messages = messages, .infer = false});
    } catch (const MemoryWriteUnconfirmedError& error) {
      outcome.unconfirmed = error.debug_info();
    }
    co_await manager.aclose();
  }());
  service().lose_answers(nullptr);

  std::set<std::string> made;
  for (const auto& [id, text] : stored(road, c.road.kind))
    if (!before.contains(id)) made.insert(id);
  ASSERT_EQ(made.size(), static_cast<std::size_t>(c.messages));
  ASSERT_FALSE(outcome.unconfirmed.has_value()) << outcome.unconfirmed->dump();
  ASSERT_TRUE(outcome.rows.has_value());
  std::set<std::string> answered;
  for (const Chunk& row : *outcome.rows) answered.insert(row.id);
  EXPECT_EQ(answered, made);
}

INSTANTIATE_TEST_SUITE_P(ServiceRoads, ServiceAddAnswerLostInACrowd, ::testing::ValuesIn(crowd_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- Applied after the library stopped waiting ------------------------------------------------------

class ServiceAddAppliedLate : public ::testing::TestWithParam<std::tuple<Road, bool>> {
 protected:
  test_support::LoopbackManagerEnv env;
  // The request's own limit: the service holds the add past it.
  test_support::ScopedEnv timeout{{"TIMEOUT_SEC", std::to_string(test_support::scaled_seconds(1))}};
  test_support::OwnerRoad road{std::get<0>(GetParam()).kind};
};

// A server slow to apply (inference on), the hosted platform storing adds in the background: the
// add is held past the request's time and applied after the read-back found nothing of it. The
// add may stand, so it is unconfirmed, naming its mark, never answered as failed; the row that
// lands carries that mark.
TEST_P(ServiceAddAppliedLate, IsUnconfirmedNamingTheMarkItsRowsCarry) {
  const auto& [road_case, infer] = GetParam();
  const bool self_hosted = road_case.kind == OwnerRoadKind::http_self_hosted;
  seed_owner(road, road_case.kind, 1);
  const std::map<std::string, std::string> before = stored(road, road_case.kind);
  std::shared_ptr<test_support::RequestHold> held =
      self_hosted ? road.servers.memory.hold("POST", "/memories") : road.platform.http().hold("POST", "/v1/memories/");

  MemoryManager manager(road.options());
  const AddOutcome outcome = add_one(manager, infer);
  ASSERT_TRUE(held->is_held());
  EXPECT_TRUE(before == stored(road, road_case.kind)) << "the add landed before the read-back";
  held->release();

  ASSERT_FALSE(outcome.error.has_value()) << *outcome.error;
  ASSERT_TRUE(outcome.unconfirmed.has_value()) << "an add that lands later answered as failed";
  EXPECT_EQ(outcome.unconfirmed->value("lost_by", ""), "request_timeout");
  EXPECT_TRUE(outcome.unconfirmed->value("applied", Json::array()).empty());
  const Json named = outcome.unconfirmed->value("unconfirmed", Json::array());
  ASSERT_EQ(named.size(), 1u);

  // The add lands: its row holds the mark named.
  std::vector<Json> landed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (landed.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const Json& row : self_hosted ? road.servers.memory.memories() : road.platform.rows())
      if (!before.contains(row.value("id", ""))) landed.push_back(row);
    if (landed.empty()) std::this_thread::yield();
  }
  ASSERT_FALSE(landed.empty());
  for (const Json& row : landed)
    EXPECT_EQ(row.at("metadata").value(std::string(utils::MEMORY_ADD_MARK_METADATA_KEY), ""), named[0]);
}

INSTANTIATE_TEST_SUITE_P(ServiceRoads, ServiceAddAppliedLate,
                         ::testing::Combine(::testing::ValuesIn(ROADS), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Infer" : "Verbatim");
                         });

// ---- Found part-way while it may still land ---------------------------------------------------------

// An add of `messages` messages whose answer never comes (a gateway's 504, the connection closed
// before an answer): the service has stored `found` of its memories when the add reads back, and
// stores the others a moment later. Only all of them (one per message, with inference off) make
// the add done; otherwise the rows found stand and the add's mark names the rest, still to come.
struct PartWayCase {
  std::string name;
  Road road;
  int messages;
  int found;
  bool infer;
  bool cut;  // the connection closed instead of the 504
};

void PrintTo(const PartWayCase& c, std::ostream* out) { *out << c.name; }

std::vector<PartWayCase> part_way_cases() {
  std::vector<PartWayCase> all;
  for (const Road& road : ROADS)
    for (const int messages : {1, 2, 3})
      for (int found = 0; found <= messages; ++found)
        for (const bool infer : {false, true})
          for (const bool cut : {false, true})
            all.push_back({std::string(road.name) + "Messages" + std::to_string(messages) + "Found" +
                               std::to_string(found) + (infer ? "Infer" : "Verbatim") + (cut ? "Cut" : "Status504"),
                           road, messages, found, infer, cut});
  return all;
}

// The memory the service makes of `text` for the add `body`, as it stores one.
Json stored_row_of(const Json& body, const std::string& text) {
  Json row{{"id", host::uuid4()},
           {"memory", text},
           {"metadata", body.value("metadata", Json::object())},
           {"created_at", "2025-01-01T00:00:00Z"},
           {"updated_at", "2025-01-01T00:00:00Z"}};
  for (const char* key : {"user_id", "agent_id", "run_id", "app_id"})
    if (body.contains(key)) row[key] = body[key];
  return row;
}

class ServiceAddFoundPartWay : public ::testing::TestWithParam<PartWayCase> {
 protected:
  test_support::LoopbackManagerEnv env;
  test_support::OwnerRoad road{GetParam().road.kind};

  void store(std::vector<Json> rows) {
    if (GetParam().road.kind == OwnerRoadKind::http_self_hosted) {
      for (Json& row : rows) road.servers.memory.seed(std::move(row));
    } else {
      road.platform.add_rows(std::move(rows));
    }
  }
};

TEST_P(ServiceAddFoundPartWay, IsDoneOnlyWhenEveryMemoryItMakesIsFound) {
  const PartWayCase& c = GetParam();
  seed_owner(road, c.road.kind, 1);
  const std::map<std::string, std::string> before = stored(road, c.road.kind);
  // The add's request as the service received it; the rows it has not stored yet.
  auto request_body = std::make_shared<Json>();
  road.answer_first([this, c, request_body](const HttpRequest& request) -> std::optional<HttpReply> {
    if (!is_add(request)) return std::nullopt;
    *request_body = request.json();
    std::vector<Json> rows;
    for (int i = 0; i < c.found; ++i)
      rows.push_back(stored_row_of(*request_body, request_body->at("messages").at(i).value("content", "")));
    store(std::move(rows));
    return c.cut ? HttpReply::close() : HttpReply::text("<html>Gateway Timeout</html>", 504, "text/html");
  });
  std::vector<Message> messages;
  for (int i = 0; i < c.messages; ++i) messages.push_back(Message::user("Alice keeps fact " + std::to_string(i)));
  AddOutcome outcome;
  {
    MemoryManager manager(road.options());
    run_task([&]() -> host::Task<void> {
      try {
        outcome.rows = co_await manager.add({.user_id = USER, .agent_id = AGENT, .messages = messages, .infer = c.infer});
      } catch (const MemoryWriteUnconfirmedError& error) {
        outcome.unconfirmed = error.debug_info();
      } catch (const BaseMemoryError& error) {
        outcome.error = error.class_name();
      }
      co_await manager.aclose();
    }());
  }
  road.answer_first(nullptr);
  ASSERT_TRUE(request_body->is_object()) << "the add never reached the service";
  std::set<std::string> found_ids;
  for (const auto& [id, text] : stored(road, c.road.kind))
    if (!before.contains(id)) found_ids.insert(id);
  ASSERT_EQ(found_ids.size(), static_cast<std::size_t>(c.found));

  // The rest lands after the add was answered.
  std::vector<Json> late;
  for (int i = c.found; i < c.messages; ++i)
    late.push_back(stored_row_of(*request_body, request_body->at("messages").at(i).value("content", "")));
  store(std::move(late));

  ASSERT_FALSE(outcome.error.has_value()) << *outcome.error;
  const bool done = !c.infer && c.found == c.messages;
  if (done) {
    ASSERT_TRUE(outcome.rows.has_value()) << outcome.unconfirmed->dump();
    std::set<std::string> answered;
    for (const Chunk& row : *outcome.rows) answered.insert(row.id);
    EXPECT_EQ(answered, found_ids);
    return;
  }
  ASSERT_TRUE(outcome.unconfirmed.has_value()) << "answered done with " << outcome.rows->size() << " rows";
  EXPECT_EQ(outcome.unconfirmed->value("lost_by", ""), c.cut ? "no_answer" : "status_504");
  std::set<std::string> applied;
  for (const Json& id : outcome.unconfirmed->value("applied", Json::array())) applied.insert(id.get<std::string>());
  EXPECT_EQ(applied, found_ids);
  // The mark named is the one every memory of the add carries, those found and those landed late.
  const Json marks = outcome.unconfirmed->value("unconfirmed", Json::array());
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(request_body->at("metadata").value(std::string(utils::MEMORY_ADD_MARK_METADATA_KEY), ""), marks[0]);
  std::size_t marked = 0;
  for (const Json& row : c.road.kind == OwnerRoadKind::http_self_hosted ? road.servers.memory.memories()
                                                                        : road.platform.rows())
    marked += row.at("metadata").value(std::string(utils::MEMORY_ADD_MARK_METADATA_KEY), "") == marks[0] ? 1 : 0;
  EXPECT_EQ(marked, static_cast<std::size_t>(c.messages));
}

INSTANTIATE_TEST_SUITE_P(ServiceRoads, ServiceAddFoundPartWay, ::testing::ValuesIn(part_way_cases()),
                         [](const auto& info) { return info.param.name; });

// One add without inference by a fresh manager, the service answering it 502 after storing it.
AddOutcome add_with_its_answer_lost(test_support::OwnerRoad& road, OwnerRoadKind kind) {
  test_support::HttpServer& service =
      kind == OwnerRoadKind::http_self_hosted ? road.servers.memory.http() : road.platform.http();
  service.lose_answers([](const HttpRequest& request) -> std::optional<HttpReply> {
    if (is_add(request)) return HttpReply::json({{"detail", SERVER_WORDS}}, 502);
    return std::nullopt;
  });
  MemoryManager manager(road.options());
  const AddOutcome outcome = add_one(manager, false);
  service.lose_answers(nullptr);
  return outcome;
}

// An earlier add of the very same message, answered: a later add of it whose answer is lost
// answers its own row only, never the earlier one, though text and metadata are alike.
TEST(ServiceAddAnswerLostAfterTheSameAdd, AnswersOnlyItsOwnRow) {
  for (const Road& road_case : ROADS) {
    SCOPED_TRACE(road_case.name);
    test_support::LoopbackManagerEnv env;
    test_support::OwnerRoad road(road_case.kind);
    {
      MemoryManager manager(road.options());
      ASSERT_EQ(add_one(manager, false).rows->size(), 1u);
    }
    const std::map<std::string, std::string> before = stored(road, road_case.kind);
    const AddOutcome outcome = add_with_its_answer_lost(road, road_case.kind);
    ASSERT_TRUE(outcome.rows.has_value());
    ASSERT_EQ(outcome.rows->size(), 1u);
    EXPECT_FALSE(before.contains(outcome.rows->front().id));
    EXPECT_EQ(stored(road, road_case.kind).size(), 2u);
  }
}

// Rows an earlier version stored carry no add mark. Beside two of them with the very text,
// metadata and second of the add, an add whose answer is lost answers its own row only.
TEST(ServiceAddAnswerLostBesideAnEarlierVersionsRows, AnswersOnlyItsOwnRow) {
  for (const Road& road_case : ROADS) {
    SCOPED_TRACE(road_case.name);
    test_support::LoopbackManagerEnv env;
    test_support::OwnerRoad road(road_case.kind);
    const bool self_hosted = road_case.kind == OwnerRoadKind::http_self_hosted;
    std::set<std::string> earlier;
    {
      MemoryManager manager(road.options());
      const AddOutcome first = add_one(manager, false);
      ASSERT_TRUE(first.rows.has_value());
      ASSERT_EQ(first.rows->size(), 1u);
      const std::vector<Json> rows = self_hosted ? road.servers.memory.memories() : road.platform.rows();
      ASSERT_EQ(rows.size(), 1u);
      ASSERT_TRUE(rows[0].at("metadata").contains(std::string(utils::MEMORY_ADD_MARK_METADATA_KEY)));
      std::vector<Json> unmarked;
      for (int i = 0; i < 2; ++i) {
        Json row = rows[0];
        row["id"] = host::uuid4();
        row["metadata"].erase(std::string(utils::MEMORY_ADD_MARK_METADATA_KEY));
        earlier.insert(row["id"].get<std::string>());
        unmarked.push_back(std::move(row));
      }
      if (self_hosted) {
        for (Json& row : unmarked) road.servers.memory.seed(std::move(row));
      } else {
        road.platform.add_rows(std::move(unmarked));
      }
      // Only the earlier version's rows are left.
      run_task([&]() -> host::Task<void> {
        co_await manager.delete_({.memory_ids = std::vector<std::string>{first.rows->front().id},
                                  .user_id = USER,
                                  .agent_id = AGENT});
        co_await manager.aclose();
      }());
    }
    ASSERT_EQ(stored(road, road_case.kind).size(), 2u);
    const AddOutcome outcome = add_with_its_answer_lost(road, road_case.kind);
    ASSERT_TRUE(outcome.rows.has_value()) << outcome.error.value_or("unconfirmed");
    ASSERT_EQ(outcome.rows->size(), 1u);
    EXPECT_FALSE(earlier.contains(outcome.rows->front().id));
    EXPECT_EQ(stored(road, road_case.kind).size(), 3u);
  }
}

}  // namespace
}  // namespace memory_manager_service_add_refused_or_lost_test
}  // namespace vesk_memory
