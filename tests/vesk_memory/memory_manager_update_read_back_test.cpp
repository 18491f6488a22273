// An update the self-hosted server applied, whose row could not be read after it. The server
// answers PUT /memories/{id} with {"message": "Memory updated successfully!"} and the row itself
// only to GET /memories/{id}, which answers 404 {"detail": "Memory not found"} for an unknown id
// (Server API: "Update Memory", "Get Memory"; the server's framework writes every error it raises
// as that {"detail": ...} document, application/json). Whatever meets that GET (an API gateway's
// {"message": "no Route matched with those values"}, an RFC 9457 application/problem+json
// document, a proxy's HTML page or empty 404, a 502 or 504 of a gateway, a cut connection, a 200
// whose body is a proxy's page) the update stands: the caller is told so, with its row read back
// or, where none can be read, as it was written. Only the server's own "no such memory" (another
// client deleted the memory right after the update) takes it for gone, answered as an update of a
// memory gone: the client raises the service's 404 as Mem0ResponseError, which the manager
// answers with the empty result.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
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

namespace vesk_memory {
namespace memory_manager_update_read_back_test {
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
constexpr const char* STORED = "Alice drinks green tea";
constexpr const char* UPDATED = "Alice drinks oolong tea";

// What the update told its caller: its row, nothing (the manager's answer to a failed update),
// or that it may stand.
enum class Told { updated, nothing, unconfirmed };

const char* told_name(Told told) {
  switch (told) {
    case Told::updated:
      return "updated";
    case Told::nothing:
      return "nothing";
    case Told::unconfirmed:
      return "unconfirmed";
  }
  return "?";
}

// Which reads of the memory after the update meet the failure.
enum class Reads { first, every };

struct ReadFailureCase {
  const char* name;
  HttpReply reply;
  Reads reads;
  // The memory is deleted by another client right after the update, and the server answers
  // the read itself.
  bool deleted = false;
  Told told = Told::updated;
  // How the warning says the update was settled; nothing: no warning (a cut connection's read
  // is sent again by the transport, and a second read finding the row needs no settling).
  const char* settled_by = nullptr;
};

const ReadFailureCase READ_FAILURES[] = {
    {"GatewaysJson404", HttpReply::json({{"message", "no Route matched with those values"}}, 404), Reads::every, false,
     Told::updated, "as_written"},
    {"GatewaysJson404Once", HttpReply::json({{"message", "no Route matched with those values"}}, 404), Reads::first,
     false, Told::updated, "read_back"},
    {"ProblemJson404",
     HttpReply::text(R"({"type":"about:blank","title":"Not Found","status":404,"detail":"Memory not found"})", 404,
                     "application/problem+json"),
     Reads::every, false, Told::updated, "as_written"},
    {"Html404", HttpReply::text("<html><body><h1>404 Not Found</h1></body></html>", 404, "text/html"), Reads::every,
     false, Told::updated, "as_written"},
    {"Empty404", HttpReply::text("", 404, "application/json"), Reads::every, false, Told::updated, "as_written"},
    {"ServicesOwn404", HttpReply::json({{"detail", "Memory not found"}}, 404), Reads::every, true, Told::nothing},
    {"Status502", HttpReply::text("<html><body>502 Bad Gateway</body></html>", 502, "text/html"), Reads::first, false,
     Told::updated, "read_back"},
    {"Status502Always", HttpReply::text("<html><body>502 Bad Gateway</body></html>", 502, "text/html"), Reads::every,
     false, Told::updated, "as_written"},
    {"Status504", HttpReply::text("<html><body>504 Gateway Time-out</body></html>", 504, "text/html"), Reads::first,
     false, Told::updated, "read_back"},
    {"CutConnection", HttpReply::close(), Reads::every, false, Told::updated, "as_written"},
    {"NotJsonWithStatus200", HttpReply::text("<html><body>Welcome</body></html>", 200, "text/html"), Reads::first, false,
     Told::updated, "read_back"},
    {"NotJsonWithStatus200Always", HttpReply::text("<html><body>Welcome</body></html>", 200, "text/html"),
     Reads::every, false, Told::updated, "as_written"},
};

// "/memories/<id>": the route of memory `id` alone.
bool names_memory(const HttpRequest& request, const std::string& id) { return request.path == "/memories/" + id; }

class UpdateReadBack : public ::testing::Test {
 protected:
  test_support::LoopbackManagerEnv env;
  test_support::OwnerRoad road{OwnerRoadKind::http_self_hosted};
  test_support::MemoryServer& server = road.servers.memory;

  // A memory of the owner, stored through `manager`; its id.
  std::string add_memory(MemoryManager& manager) {
    const std::vector<Chunk> rows = run_task(manager.add(
        {.user_id = USER, .agent_id = AGENT, .messages = std::vector<Message>{Message::user(STORED)}, .infer = false}));
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? std::string() : rows.front().id;
  }
};

// Every failure of the read that follows an applied update, one memory each: what the caller is
// told, and what the server holds. No case answers an update the server holds as not done.
TEST_F(UpdateReadBack, AnAppliedUpdateIsNeverAnsweredAsRefusedWhateverItsReadMeets) {
  for (const ReadFailureCase& c : READ_FAILURES) {
    SCOPED_TRACE(c.name);
    MemoryManager manager(road.options());
    const std::string id = add_memory(manager);
    ASSERT_FALSE(id.empty());

    // The update itself reaches the store; the reads of the memory after it meet the failure.
    struct Staged {
      std::atomic<bool> updated{false};
      std::atomic<int> failed_reads{0};
    };
    auto staged = std::make_shared<Staged>();
    server.intercept([staged, c, id, this](const HttpRequest& request) -> std::optional<HttpReply> {
      if (!names_memory(request, id)) return std::nullopt;
      if (request.method == "PUT") {
        staged->updated = true;
        return std::nullopt;
      }
      if (request.method != "GET" || !staged->updated) return std::nullopt;
      if (c.deleted) {
        // Deleted by another client: the server's own answer follows.
        server.clear();
        return std::nullopt;
      }
      if (c.reads == Reads::first && staged->failed_reads > 0) return std::nullopt;
      ++staged->failed_reads;
      return c.reply;
    });

    test_support::LogCapture logs;
    Told told = Told::nothing;
    std::optional<Chunk> answer;
    try {
      answer = run_task(
          manager.update({.memory_id = id, .new_content = UPDATED, .user_id = USER, .agent_id = AGENT}));
      told = answer ? Told::updated : Told::nothing;
    } catch (const MemoryWriteUnconfirmedError&) {
      told = Told::unconfirmed;
    } catch (const host::Exception& error) {
      ADD_FAILURE() << error.class_name() << ": " << error.message();
    }
    server.intercept(nullptr);
    run_task(manager.aclose());

    EXPECT_TRUE(staged->updated) << "the update was not sent";
    const std::optional<Json> stored = server.memory(id);
    if (c.deleted) {
      EXPECT_FALSE(stored.has_value());
      // The service's own 404, raised by the client as the manager's log line tells.
      EXPECT_TRUE(logs.contains("memory_provider_operation_failed operation=memory.update "
                                "error_code=VESK-MEM-MEM0-RESPONSE error_type=HTTPStatusError"));
    } else {
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->value("memory", ""), UPDATED);
      EXPECT_STRNE(told_name(told), told_name(Told::nothing)) << "an update the server holds answered as not done";
    }
    EXPECT_STREQ(told_name(told), told_name(c.told));
    if (answer) {
      EXPECT_EQ(answer->id, id);
      EXPECT_EQ(answer->content, UPDATED);
      // The owner's keys stay the memory's own.
      EXPECT_EQ(answer->metadata.value("source", ""), USER);
      EXPECT_EQ(answer->metadata.value("target", ""), AGENT);
    }
    if (c.settled_by != nullptr) {
      const std::string line = std::string("memory_write_answer_lost operation=memory.update lost_by=row_unread settled_by=") +
                               c.settled_by + " memory_count=1 ";
      std::size_t settled = 0;
      for (const std::string& text : logs.texts(vesk_core::LogLevel::warning)) settled += text.starts_with(line) ? 1 : 0;
      EXPECT_EQ(settled, 1u) << ::testing::PrintToString(logs.texts(vesk_core::LogLevel::warning));
    }
  }
}

// Stopped by its limit while the read after the update is held unanswered: the update may
// stand, and the caller is told so, naming the memory.
TEST_F(UpdateReadBack, StoppedWhileReadingItsRowTheUpdateIsNamedUnconfirmed) {
  test_support::ScopedEnv limit{{"OPERATION_TIMEOUT_SEC", std::to_string(test_support::scaled_seconds(1))}};
  MemoryManager manager(road.options());
  const std::string id = add_memory(manager);
  ASSERT_FALSE(id.empty());
  // The first read finds the memory to update, the second follows the update.
  std::shared_ptr<test_support::RequestHold> hold = server.hold("GET", "/memories/{id}", 1);
  try {
    run_task(manager.update({.memory_id = id, .new_content = UPDATED, .user_id = USER, .agent_id = AGENT}));
    ADD_FAILURE() << "the update answered";
  } catch (const MemoryWriteUnconfirmedError& error) {
    EXPECT_EQ(error.debug_info().value("operation", ""), "memory.update");
    EXPECT_EQ(error.debug_info().value("cause", ""), "operation_timeout");
    EXPECT_EQ(error.debug_info().at("unconfirmed"), Json::array({id}));
  }
  EXPECT_TRUE(hold->is_held());
  hold->release();
  run_task(manager.aclose());
  ASSERT_TRUE(server.memory(id).has_value());
  EXPECT_EQ(server.memory(id)->value("memory", ""), UPDATED);
}

}  // namespace
}  // namespace memory_manager_update_read_back_test
}  // namespace vesk_memory
