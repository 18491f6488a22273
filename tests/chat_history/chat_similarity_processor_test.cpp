// The similarity pair selection, on a counting fake embedding invoker.
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/base_em_invoker.hpp"
#include "vesk_memory/chat_history_manager/chat_history_processor/processors.hpp"
#include "vesk_memory/errors.hpp"

namespace chat_similarity_processor_test {
namespace {

using namespace vesk_memory::chat_history_manager;
using test_support::run_task;
using vesk_inference::Message;

// Embeds from a table (unknown texts as {0, 0}), counts single and batch requests, and can
// yield to the loop inside each request so that concurrent calls interleave.
class CountingEM : public vesk_inference::BaseEMInvoker {
 public:
  std::string type_name() const override { return "CountingEM"; }
  const std::string& model_name() const noexcept override { return _name; }

  // Keys are matched against the whole request text, so a pair needs its joined form, such as
  // "user: q0\nassistant: r0". A key that differs in one character is not an error: the text just
  // embeds as {0, 0}.
  std::map<std::string, std::vector<double>> vectors;
  bool yield = false;
  // Texts whose single request fails.
  std::set<std::string> failing;
  // One entry per call, in the order the calls arrive, failed ones included. Both counters below
  // are derived from it.
  std::vector<std::vector<std::string>> requests;

  // A batch holding one pair is also a one-text request, so the "user: " prefix tells the two
  // apart. After one call with pairs(1) and "tea", the entries {"tea"} and {"user: q0\nassistant:
  // r0"} count as one single and one batch request. A test's user message must therefore not begin
  // with "user: ".
  int single_requests() const {
    int n = 0;
    for (const auto& texts : requests) n += texts.size() == 1 && !texts[0].starts_with("user: ");
    return n;
  }
  int batch_requests() const { return static_cast<int>(requests.size()) - single_requests(); }

 protected:
  host::Task<std::vector<std::vector<double>>> _invoke(std::vector<std::string> texts, host::Json,
                                                       host::Json) override {
    // Recorded before the yield and the throw, so a request that fails still counts.
    requests.push_back(texts);
    if (yield) co_await host::sleep(std::chrono::milliseconds(0));
    // Only one-text requests can fail; a listed text inside a larger batch is embedded as usual.
    if (texts.size() == 1 && failing.count(texts[0])) throw host::RuntimeError("embedding failed");
    std::vector<std::vector<double>> out;
    for (const std::string& text : texts) {
      const auto found = vectors.find(text);
      out.push_back(found == vectors.end() ? std::vector<double>{0.0, 0.0} : found->second);
    }
    co_return out;
  }

 private:
  std::string _name = "counting";
};

std::vector<MessagePair> pairs(int n) {
  std::vector<MessagePair> out;
  for (int i = 0; i < n; ++i) {
    out.emplace_back(Message::user("q" + std::to_string(i)), Message::assistant("r" + std::to_string(i)));
  }
  return out;
}

// Identifies the kept pairs by their user texts. The first content item must be a string: an empty
// list or a JSON item there throws.
std::vector<std::string> users(const std::vector<MessagePair>& kept) {
  std::vector<std::string> out;
  for (const MessagePair& pair : kept) out.push_back(std::get<std::string>(pair.first.contents.at(0)));
  return out;
}

// A similarity function answering fixed scores.
SimilarityFunc scores(std::vector<double> values) {
  // Both arguments are ignored, so the number of scores can deliberately differ from the number of
  // pairs.
  return [values](const std::vector<double>&, const std::vector<std::vector<double>>&) { return values; };
}

class SimilaritySelection : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the table and the recorded requests start
  // empty, while processors made within one test share this invoker.
  std::shared_ptr<CountingEM> em = std::make_shared<CountingEM>();
};

TEST_F(SimilaritySelection, AThresholdOutsideZeroToOneIsRefused) {
  // NaN is listed because every ordered comparison with it is false, so a check of the form "below
  // 0 or above 1" would let it through.
  for (double threshold : {-0.0001, 1.0001, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(threshold);
    try {
      SimilarityBasedChatHistoryProcessor refused(em, threshold);
      ADD_FAILURE() << "accepted";
    } catch (const vesk_memory::ChatHistoryConfigurationError& error) {
      EXPECT_EQ(error.debug_info(), (host::Json{{"class_name", "ChatHistoryConfigurationError"},
                                                {"invalid_fields", {"threshold"}},
                                                {"constraint", "between 0 and 1"}}));
      EXPECT_EQ(error.message(),
                "The chat history configuration is invalid. Correct the configuration and try again.");
    }
  }
  for (double threshold : {0.0, 1.0, 0.5}) EXPECT_EQ(SimilarityBasedChatHistoryProcessor(em, threshold).threshold(), threshold);
  EXPECT_EQ(SimilarityBasedChatHistoryProcessor(em).threshold(), 0.8);
}

TEST_F(SimilaritySelection, DefaultsScoreWithCosineAgainstPointEight) {
  // Against {1, 0} the cosines are 0 for q0, 1 for q1 whatever its length, and about 0.707 for q2,
  // which falls short of 0.8.
  em->vectors = {{"tea?", {1.0, 0.0}},
                 {"user: q0\nassistant: r0", {0.0, 1.0}},
                 {"user: q1\nassistant: r1", {2.0, 0.0}},
                 {"user: q2\nassistant: r2", {0.7, 0.7}}};
  SimilarityBasedChatHistoryProcessor processor(em);
  EXPECT_EQ(users(run_task(processor.process(pairs(3), "tea?"))), (std::vector<std::string>{"q1"}));
  EXPECT_EQ(em->requests, (std::vector<std::vector<std::string>>{
                              {"tea?"},
                              {"user: q0\nassistant: r0", "user: q1\nassistant: r1", "user: q2\nassistant: r2"}}));
}

TEST_F(SimilaritySelection, PairsScoringAtLeastTheThresholdAreKeptInInputOrder) {
  struct Case {
    double threshold;
    std::vector<double> scores;
    std::vector<std::string> kept;
  };
  // The first case shows that the bound is inclusive and that q0 stays ahead of q2 although it
  // scores lower. Scores outside 0 to 1 are compared as they are: 1.2 passes a threshold of 1.0
  // and -0.1 fails 0.0.
  const Case cases[] = {
      {0.5, {0.5, 0.4999, 0.9}, {"q0", "q2"}},
      {0.0, {-0.1, 0.0, 0.3}, {"q1", "q2"}},
      {1.0, {0.99, 1.0, 1.2}, {"q1", "q2"}},
      {0.3, {0.9, 0.1, 0.8}, {"q0", "q2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    SimilarityBasedChatHistoryProcessor processor(em, c.threshold, scores(c.scores));
    EXPECT_EQ(users(run_task(processor.process(pairs(3), "x"))), c.kept);
  }
}

TEST_F(SimilaritySelection, TheUserMessageEmbeddingIsCachedByItsExactText) {
  SimilarityBasedChatHistoryProcessor processor(em, 0.0, scores({1.0}));
  struct Step {
    const char* user_message;
    int single_requests;  // in total, after the call
  };
  // The cache holds one text, the latest: "coffee" displaces "tea", so the second return to "tea"
  // is a third request. Case and trailing spaces make a different text, and only an immediate
  // repeat is free.
  const Step steps[] = {{"tea", 1}, {"tea", 1}, {"coffee", 2}, {"tea", 3}, {"Tea", 4}, {"Tea ", 5}, {"Tea ", 5}};
  int calls = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.user_message);
    run_task(processor.process(pairs(1), s.user_message));
    EXPECT_EQ(em->single_requests(), s.single_requests);
    // Pair texts are not cached; each call embeds them again.
    EXPECT_EQ(em->batch_requests(), ++calls);
  }
}

TEST_F(SimilaritySelection, AFailedUserRequestLeavesTheCacheAsItWas) {
  SimilarityBasedChatHistoryProcessor processor(em, 0.0, scores({1.0}));
  run_task(processor.process(pairs(1), "tea"));
  em->failing = {"coffee"};
  EXPECT_THROW(run_task(processor.process(pairs(1), "coffee")), host::RuntimeError);
  em->failing.clear();
  run_task(processor.process(pairs(1), "coffee"));  // asked again
  run_task(processor.process(pairs(1), "coffee"));  // now cached
  // The three are "tea", the failed "coffee" and its retry. Had the failure been cached, the retry
  // would have made no request.
  EXPECT_EQ(em->single_requests(), 3);
}

TEST_F(SimilaritySelection, ScoresOfAnotherLengthFailTheCall) {
  // Two pairs are scored, so three scores are too many and one is too few.
  for (const std::vector<double>& wrong : {std::vector<double>{1.0, 1.0, 1.0}, std::vector<double>{1.0}}) {
    SimilarityBasedChatHistoryProcessor processor(em, 0.0, scores(wrong));
    EXPECT_THROW(run_task(processor.process(pairs(2), "x")), host::ValueError);
  }
}

TEST_F(SimilaritySelection, WithoutAUserMessageEveryPairIsKeptWithoutRequests) {
  // The empty score list would fail the length check for two pairs, so this passes only if scoring
  // is skipped altogether.
  SimilarityBasedChatHistoryProcessor processor(em, 1.0, scores({}));
  EXPECT_EQ(users(run_task(processor.process(pairs(2), std::nullopt))), (std::vector<std::string>{"q0", "q1"}));
  EXPECT_TRUE(em->requests.empty());
}

TEST_F(SimilaritySelection, ConcurrentCallsEachScoreAgainstTheirOwnMessage) {
  // Each request now suspends, so the second call can replace the cached embedding while the first
  // is still waiting for its pairs. The vectors are orthogonal, so a call scoring against the
  // other's message would keep the wrong pair.
  em->yield = true;
  em->vectors = {{"tea", {1.0, 0.0}},
                 {"coffee", {0.0, 1.0}},
                 {"user: q0\nassistant: r0", {1.0, 0.0}},
                 {"user: q1\nassistant: r1", {0.0, 1.0}}};
  SimilarityBasedChatHistoryProcessor processor(em, 0.9);
  const auto [tea, coffee] = run_task(host::gather(processor.process(pairs(2), "tea"), processor.process(pairs(2), "coffee")));
  EXPECT_EQ(users(tea), (std::vector<std::string>{"q0"}));
  EXPECT_EQ(users(coffee), (std::vector<std::string>{"q1"}));
  // Two for each call: its user message and its batch of pairs.
  EXPECT_EQ(em->requests.size(), 4u);
}

TEST_F(SimilaritySelection, OnlyTextItemsMakeThePairText) {
  const MessagePair pair{Message{.contents = {std::string("a"), host::Json{{"type", "image"}}, std::string("b")}},
                         Message{.role = vesk_inference::MessageRole::ASSISTANT, .contents = {host::Json{{"type", "file"}}}}};
  SimilarityBasedChatHistoryProcessor processor(em, 0.0, scores({1.0}));
  run_task(processor.process({pair}, "x"));
  // Text items are joined by a newline and JSON items are dropped, so a reply holding only a file
  // leaves nothing after its label. The pair batch is the last entry because the user message is
  // embedded first.
  EXPECT_EQ(em->requests.back(), (std::vector<std::string>{"user: a\nb\nassistant: "}));
}

}  // namespace
}  // namespace chat_similarity_processor_test
