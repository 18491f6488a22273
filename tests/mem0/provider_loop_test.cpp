// The engine's built-in model providers wait for their calls on a shared loop. A worker job whose
// caller gives up (its operation's limit passed) cancels its call there: the call ends at once
// and its connection is closed, though the model's own limit would leave it reading a trickled
// answer for minutes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "mem0/configs/embeddings.hpp"
#include "mem0/embeddings/openai.hpp"
#include "support/fault_proxy.hpp"
#include "support/given_up_job.hpp"
#include "support/openai_server.hpp"
#include "support/time_scale.hpp"

namespace mem0 {
namespace provider_loop_test {
namespace {

TEST(ProviderLoop, AGivenUpJobCancelsItsModelCallAndClosesItsConnection) {
  test_support::OpenAIServer openai({.dimensions = 8, .api_key = "sk-test"});
  test_support::FaultProxy proxy(openai.base_url());
  proxy.add_rule({.fault = test_support::Fault::trickle,
                  .delay = std::chrono::milliseconds(200),
                  .times = test_support::FaultRule::ALWAYS});
  auto embedder = std::make_shared<OpenAIEmbedding>(BaseEmbedderConfig::from_kwargs(
      host::Value::map({{"model", "embed-test"}, {"api_key", "sk-test"}, {"openai_base_url", proxy.base_url() + "/v1"}})
          .as_map()));
  auto raised = std::make_shared<std::promise<std::string>>();
  std::future<std::string> outcome = raised->get_future();
  auto job = [embedder, raised] {
    try {
      (void)embedder->embed("tea");
      raised->set_value("");
    } catch (const host::BaseException& e) {
      raised->set_value(e.class_name());
    }
  };
  const auto limit = test_support::scaled(std::chrono::seconds(1));
  EXPECT_TRUE(test_support::run_given_up_job(std::move(job), limit));
  ASSERT_EQ(outcome.wait_for(test_support::scaled(std::chrono::seconds(3))), std::future_status::ready)
      << "the model call outlived its operation";
  EXPECT_EQ(outcome.get(), "TimeoutError");
  EXPECT_TRUE(proxy.wait_connections_at_most(0, test_support::scaled(std::chrono::seconds(2))))
      << "a connection to the trickling model endpoint is still open";
}

}  // namespace
}  // namespace provider_loop_test
}  // namespace mem0
