// A model call that stalls (an OpenAI-compatible endpoint silent on a chat or an embeddings
// request, or trickling its answer) stops its own operation at the operation's limit and
// nothing else: its request is abandoned and its connection closed, and the adds and searches
// of another manager while it stalls, and of its own manager after, answer and store as usual.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "support/engine_roads.hpp"
#include "support/env.hpp"
#include "support/fault_proxy.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "support/time_scale.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace model_call_stall_test {
namespace {

using host::Json;
using test_support::FaultRule;
using test_support::run_task;
using vesk_memory::MemoryManager;
using vesk_memory::MemoryScope;

// Both widened by time_scale(): the calls that must answer run under the same limit, and on a busy
// machine they may take longer than 3 s.
const int LIMIT_SEC = test_support::scaled_seconds(3);
// Far above the limit, never a measure of speed; far below the model client's own 10 minutes.
const auto ENDS_WITHIN = test_support::scaled(std::chrono::seconds(3 + 10));
constexpr const char* AGENT = "concierge";
constexpr int ROUNDS = 5;

// The subject a request is about: the first "topic-<letters and digits>" in its body.
std::string topic_in(const Json& request) {
  const std::string text = request.dump();
  const std::size_t start = text.find("topic-");
  if (start == std::string::npos) return "none";
  std::size_t end = start + 6;
  while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(start, end - start);
}

// One answer serves both of an add's prompts: the facts, and the plan to add them.
std::string likes_the_topic(const Json& request) {
  const std::string fact = "Likes " + topic_in(request);
  return Json{{"facts", {fact}}, {"memory", {{{"text", fact}, {"event", "ADD"}}}}}.dump();
}

vesk_memory::clients::AddArgs add_args(const std::string& user, const std::string& topic) {
  return {.user_id = user,
          .agent_id = AGENT,
          .messages = std::vector{vesk_inference::Message::user("I like " + topic)},
          .scopes = std::set{MemoryScope::USER}};
}

vesk_memory::clients::SearchArgs search_args(const std::string& user, const std::string& topic) {
  return {.query = topic, .user_id = user, .agent_id = AGENT};
}

std::vector<std::string> contents(const std::vector<vesk_core::Chunk>& rows) {
  std::vector<std::string> texts;
  for (const vesk_core::Chunk& row : rows) texts.push_back(row.content.value_or("<none>"));
  return texts;
}

// ROUNDS adds of `who`'s topics, each of an owner of its own, and a search of each: every add
// stores its fact and every search finds it. Each must end within its operation's limit: one
// that waited behind the stalled call would be stopped there, having stored nothing.
void adds_and_searches_answer(MemoryManager& manager, const std::string& who) {
  for (int n = 0; n < ROUNDS; ++n) {
    const std::string user = who + "-" + std::to_string(n);
    const std::string topic = "topic-" + who + std::to_string(n);
    SCOPED_TRACE(topic);
    EXPECT_EQ(contents(run_task(manager.add(add_args(user, topic)))), std::vector<std::string>{"Likes " + topic});
    EXPECT_EQ(contents(run_task(manager.search(search_args(user, topic)))), std::vector<std::string>{"Likes " + topic});
  }
}

enum class CutOp { add, search };

struct StallCase {
  const char* name;
  FaultRule rule;
  CutOp op;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

const StallCase CASES[] = {
    {"StalledChat", {.method = "POST", .path = "chat/completions", .fault = test_support::Fault::silent}, CutOp::add},
    {"StalledEmbeddings", {.method = "POST", .path = "embeddings", .fault = test_support::Fault::silent}, CutOp::search},
    // A byte every half second: the answer would take minutes.
    {"TricklingAnswer",
     {.method = "POST",
      .path = "chat/completions",
      .fault = test_support::Fault::trickle,
      .delay = std::chrono::milliseconds(500)},
     CutOp::add},
};

class ModelCallStall : public ::testing::TestWithParam<StallCase> {
 protected:
  ModelCallStall() { openai.set_chat_responder(likes_the_topic); }

  MemoryManager::Options options(const std::string& collection) {
    const host::Value::Map section{{"collection_name", collection},
                                   {"embedding_model_dims", test_support::ENGINE_ROAD_DIMS}};
    return {.config = test_support::engine_road_config_with_models("memory", section, proxy.base_url() + "/v1")};
  }

  test_support::LoopbackManagerEnv env;
  test_support::ScopedEnv limit{{"OPERATION_TIMEOUT_SEC", std::to_string(LIMIT_SEC)}};
  test_support::OpenAIServer openai{{.dimensions = test_support::ENGINE_ROAD_DIMS, .api_key = "sk-test"}};
  test_support::FaultProxy proxy{openai.base_url()};
};

TEST_P(ModelCallStall, EndsItsOwnOperationAtTheLimitAndHoldsUpNoOther) {
  const StallCase& c = GetParam();
  MemoryManager stalled(options("stalled"));
  MemoryManager other(options("other"));
  const std::size_t rule = proxy.add_rule(c.rule);

  const std::string cut_user = "cut";
  const std::string cut_topic = "topic-cut";
  std::future<std::vector<std::string>> cut = std::async(std::launch::async, [&] {
    if (c.op == CutOp::add) return contents(run_task(stalled.add(add_args(cut_user, cut_topic))));
    return contents(run_task(stalled.search(search_args(cut_user, cut_topic))));
  });
  ASSERT_TRUE(proxy.wait_fired(rule, 1));

  // While the call stalls, another manager's calls go through.
  adds_and_searches_answer(other, "other");

  // The stalled operation ends at its limit, answering nothing, and its request is dropped.
  ASSERT_EQ(cut.wait_for(ENDS_WITHIN), std::future_status::ready);
  EXPECT_TRUE(cut.get().empty());
  EXPECT_TRUE(proxy.wait_no_rule_acting());

  // Then its own manager's calls go through.
  adds_and_searches_answer(stalled, "stalled");
  EXPECT_TRUE(run_task(stalled.list_memories({.user_id = cut_user, .agent_id = AGENT})).empty());
  run_task(stalled.aclose());
  run_task(other.aclose());
}

INSTANTIATE_TEST_SUITE_P(Stalls, ModelCallStall, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace model_call_stall_test
