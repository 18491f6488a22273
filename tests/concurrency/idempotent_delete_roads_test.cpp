// Deleting is idempotent on every road (support/owner_roads.hpp): a memory another client
// deletes between this delete's lookup and its write counts as deleted (its row comes back, no
// warning, and no second DELETE history row is written), for a single named memory, a whole
// scope and several named memories at once. A store or service answer that says neither
// "deleted" nor "not found" still fails: nothing is reported deleted and the memory stays.
//
// The other client's delete lands while this one waits: on the in-process roads this one waits
// for the memories' write sections (held by the test) or for its write request (held by the
// Elasticsearch stand-in), on the HTTP roads for its delete request (held by the stand-in).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "elasticsearch/elasticsearch.hpp"
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/keyed_lock.hpp"
#include "host/task.hpp"
#include "host/task_handle.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/vector_stores/base.hpp"
#include "support/engine_roads.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "support/settle.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace idempotent_delete_roads_test {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::OwnerRoad;
using test_support::OwnerRoadCase;
using test_support::OwnerRoadKind;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using vesk_inference::Message;

constexpr const char* DELETE_ROADS_USER = "alice";
constexpr const char* DELETE_ROADS_AGENT = "concierge";
const std::set<MemoryScope> USER_LANE{MemoryScope::USER};

// The memories every case starts from, by label.
const std::vector<std::pair<std::string, std::string>> STORED_MEMORIES = {
    {"tea", "alice likes tea"}, {"jam", "alice likes jam"}, {"rain", "alice likes rain"}, {"kept", "alice keeps a cat"}};

enum class DeleteShape { single, scoped, several };

struct DeleteShapeCase {
  const char* name;
  DeleteShape shape;
  std::vector<std::string> named;       // the labels the delete names; empty: the whole scope
  std::vector<std::string> gone_first;  // the labels another client deletes meanwhile
  std::vector<std::string> deleted;     // the labels of the rows this delete reports, sorted
  std::vector<std::string> left;        // the texts still listed afterwards, sorted
};

const DeleteShapeCase DELETE_SHAPES[] = {
    {"Single", DeleteShape::single, {"tea"}, {"tea"}, {"tea"},
     {"alice keeps a cat", "alice likes jam", "alice likes rain"}},
    {"WholeScope", DeleteShape::scoped, {}, {"tea"}, {"jam", "kept", "rain", "tea"}, {}},
    {"SeveralNamed", DeleteShape::several, {"tea", "jam", "rain"}, {"tea", "jam"}, {"jam", "rain", "tea"},
     {"alice keeps a cat"}},
};

struct DeleteRoadCase {
  OwnerRoadCase road;
  DeleteShapeCase shape;
};

std::vector<DeleteRoadCase> delete_road_cases() {
  std::vector<DeleteRoadCase> cases;
  for (const OwnerRoadCase& road : test_support::OWNER_ROADS)
    for (const DeleteShapeCase& shape : DELETE_SHAPES) cases.push_back({road, shape});
  return cases;
}

void PrintTo(const DeleteRoadCase& c, std::ostream* out) { *out << c.road.name << "/" << c.shape.name; }

std::shared_ptr<mem0::AsyncMemory> engine_of(MemoryManager& manager) {
  auto* sdk = dynamic_cast<clients::Mem0SDKClient*>(manager.memory_client().get());
  return sdk != nullptr ? sdk->engine() : nullptr;
}

host::Task<std::map<std::string, std::string>> store_memories(MemoryManager& manager) {
  std::map<std::string, std::string> ids;
  for (const auto& [label, text] : STORED_MEMORIES) {
    const std::vector<Chunk> added = co_await manager.add({.user_id = DELETE_ROADS_USER,
                                                           .agent_id = DELETE_ROADS_AGENT,
                                                           .messages = std::vector<Message>{Message::user(text)},
                                                           .scopes = USER_LANE,
                                                           .infer = false});
    EXPECT_EQ(added.size(), 1u) << text;
    if (added.size() == 1) ids[label] = added[0].id;
  }
  co_return ids;
}

std::vector<std::string> ids_for(const std::map<std::string, std::string>& ids, const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  for (const std::string& label : labels) out.push_back(ids.at(label));
  return out;
}

std::vector<std::string> labels_of(const std::map<std::string, std::string>& ids, const std::vector<Chunk>& rows) {
  std::vector<std::string> labels;
  for (const Chunk& row : rows) {
    std::string label = "<unknown " + row.id + ">";
    for (const auto& [name, id] : ids)
      if (id == row.id) label = name;
    labels.push_back(std::move(label));
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

clients::DeleteArgs delete_args(const std::map<std::string, std::string>& ids, const DeleteShapeCase& shape) {
  clients::DeleteArgs args{.user_id = DELETE_ROADS_USER, .agent_id = DELETE_ROADS_AGENT, .scopes = USER_LANE};
  if (!shape.named.empty()) args.memory_ids = ids_for(ids, shape.named);
  return args;
}

host::Task<std::vector<std::string>> listed_texts(MemoryManager& manager) {
  co_return test_support::sorted_contents(co_await manager.list_memories(
      {.user_id = DELETE_ROADS_USER, .agent_id = DELETE_ROADS_AGENT, .scopes = USER_LANE}));
}

// The number of DELETE rows in a memory's engine history.
std::size_t delete_history_rows(mem0::AsyncMemory& engine, const std::string& memory_id) {
  std::size_t count = 0;
  for (const Json& row : engine.db()->get_history(memory_id))
    if (row.value("event", "") == "DELETE") ++count;
  return count;
}

// ---- Another client's delete, while this one waits ---------------------------------------------

// Runs `deleting` and, while it waits at the point where another client's delete of `gone`
// slips in, makes that delete. Returns the rows `deleting` gave.
host::Task<std::vector<Chunk>> delete_while_another_deletes(OwnerRoad& road, OwnerRoadKind kind, MemoryManager& manager,
                                                           clients::DeleteArgs args, std::vector<std::string> gone,
                                                           DeleteShape shape) {
  if (kind == OwnerRoadKind::engine_memory_store) {
    // The memories' write sections are held: this delete looks them up and then waits for the
    // sections, while the other writer removes them from the store.
    std::shared_ptr<mem0::AsyncMemory> engine = engine_of(manager);
    host::KeyedLock::Guard sections = co_await engine->hold_write_sections(gone);
    auto deleting = host::create_task(manager.delete_(std::move(args)));
    // Until the delete waits for one of the held sections, by then having looked them up.
    const auto waits_for_a_section = [&] {
      return std::any_of(gone.begin(), gone.end(), [&](const std::string& id) { return engine->write_section_waiters(id) > 0; });
    };
    const auto deadline = std::chrono::steady_clock::now() + test_support::BACKGROUND_WORK_DEADLINE;
    while (!waits_for_a_section() && !deleting.done() && std::chrono::steady_clock::now() < deadline)
      co_await host::sleep(std::chrono::milliseconds(1));
    EXPECT_TRUE(waits_for_a_section()) << "the delete never waited for a held section";
    EXPECT_FALSE(deleting.done());
    for (const std::string& id : gone) engine->vector_store()->delete_(id);
    sections.release();
    co_return co_await deleting.wait();
  }

  std::shared_ptr<test_support::RequestHold> hold;
  std::function<void()> other_client;
  switch (kind) {
    case OwnerRoadKind::engine_elasticsearch: {
      // This delete's write request waits at the stand-in while another process deletes the
      // documents straight away.
      hold = road.servers.elasticsearch.hold(shape == DeleteShape::single ? "delete" : "bulk");
      const std::string base_url = road.servers.elasticsearch.base_url();
      other_client = [base_url, gone] {
        elasticsearch::Elasticsearch other({.hosts = {base_url}});
        for (const std::string& id : gone)
          other.delete_({.index = test_support::ENGINE_ROAD_COLLECTION, .id = id, .refresh = true});
      };
      break;
    }
    case OwnerRoadKind::http_self_hosted:
    case OwnerRoadKind::http_hosted_platform: {
      hold = kind == OwnerRoadKind::http_self_hosted ? road.servers.memory.hold("DELETE", "/memories/{id}")
                                                     : road.platform.http().hold("DELETE", "/v1/batch/");
      // Another manager on the same service; its own requests pass the hold.
      other_client = [&road, gone] {
        MemoryManager other(road.options());
        const std::vector<Chunk> rows = run_task(other.delete_({.memory_ids = gone,
                                                                 .user_id = DELETE_ROADS_USER,
                                                                 .agent_id = DELETE_ROADS_AGENT,
                                                                 .scopes = USER_LANE}));
        EXPECT_EQ(rows.size(), gone.size());
      };
      break;
    }
    case OwnerRoadKind::engine_memory_store:
      break;
  }
  auto deleting = host::create_task(manager.delete_(std::move(args)));
  co_await host::to_thread([hold, other_client] {
    EXPECT_TRUE(hold->wait_held());
    other_client();
    hold->release();
  });
  co_return co_await deleting.wait();
}

class DeleteOfAMemoryGoneMeanwhile : public ::testing::TestWithParam<DeleteRoadCase> {
 protected:
  test_support::LoopbackManagerEnv env;
};

host::Task<void> delete_after_another_client(OwnerRoad& road, OwnerRoadKind kind, MemoryManager& manager,
                                             const DeleteShapeCase& shape) {
  const std::map<std::string, std::string> ids = co_await store_memories(manager);
  if (ids.size() != STORED_MEMORIES.size()) co_return;
  test_support::LogCapture logs;

  const std::vector<Chunk> rows = co_await delete_while_another_deletes(
      road, kind, manager, delete_args(ids, shape), ids_for(ids, shape.gone_first), shape.shape);

  EXPECT_EQ(labels_of(ids, rows), shape.deleted);
  EXPECT_EQ(co_await listed_texts(manager), shape.left);
  // No line of this delete reports a failure (the other client's own start-up may warn).
  for (const std::string& warning : logs.texts(LogLevel::warning))
    EXPECT_EQ(warning.find("delete"), std::string::npos) << warning;
  if (std::shared_ptr<mem0::AsyncMemory> engine = engine_of(manager)) {
    // The other writer's deletes are its own: this engine writes no DELETE row for them.
    for (const std::string& label : shape.deleted) {
      const bool gone_first = std::count(shape.gone_first.begin(), shape.gone_first.end(), label) > 0;
      EXPECT_EQ(delete_history_rows(*engine, ids.at(label)), gone_first ? 0u : 1u) << label;
    }
  }
  co_await manager.aclose();
}

TEST_P(DeleteOfAMemoryGoneMeanwhile, CountsAsDeletedWithoutAWarningOrASecondHistoryRow) {
  const OwnerRoadKind kind = GetParam().road.kind;
  OwnerRoad road(kind);
  MemoryManager manager(road.options());
  run_task(delete_after_another_client(road, kind, manager, GetParam().shape));
}

INSTANTIATE_TEST_SUITE_P(Roads, DeleteOfAMemoryGoneMeanwhile, ::testing::ValuesIn(delete_road_cases()),
                         [](const ::testing::TestParamInfo<DeleteRoadCase>& info) {
                           return std::string(info.param.road.name) + "_" + info.param.shape.name;
                         });

// ---- Answers that are neither "deleted" nor "not found" ----------------------------------------

struct RefusingAnswer {
  const char* name;
  OwnerRoadKind road;
  DeleteShape shape;
  // Sets the answer up on the road's stand-in.
  std::function<void(OwnerRoad&)> install;
};

Json es_error_body(int status, const std::string& type) {
  return {{"error", {{"type", type}, {"reason", "refused"}}}, {"status", status}};
}

void refuse_elasticsearch(OwnerRoad& road, const std::string& api, HttpReply reply) {
  road.servers.elasticsearch.inject_fault({.api = api, .reply = std::move(reply), .times = 100});
}

const std::vector<RefusingAnswer>& refusing_answers() {
  static const std::vector<RefusingAnswer> answers = {
      {"ElasticsearchSingleNoop", OwnerRoadKind::engine_elasticsearch, DeleteShape::single,
       [](OwnerRoad& road) { refuse_elasticsearch(road, "delete", HttpReply::json({{"result", "noop"}})); }},
      {"ElasticsearchSingleErrorBody", OwnerRoadKind::engine_elasticsearch, DeleteShape::single,
       [](OwnerRoad& road) {
         refuse_elasticsearch(road, "delete", HttpReply::json(es_error_body(500, "exception"), 500));
       }},
      // A 404 that is not Elasticsearch's "not_found" for the document (a missing index) is no
      // sign the memory is gone.
      {"ElasticsearchSingleMissingIndex", OwnerRoadKind::engine_elasticsearch, DeleteShape::single,
       [](OwnerRoad& road) {
         refuse_elasticsearch(road, "delete",
                              HttpReply::json(es_error_body(404, "index_not_found_exception"), 404));
       }},
      {"ElasticsearchSeveralErrorBody", OwnerRoadKind::engine_elasticsearch, DeleteShape::several,
       [](OwnerRoad& road) {
         refuse_elasticsearch(road, "bulk", HttpReply::json(es_error_body(500, "exception"), 500));
       }},
      {"SelfHostedServerError", OwnerRoadKind::http_self_hosted, DeleteShape::single,
       [](OwnerRoad& road) {
         road.servers.memory.intercept([](const test_support::HttpRequest& request) -> std::optional<HttpReply> {
           if (request.method == "DELETE") return HttpReply::json({{"detail", "Internal Server Error"}}, 500);
           return std::nullopt;
         });
       }},
      {"SelfHostedConflict", OwnerRoadKind::http_self_hosted, DeleteShape::several,
       [](OwnerRoad& road) {
         road.servers.memory.intercept([](const test_support::HttpRequest& request) -> std::optional<HttpReply> {
           if (request.method == "DELETE") return HttpReply::json({{"detail", "Memory is locked"}}, 409);
           return std::nullopt;
         });
       }},
      {"HostedPlatformServerError", OwnerRoadKind::http_hosted_platform, DeleteShape::several,
       [](OwnerRoad& road) {
         road.platform.intercept([](const test_support::HttpRequest& request) -> std::optional<HttpReply> {
           if (request.method == "DELETE") return HttpReply::json({{"detail", "Internal Server Error"}}, 500);
           return std::nullopt;
         });
       }},
  };
  return answers;
}

host::Task<void> delete_refused(MemoryManager& manager, const RefusingAnswer& answer, OwnerRoad& road) {
  const std::map<std::string, std::string> ids = co_await store_memories(manager);
  if (ids.size() != STORED_MEMORIES.size()) co_return;
  const std::vector<std::string> before = co_await listed_texts(manager);
  answer.install(road);
  const DeleteShapeCase& shape =
      *std::find_if(std::begin(DELETE_SHAPES), std::end(DELETE_SHAPES),
                    [&](const DeleteShapeCase& c) { return c.shape == answer.shape; });
  const std::vector<Chunk> rows = co_await manager.delete_(delete_args(ids, shape));
  EXPECT_EQ(rows.size(), 0u);
  road.servers.elasticsearch.clear_faults();
  road.servers.memory.intercept({});
  road.platform.intercept({});
  EXPECT_EQ(co_await listed_texts(manager), before);
  co_await manager.aclose();
}

TEST(DeleteRefusedByTheStore, ReportsNothingDeletedAndKeepsTheMemories) {
  test_support::LoopbackManagerEnv env;
  for (const RefusingAnswer& answer : refusing_answers()) {
    SCOPED_TRACE(answer.name);
    OwnerRoad road(answer.road);
    MemoryManager manager(road.options());
    run_task(delete_refused(manager, answer, road));
  }
}

}  // namespace
}  // namespace idempotent_delete_roads_test
}  // namespace vesk_memory
