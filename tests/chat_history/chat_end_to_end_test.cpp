// Store, deactivate and retrieve through the component entry on both SQL backends, with each
// kind of processor.
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "host/pyjson.hpp"
#include "support/openai_server.hpp"
#include "vesk_inference/lm_request_processor.hpp"
#include "vesk_inference/openai_em_invoker.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/chat_history_manager/chat_history_processor/processors.hpp"

namespace chat_end_to_end_test {
namespace {

using namespace chat_test;
using test_support::OpenAIServer;
using test_support::run_task;
using Texts = std::vector<std::string>;

// Two of the three exchanges mention tea, and only the last mentions the evening. The retrieval
// question "evening tea" therefore separates the third from the dog exchange, while the first
// would match too if it were still active.
const char* const EXCHANGES[][2] = {
    {"I love green tea", "Green tea, noted"},
    {"My dog is called Rex", "Nice name for a dog"},
    {"I also drink tea in the evening", "Evening tea, noted"},
};

Texts contents_of(const host::Value& messages) {
  Texts out;
  for (const host::Value& m : messages.as_list()) out.push_back(m.at("contents").at(0).as_string());
  return out;
}

class ChatEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  // Stores three linked exchanges through the component entry, then deactivates both messages of
  // the first. A skip raised here also keeps the test body from running, so no test has to check
  // the store itself.
  void SetUp() override {
    if (!chat.store) GTEST_SKIP() << chat.skip_reason;
    chat.add_conversation("c1");
    auto writer = chat.manager();
    std::string parent;
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i + 1);
      host::Value request = host::Value::map({{"operation", operation_value(OperationType::STORE)},
                                              {"conversation_id", "c1"},
                                              {"organization_id", "o1"},
                                              {"user_message", EXCHANGES[i][0]},
                                              {"assistant_message", EXCHANGES[i][1]},
                                              {"user_message_id", "u" + n},
                                              {"assistant_message_id", "a" + n},
                                              {"user_metadata", host::Value::map({{"turn", i + 1}})}});
      // The first request leaves the parent out, so the manager applies its default. Later ones
      // name the previous assistant message, which makes one chain: u2 hangs on a1, and u3 on a2.
      if (!parent.empty()) request["parent_id"] = parent;
      run_task(writer->run(request));
      parent = "a" + n;
    }
    // The first exchange is taken out of the history.
    run_task(writer->update({.conversation_id = "c1", .message_id = "u1", .is_active = false}));
    run_task(writer->update({.conversation_id = "c1", .message_id = "a1", .is_active = false}));
  }

  // Runs one retrieval through the component entry with a manager of its own. A null processor
  // means the history comes back unselected.
  Texts retrieve(std::shared_ptr<BaseChatHistoryProcessor> processor) {
    auto manager = chat.manager({.processor = std::move(processor)});
    return contents_of(run_task(manager->run(host::Value::map({{"operation", operation_value(OperationType::RETRIEVE)},
                                                               {"conversation_id", "c1"},
                                                               {"organization_id", "o1"},
                                                               {"user_message", "evening tea"}}))));
  }

  ChatStore chat{GetParam()};
  OpenAIServer openai{{.dimensions = 256}};
};

TEST_P(ChatEndToEnd, WithoutAProcessorTheActiveBranchComesBackOldestFirst) {
  EXPECT_EQ(retrieve(nullptr), (Texts{EXCHANGES[1][0], EXCHANGES[1][1], EXCHANGES[2][0], EXCHANGES[2][1]}));
  const auto history = run_task(chat.manager()->retrieve({.conversation_id = "c1", .organization_id = "o1"}));
  // The oldest active message is u2, stored in the second round of the loop with turn = 2.
  EXPECT_EQ(history.at(0).metadata, (host::Json{{"turn", 2}}));
  // The fixture creates the conversation row with an id alone, so a time here must come from the
  // manager's own writes.
  EXPECT_NE(chat.conversation("c1").at("updated_time"), ColumnValue(nullptr));
}

TEST_P(ChatEndToEnd, TheLanguageModelKeepsThePairsItNames) {
  // The stand-in model names the pairs that mention tea.
  openai.set_chat_responder([](const host::Json& request) {
    const std::string prompt = request.at("messages").at(0).at("content").get<std::string>();
    // Group 1 is the pair's id and group 2 its text. The text stops at the first "<", and the
    // question after the pairs is left out, so its own "tea" cannot count as a match.
    static const std::regex PAIR("<Pair>\nid: ([^\n]*)\n([^<]*)</Pair>");
    host::Json ids = host::Json::array();
    for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), PAIR); it != std::sregex_iterator(); ++it) {
      // Were the deactivated first exchange still offered, it would be named here too and the
      // expected result would no longer hold.
      if ((*it)[2].str().find("tea") != std::string::npos) ids.push_back((*it)[1].str());
    }
    // The answer is wrapped in a code fence, so the processor has to unwrap it before it can read
    // the ids.
    return "```json\n" + host::json_dumps(host::Json{{"relevant_pair_ids", ids}}) + "\n```";
  });
  auto lm = std::make_shared<vesk_inference::OpenAILMInvoker>(
      vesk_inference::OpenAILMInvoker::Options{.model_name = "m", .base_url = openai.base_url()});
  auto selector = std::make_shared<vesk_inference::LMRequestProcessor>(
      "Which pairs matter for: {user_message}?\n{message_pairs}", lm);
  EXPECT_EQ(retrieve(std::make_shared<LMBasedChatHistoryProcessor>(
                LMBasedChatHistoryProcessor::Options{.lm_request_processor = selector})),
            (Texts{EXCHANGES[2][0], EXCHANGES[2][1]}));
  // Two active pairs fit into one batch, so the model is asked once.
  EXPECT_EQ(openai.chat_request_bodies().size(), 1u);
}

// The dog pair must fall below 0.3 against "evening tea" while the evening pair stays above it.
TEST_P(ChatEndToEnd, SimilarityKeepsThePairsCloseToTheUserMessage) {
  auto em = std::make_shared<vesk_inference::OpenAIEMInvoker>(
      vesk_inference::OpenAIEMInvoker::Options{.model_name = "e", .base_url = openai.base_url()});
  EXPECT_EQ(retrieve(std::make_shared<SimilarityBasedChatHistoryProcessor>(em, 0.3)),
            (Texts{EXCHANGES[2][0], EXCHANGES[2][1]}));
  EXPECT_EQ(openai.embedding_request_bodies().size(), 2u);
}

// The lambda names each instance after its backend instead of a bare index, which makes a failure
// or a skip readable.
INSTANTIATE_TEST_SUITE_P(Backends, ChatEndToEnd, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace chat_end_to_end_test
