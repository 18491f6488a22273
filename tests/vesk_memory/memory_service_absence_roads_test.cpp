// Every road over a memory service that reads "no such memory" (the self-hosted server and the
// hosted platform; a read by id, a delete, an update's read-back) takes only the service's own
// answer for a missing memory as gone: 404 {"detail": "Memory not found"} as application/json
// (Server API and Platform API: "Get Memory", "Delete Memory", 404). The server's framework
// answers a route it does not serve (a prefix set wrong, a path another version serves) with
// 404 {"detail": "Not Found"} in the same shape; that, a proxy's page, an empty 404 or a
// gateway's document says nothing about the memory, which still stands: a delete meeting one is
// never answered as done, a read never as gone, an update never as of a memory gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/http_server.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_service_absence_roads_test {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::OwnerRoadKind;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_inference::Message;

constexpr const char* ABSENCE_USER = "alice";
constexpr const char* ABSENCE_AGENT = "concierge";

struct NotFoundAnswer {
  const char* name;
  HttpReply reply;
  bool gone;  // the service's own "no such memory"
};

const NotFoundAnswer NOT_FOUND_ANSWERS[] = {
    {"ServicesOwnNoSuchMemory", HttpReply::json({{"detail", "Memory not found"}}, 404), true},
    {"FrameworksRouteNotFound", HttpReply::json({{"detail", "Not Found"}}, 404), false},
    {"AnotherDetail", HttpReply::json({{"detail", "Project not found"}}, 404), false},
    {"ProxysHtml404", HttpReply::text("<html><body><h1>404 Not Found</h1></body></html>", 404, "text/html"), false},
    {"Empty404", HttpReply::text("", 404, "application/json"), false},
    {"GatewaysJson404", HttpReply::json({{"message", "no Route matched with those values"}}, 404), false},
};

enum class Read { by_id, delete_, update };

struct AbsenceRoad {
  const char* name;
  OwnerRoadKind kind;
};

const AbsenceRoad ABSENCE_ROADS[] = {
    {"SelfHosted", OwnerRoadKind::http_self_hosted},
    {"HostedPlatform", OwnerRoadKind::http_hosted_platform},
};

struct ReadCase {
  const char* name;
  Read read;
};

const ReadCase READS[] = {{"ReadById", Read::by_id}, {"Delete", Read::delete_}, {"Update", Read::update}};

// The path of memory `id`'s item route on the road's service.
std::string item_path(OwnerRoadKind kind, const std::string& id) {
  return kind == OwnerRoadKind::http_self_hosted ? "/memories/" + id : "/v1/memories/" + id + "/";
}

// Makes the road's service answer `answer` where `read` reads whether memory `id` is gone; the
// memory itself stays stored. A read by id: every read of the item. A delete: the self-hosted
// item DELETE itself; the platform's batch delete is cut and the reads of the item after it
// answer. An update: the write is applied (self-hosted: the server answers with a message and
// no row) or cut (platform), and the reads of the item after it answer.
void answer_where_absence_is_read(test_support::OwnerRoad& road, OwnerRoadKind kind, Read read, const std::string& id,
                                  const HttpReply& answer) {
  auto written = std::make_shared<std::atomic<bool>>(read == Read::by_id);
  const std::string item = item_path(kind, id);
  road.answer_first([=](const HttpRequest& request) -> std::optional<HttpReply> {
    if (read == Read::delete_ && request.method == "DELETE") {
      written->store(true);
      if (kind == OwnerRoadKind::http_self_hosted) return request.path == item ? std::optional(answer) : std::nullopt;
      return HttpReply::close();
    }
    if (read == Read::update && request.method == "PUT") {
      written->store(true);
      if (kind == OwnerRoadKind::http_self_hosted) return std::nullopt;
      return HttpReply::close();
    }
    if (request.method == "GET" && request.path == item && written->load()) return answer;
    return std::nullopt;
  });
}

// Whether the manager answered `read` of memory `id` as of a memory gone.
host::Task<bool> answered_gone(MemoryManager& manager, Read read, const std::string& id) {
  switch (read) {
    case Read::by_id: {
      auto* reader = dynamic_cast<clients::ReadsMemoryById*>(manager.memory_client().get());
      EXPECT_NE(reader, nullptr);
      if (reader == nullptr) co_return false;
      try {
        co_return (co_await reader->memory_exists(id)) == std::optional<bool>(false);
      } catch (const host::Exception&) {
        co_return false;
      }
    }
    case Read::delete_: {
      try {
        const std::vector<Chunk> rows = co_await manager.delete_(
            {.memory_ids = std::vector<std::string>{id}, .user_id = ABSENCE_USER, .agent_id = ABSENCE_AGENT});
        co_return std::any_of(rows.begin(), rows.end(), [&](const Chunk& row) { return row.id == id; });
      } catch (const MemoryWriteUnconfirmedError&) {
        co_return false;
      }
    }
    case Read::update: {
      try {
        const std::optional<Chunk> row = co_await manager.update({.memory_id = id,
                                                                  .new_content = "alice drinks oolong",
                                                                  .user_id = ABSENCE_USER,
                                                                  .agent_id = ABSENCE_AGENT});
        co_return !row.has_value();
      } catch (const MemoryWriteUnconfirmedError&) {
        co_return false;
      }
    }
  }
  co_return false;
}

// Each answer on each road where absence is read: gone only for the service's own answer.
TEST(MemoryServiceAbsenceRoads, OnlyTheServicesOwnNoSuchMemoryIsGoneOnEveryRoad) {
  test_support::LoopbackManagerEnv env;
  for (const AbsenceRoad& road_case : ABSENCE_ROADS) {
    for (const ReadCase& read : READS) {
      for (const NotFoundAnswer& answer : NOT_FOUND_ANSWERS) {
        SCOPED_TRACE(std::string(road_case.name) + "/" + read.name + "/" + answer.name);
        test_support::OwnerRoad road(road_case.kind);
        MemoryManager manager(road.options());
        const std::vector<Chunk> added =
            run_task(manager.add({.user_id = ABSENCE_USER,
                                  .agent_id = ABSENCE_AGENT,
                                  .messages = std::vector<Message>{Message::user("alice drinks tea")},
                                  .infer = false}));
        ASSERT_EQ(added.size(), 1u);
        const std::string id = added.front().id;

        answer_where_absence_is_read(road, road_case.kind, read.read, id, answer.reply);
        EXPECT_EQ(run_task(answered_gone(manager, read.read, id)), answer.gone);
        road.answer_first({});
        run_task(manager.aclose());
      }
    }
  }
}

}  // namespace
}  // namespace memory_service_absence_roads_test
}  // namespace vesk_memory
