// The language-model pair selection, over the OpenAI-compatible stand-in.
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/errors.hpp"
#include "host/pyjson.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/lm_request_processor.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/chat_history_manager/chat_history_processor/processors.hpp"

namespace chat_lm_processor_test {
namespace {

using namespace vesk_memory::chat_history_manager;
using test_support::LogCapture;
using test_support::LogLine;
using test_support::OpenAIServer;
using test_support::run_task;
using vesk_core::LogLevel;
using vesk_inference::Message;

// It holds no square brackets, which the host-formatter test relies on when it looks for the first
// bracketed id.
const std::string TEMPLATE = "Pairs:\n{message_pairs}\nQuestion: {user_message}";

// Pair i reads "qi" and "ri", so a result can be checked by its user texts alone.
std::vector<MessagePair> pairs(int n) {
  std::vector<MessagePair> out;
  for (int i = 0; i < n; ++i) {
    out.emplace_back(Message::user("q" + std::to_string(i)), Message::assistant("r" + std::to_string(i)));
  }
  return out;
}

std::vector<std::string> users(const std::vector<MessagePair>& kept) {
  std::vector<std::string> out;
  for (const MessagePair& pair : kept) out.push_back(std::get<std::string>(pair.first.contents.at(0)));
  return out;
}

// The prompt of one chat request.
std::string prompt_of(const host::Json& request) {
  return request.at("messages").at(0).at("content").get<std::string>();
}

// The pair ids shown in a prompt, in order.
std::vector<std::string> ids_in(const std::string& prompt) {
  // Matches only an id on a line of its own, as the default formatter writes it. A prompt made by
  // another formatter yields no ids.
  static const std::regex ID("\nid: ([^\n]*)\n");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), ID); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Runs the real processor, request processor and invoker against a local server, so the tests see
// the prompts actually sent and control the raw answers.
class LMSelection : public ::testing::Test {
 protected:
  std::shared_ptr<LMBasedChatHistoryProcessor> processor(LMBasedChatHistoryProcessor::Options options = {}) {
    // Replaces whatever processor the caller's options carried, so each test talks to this
    // fixture's server.
    options.lm_request_processor = selector;
    return std::make_shared<LMBasedChatHistoryProcessor>(std::move(options));
  }

  // Answers each request with the ids `choose` picks from that request's ids.
  void answer_with(std::function<host::Json(const std::vector<std::string>&)> choose) {
    // The ids differ on every call, so an answer cannot be written in advance: it has to be
    // computed from the prompt being answered.
    openai.set_chat_responder([choose](const host::Json& request) {
      return host::json_dumps(host::Json{{"relevant_pair_ids", choose(ids_in(prompt_of(request)))}});
    });
  }

  // Must be declared before the selector, whose initializer reads the server's address.
  OpenAIServer openai;
  std::shared_ptr<vesk_inference::LMRequestProcessor> selector = std::make_shared<vesk_inference::LMRequestProcessor>(
      TEMPLATE, std::make_shared<vesk_inference::OpenAILMInvoker>(
                    vesk_inference::OpenAILMInvoker::Options{.model_name = "m", .base_url = openai.base_url()}));
  LogCapture logs{"LMBasedChatHistoryProcessor"};
};

// The default batch size is five, so seven pairs need two requests. Echoing every id back must
// return all pairs in their original order across the batches.
TEST_F(LMSelection, SevenPairsGoAsFiveThenTwoUnderFreshIds) {
  answer_with([](const std::vector<std::string>& ids) { return host::Json(ids); });
  auto p = processor();
  EXPECT_EQ(users(run_task(p->process(pairs(7), "tea?"))), (std::vector<std::string>{"q0", "q1", "q2", "q3", "q4", "q5", "q6"}));

  const auto bodies = openai.chat_request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::vector<std::string> first = ids_in(prompt_of(bodies[0]));
  const std::vector<std::string> second = ids_in(prompt_of(bodies[1]));
  ASSERT_EQ(first.size(), 5u);
  ASSERT_EQ(second.size(), 2u);
  // The whole prompt is compared: it holds just the second batch, its blocks parted by an empty
  // line, followed by the question.
  EXPECT_EQ(prompt_of(bodies[1]), "Pairs:\n<Pair>\nid: " + second[0] + "\nuser: q5\nassistant: r5\n</Pair>\n\n<Pair>\nid: " +
                                      second[1] + "\nuser: q6\nassistant: r6\n</Pair>\nQuestion: tea?");
  // A set drops duplicates, so its size of 7 below proves that no id is shared between or within
  // the batches.
  std::set<std::string> all(first.begin(), first.end());
  all.insert(second.begin(), second.end());
  for (const std::string& id : all) {
    EXPECT_EQ(id.size(), 36u);
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  }
  EXPECT_EQ(all.size(), 7u);

  // Another call shows other ids.
  run_task(p->process(pairs(1), std::nullopt));
  // Index 2 is the request of this second call, after the two batches of the first.
  const std::string third = ids_in(prompt_of(openai.chat_request_bodies().at(2))).at(0);
  EXPECT_FALSE(all.count(third));
  // An absent user message is filled in as the text "None".
  EXPECT_TRUE(prompt_of(openai.chat_request_bodies().at(2)).ends_with("\nQuestion: None"));
}

// The result follows the model's list, not the history: a reversed answer reverses the pairs and a
// repeated id repeats its pair. Ids are matched within their own batch only.
TEST_F(LMSelection, TheModelsOrderAndRepeatsAreKeptAndForeignIdsDropped) {
  struct Case {
    const char* name;
    int count;
    std::int64_t batch_size;
    std::function<host::Json(const std::vector<std::string>&)> choose;
    std::vector<std::string> expected;
  };
  // Carries the ids of one batch over to the answer for the next; it is empty when the first batch
  // is answered.
  auto previous = std::make_shared<std::vector<std::string>>();
  const Case cases[] = {
      {"reversed", 3, 5, [](const auto& ids) { return host::Json{ids[2], ids[1], ids[0]}; }, {"q2", "q1", "q0"}},
      {"repeated", 2, 5, [](const auto& ids) { return host::Json{ids[1], ids[1]}; }, {"q1", "q1"}},
      {"foreign items", 2, 5,
       [](const auto& ids) {
         // Only a bare text equal to a known id selects a pair. A valid id wrapped in a list or an
         // object does not, so q0 stays out and the last item alone yields q1.
         return host::Json{"00000000-0000-4000-8000-000000000000", 5, nullptr, true,
                           host::Json::array({ids[0]}), host::Json{{"id", ids[0]}}, ids[1]};
       },
       {"q1"}},
      {"another batch's id", 4, 2,
       [previous](const auto& ids) {
         // The second batch names the first batch's ids as well as one of its own.
         host::Json out = host::Json::array();
         // With four pairs in batches of two, the first answer is just the id of q1. The second
         // names q0, q1 and q3, of which only q3 belongs to its batch. Matching against all pairs
         // would give q1, q0, q1, q3.
         for (const auto& id : *previous) out.push_back(id);
         out.push_back(ids[1]);
         *previous = ids;
         return out;
       },
       {"q1", "q3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.choose);
    EXPECT_EQ(users(run_task(processor({.batch_size = c.batch_size})->process(pairs(c.count), "x"))), c.expected);
  }
  // Unknown items are dropped without a log line.
  EXPECT_TRUE(logs.lines().empty());
}

// An answer that parses but has the wrong shape logs a warning; one without any JSON value logs an
// error. Either way the batch selects nothing and the call does not throw.
TEST_F(LMSelection, UnusableOutputsSelectNothingFromTheirBatch) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<LogLine> lines;
  };
  // The logged types use Python's names, and a missing member is reported as NoneType, just as a
  // null would be.
  const Case cases[] = {
      {"a list", "[1, 2]", {{LogLevel::warning, "Language model output is not a dictionary."}}},
      {"a text", "\"relevant\"", {{LogLevel::warning, "Language model output is not a dictionary."}}},
      {"member missing", R"({"ids": []})",
       {{LogLevel::warning, "chat_history_lm_output_invalid expected_key=relevant_pair_ids actual_type=NoneType"}}},
      {"member a bare text", R"({"relevant_pair_ids": "abc"})",
       {{LogLevel::warning, "chat_history_lm_output_invalid expected_key=relevant_pair_ids actual_type=str"}}},
      {"member a mapping", R"({"relevant_pair_ids": {}})",
       {{LogLevel::warning, "chat_history_lm_output_invalid expected_key=relevant_pair_ids actual_type=dict"}}},
      {"no JSON at all", "I think none of them.",
       {{LogLevel::error, "chat_history_lm_processing_failed fallback=empty_selection error_type=ValueError"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture lasts for the whole test, so lines of the previous case must go before the exact
    // comparison.
    logs.clear();
    openai.push_reply(c.answer);
    EXPECT_TRUE(run_task(processor()->process(pairs(2), "x")).empty());
    EXPECT_EQ(logs.level_lines(), c.lines);
  }
}

// A failed request costs only its own batch: q0 and q1 are lost, while q2 and q3 still come back.
TEST_F(LMSelection, AFailingBatchSelectsNothingAndTheNextIsStillSent) {
  // A pushed reply is used before the responder, so the first batch gets the error and the second
  // the normal answer.
  openai.push_reply(OpenAIServer::error_reply(500, "boom", "server_error"));
  answer_with([](const std::vector<std::string>& ids) { return host::Json(ids); });
  EXPECT_EQ(users(run_task(processor({.batch_size = 2})->process(pairs(4), "x"))), (std::vector<std::string>{"q2", "q3"}));
  // One request per batch, so the failed one was not repeated.
  EXPECT_EQ(openai.chat_request_bodies().size(), 2u);
  EXPECT_EQ(logs.level_lines(),
            (std::vector<LogLine>{{LogLevel::error,
                                   "chat_history_lm_processing_failed fallback=empty_selection error_type=HTTPStatusError"}}));
}

TEST_F(LMSelection, ZeroBatchSizeIsRefusedAndANegativeOneSendsNothing) {
  // Zero is refused even with no pairs to split, so the size is checked before the history is
  // looked at.
  EXPECT_THROW(run_task(processor({.batch_size = 0})->process({}, "x")), host::ValueError);
  EXPECT_THROW(run_task(processor({.batch_size = 0})->process(pairs(2), "x")), host::ValueError);
  // A negative size is no error: it yields no batches and therefore an empty selection.
  EXPECT_TRUE(run_task(processor({.batch_size = -1})->process(pairs(2), "x")).empty());
  EXPECT_TRUE(run_task(processor()->process({}, "x")).empty());
  EXPECT_TRUE(openai.chat_request_bodies().empty());
}

// The answer puts the first pair's id under "keep" and leaves the default key empty. Reading the
// default key would select nothing, so getting q0 proves that the configured key is used.
TEST_F(LMSelection, AHostFormatterAndOutputKeyAreUsed) {
  openai.set_chat_responder([](const host::Json& request) {
    const std::string prompt = prompt_of(request);
    // Position just after the first opening bracket; the id runs from there to the closing one.
    const auto a = prompt.find("[") + 1;
    return R"({"keep": [")" + prompt.substr(a, prompt.find("]") - a) + R"("], "relevant_pair_ids": []})";
  });
  std::vector<std::string> formatted;
  // The formatter writes to a local vector by reference, so the processor must not be run after
  // this test's scope ends.
  auto p = processor({.lm_output_key = "keep", .formatter_fn = [&](const std::string& id, const MessagePair& pair) {
                        formatted.push_back(std::get<std::string>(pair.first.contents.at(0)));
                        return "[" + id + "]";
                      }});
  EXPECT_EQ(users(run_task(p->process(pairs(2), "x"))), (std::vector<std::string>{"q0"}));
  // Each pair is formatted once, in history order.
  EXPECT_EQ(formatted, (std::vector<std::string>{"q0", "q1"}));
  const std::string prompt = prompt_of(openai.chat_request_bodies().at(0));
  EXPECT_TRUE(std::regex_match(prompt, std::regex("Pairs:\n\\[[0-9a-f-]{36}\\]\n\n\\[[0-9a-f-]{36}\\]\nQuestion: x")))
      << prompt;
}

TEST(LMBasedPairText, OnlyTextItemsAreShown) {
  // The using-declaration makes the default formatter callable from the test.
  struct Probe : LMBasedChatHistoryProcessor {
    using LMBasedChatHistoryProcessor::_format_message_pairs;
  };
  // Text parts are joined by a line break with the image between them left out. A message without
  // any text still gets its label, followed by nothing.
  const MessagePair pair{Message{.contents = {std::string("a"), host::Json{{"type", "image"}}, std::string("b")}},
                         Message{.role = vesk_inference::MessageRole::ASSISTANT, .contents = {host::Json{{"type", "file"}}}}};
  EXPECT_EQ(Probe::_format_message_pairs("ID", pair), "<Pair>\nid: ID\nuser: a\nb\nassistant: \n</Pair>");
}

// Models wrap their answers in prose or code fences, so the reader searches for the first value
// that parses and ignores what surrounds it.
TEST(LMRequestProcessorReading, TheFirstJsonValueIsTakenFencedOrNot) {
  struct Case {
    const char* answer;
    host::Json expected;
  };
  // In the fourth case "{not json}" is passed over because it does not parse, {"b": true} is
  // taken, and the later object is ignored.
  const Case cases[] = {
      {R"({"a": 1})", {{"a", 1}}},
      {"```json\n{\"a\": [1]}\n```", {{"a", {1}}}},
      {"Here:\n```\n[\"x\"]\n```\nDone.", {"x"}},
      {"Sure! {not json} but {\"b\": true} and {\"c\": 2}", {{"b", true}}},
      {"  \"bare text\"  ", "bare text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(vesk_inference::LMRequestProcessor::first_json_value(c.answer), c.expected);
  }
  // An opening brace that never becomes a valid value ends in a ValueError, the error type logged
  // above for an answer without JSON.
  EXPECT_THROW(vesk_inference::LMRequestProcessor::first_json_value("no value {here"), host::ValueError);
}

// Text put in for one variable is not scanned again, so a user message that contains
// "{message_pairs}" stays as typed.
TEST(LMRequestProcessorFilling, VariablesAreFilledInOnePass) {
  struct Case {
    const char* prompt_template;
    host::Json variables;
    const char* expected;
  };
  // An unknown name keeps its braces, and doubled braces do not protect a name: "{{a}}" with a = x
  // gives "{x}". Values that are not text appear in Python's notation, such as None, True and [1,
  // 'x'].
  const Case cases[] = {
      {"{a} and {b}", {{"a", "{b}"}, {"b", "B"}}, "{b} and B"},
      {"{missing} {a}", {{"a", 1}}, "{missing} 1"},
      {"{{a}}", {{"a", "x"}}, "{x}"},
      {"{n} {t} {l}", {{"n", nullptr}, {"t", true}, {"l", {1, "x"}}}, "None True [1, 'x']"},
      {"no braces", {{"a", "x"}}, "no braces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt_template);
    EXPECT_EQ(vesk_inference::LMRequestProcessor::fill(c.prompt_template, c.variables), c.expected);
  }
}

}  // namespace
}  // namespace chat_lm_processor_test
