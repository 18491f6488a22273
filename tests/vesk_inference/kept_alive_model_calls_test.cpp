// Model endpoints and the proxies before them close kept-alive connections on their own timer:
// right after an answer, or at an idle limit (RFC 9112 section 9.6). A model call changes
// nothing on the server, so a call whose reused connection closes before any byte of its answer
// came goes again on a new connection (RFC 9112 section 9.3.1 lets a client retry a request
// that may go twice; the invokers mark their POSTs so, as RFC 9110 section 9.2.2 does for
// idempotent methods). None fails for it. And a bound of connections the process's descriptor
// limit cannot hold is not taken silently.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_inference/openai_em_invoker.hpp"
#include "vesk_inference/openai_invoker_options.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"

namespace kept_alive_model_calls_test {
namespace {

using namespace std::chrono_literals;
using host::Json;
using test_support::KeepAliveEnd;
using test_support::OpenAIServer;
using test_support::run_task;

constexpr const char* KEY = "sk-test";
constexpr int CALLS = 100;

struct Models {
  explicit Models(const OpenAIServer& server)
      : chat({.model_name = "gpt-5-nano", .api_key = KEY, .base_url = server.base_url(), .timeout = 20s}),
        embedder({.model_name = "text-embedding-3-small", .api_key = KEY, .base_url = server.base_url(), .timeout = 20s}) {}
  vesk_inference::OpenAILMInvoker chat;
  vesk_inference::OpenAIEMInvoker embedder;
};

// One model call, a chat and an embedding in turn, as an inferred add asks them; whether it
// failed.
host::Task<bool> call_fails(Models& models, int n) {
  try {
    if (n % 2 == 0) {
      co_await models.chat.invoke("remember " + std::to_string(n));
    } else {
      co_await models.embedder.invoke("text " + std::to_string(n));
    }
    co_return false;
  } catch (const host::BaseException&) {
    co_return true;
  }
}

// `CALLS` calls in bursts of `burst` at once, each burst `gap` after the last answer.
host::Task<int> failures(Models& models, int burst, std::chrono::milliseconds gap) {
  int failed = 0;
  for (int first = 0; first < CALLS; first += burst) {
    co_await host::sleep(gap);
    std::vector<host::Task<bool>> calls;
    for (int n = first; n < first + burst; ++n) calls.push_back(call_fails(models, n));
    for (const bool call_failed : co_await host::gather(std::move(calls))) failed += call_failed ? 1 : 0;
  }
  co_return failed;
}

TEST(KeptAliveModelCalls, NoCallFailsWhenTheServerClosesItsKeptAliveConnections) {
  struct Case {
    const char* name;
    KeepAliveEnd ending;
    int burst;
    std::chrono::milliseconds gap;
  };
  const Case cases[] = {
      {"50 ms after answering, FIN", {.idle_limit = 50ms}, 1, 50ms},
      {"50 ms after answering, RST", {.idle_limit = 50ms, .reset = true}, 1, 50ms},
      {"1 s idle limit, bursts spaced at it", {.idle_limit = 1s}, 20, 1s},
      {"right after each answer, RST", {.requests_per_connection = 1, .reset = true}, 4, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedEnv env{{vesk_inference::MAX_CONNECTIONS_ENV, std::nullopt}};
    OpenAIServer server({.dimensions = 16, .api_key = KEY, .keep_alive = c.ending});
    server.set_chat_responder([](const Json&) { return std::string(R"({"facts": []})"); });
    Models models(server);
    EXPECT_EQ(run_task(failures(models, c.burst, c.gap)), 0);
    EXPECT_GE(server.requests().size(), static_cast<std::size_t>(CALLS));
  }
}

TEST(KeptAliveModelCalls, ABoundTheDescriptorLimitCannotHoldIsCappedWithAWarningNamingBoth) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no descriptor limit to name";
  const std::string descriptors = std::to_string(limit.rlim_cur);
  const std::string used = std::to_string(limit.rlim_cur / 4);
  test_support::ScopedEnv env{{vesk_inference::MAX_CONNECTIONS_ENV, "99999999"}};
  OpenAIServer server({.dimensions = 16, .api_key = KEY});
  vesk_inference::OpenAIEMInvoker embedder({.model_name = "m", .api_key = KEY, .base_url = server.base_url()});
  test_support::LogCapture logs("OpenAIRestClient");
  EXPECT_EQ(run_task(embedder.invoke("tea")).size(), 16u);
  const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("setting=OPENAI_MAX_CONNECTIONS bound=99999999 descriptor_limit=" + descriptors +
                             " used=" + used),
            std::string::npos)
      << warnings[0];
}

}  // namespace
}  // namespace kept_alive_model_calls_test
