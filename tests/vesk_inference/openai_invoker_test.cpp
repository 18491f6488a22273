#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/task.hpp"
#include "http/errors.hpp"
#include "support/env.hpp"
#include "support/error_message.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "vesk_core/similarity.hpp"
#include "vesk_inference/openai_em_invoker.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"

namespace {

using host::Json;
using test_support::HttpReply;
using test_support::OpenAIServer;
using test_support::run_task;
using vesk_inference::LMOutput;
using vesk_inference::Message;
using vesk_inference::OpenAIEMInvoker;
using vesk_inference::OpenAILMInvoker;

// The fixture's server is told to expect this same key, so an invoker built with the default
// arguments is let in, while any other key gets a 401.
constexpr const char* KEY = "sk-test";

// gtest builds a new fixture for each test, so every test starts with its own server, an empty
// request record and an empty script. The em and lm helpers differ only in the model name they put
// in the shared options.
class OpenAIInvokerTest : public ::testing::Test {
 protected:
  // Either invoker's options against the stand-in.
  vesk_inference::OpenAIInvokerOptions options(std::string model, std::optional<Json> defaults = std::nullopt,
                                               std::optional<std::string> key = KEY) {
    return {.model_name = std::move(model),
            .api_key = std::move(key),
            .base_url = server.base_url(),
            .default_hyperparameters = std::move(defaults)};
  }
  OpenAIEMInvoker em(std::optional<Json> defaults = std::nullopt, std::optional<std::string> key = KEY) {
    return OpenAIEMInvoker(options("text-embedding-3-small", std::move(defaults), std::move(key)));
  }
  OpenAILMInvoker lm(std::optional<Json> defaults = std::nullopt, std::optional<std::string> key = KEY) {
    return OpenAILMInvoker(options("gpt-5-nano", std::move(defaults), std::move(key)));
  }

  // A request without "dimensions" gets vectors of length 16, which is why tests that leave it out
  // compare against embedding_for(text, 16).
  OpenAIServer server{{.dimensions = 16, .api_key = KEY}};
};

// ---- Embeddings -----------------------------------------------------------------------------

TEST_F(OpenAIInvokerTest, SingleTextSendsModelInputAndBearerKey) {
  // Asking for 8 rather than the server's 16 makes the result itself show that the default
  // hyperparameter reached the server.
  auto invoker = em(Json{{"dimensions", 8}});
  const auto vector = run_task(invoker.invoke("I like tea"));

  EXPECT_EQ(vector, OpenAIServer::embedding_for("I like tea", 8));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/embeddings");
  EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[0].headers.get("content-type"), "application/json");
  // Even a single text goes out as a list of one, so the server sees the same request shape as for
  // a batch.
  EXPECT_EQ(requests[0].json(),
            (Json{{"model", "text-embedding-3-small"}, {"input", {"I like tea"}}, {"dimensions", 8}}));
}

TEST_F(OpenAIInvokerTest, BatchComesBackInInputOrderWhateverOrderTheServerLists) {
  const std::vector<std::string> texts = {"first text", "second one", "third"};
  // The server lists the same embeddings forwards and then backwards. The invoker has to place
  // each by its 'index', as taking them in listed order would fail the second pass.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    server.set_reverse_embeddings(reversed);
    // Clearing the record lets the check for exactly one request count this pass alone.
    server.http().clear_requests();
    auto invoker = em();
    const auto vectors = run_task(invoker.invoke(texts));

    ASSERT_EQ(vectors.size(), 3u);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(vectors[i], OpenAIServer::embedding_for(texts[i], 16)) << i;
    }
    ASSERT_EQ(server.embedding_request_bodies().size(), 1u);  // one request for the batch
    EXPECT_EQ(server.embedding_request_bodies()[0]["input"], Json(texts));
  }
}

TEST_F(OpenAIInvokerTest, TraceAttributesAreLoggedNotSent) {
  struct Case {
    const char* name;
    std::optional<Json> trace_attributes;
    std::vector<std::string> debug_lines;
  };
  // An empty mapping behaves like none at all: no debug line. The line for given attributes shows
  // them in Python's dict notation, with single quotes and in the order they were given.
  const Case cases[] = {
      {"none", std::nullopt, {}},
      {"empty", Json::object(), {}},
      {"given", Json{{"team", "search"}, {"run", 7}},
       {"embedding_invoke model=text-embedding-3-small input_count=2 trace_attributes={'team': "
        "'search', 'run': 7}"}},
  };
  auto invoker = em();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.http().clear_requests();
    // Created inside the loop, so each case compares only the lines its own call logged.
    test_support::LogCapture logs("OpenAIEMInvoker");
    run_task(invoker.invoke(std::vector<std::string>{"tea", "coffee"}, std::nullopt, c.trace_attributes));
    EXPECT_EQ(logs.texts(vesk_core::LogLevel::debug), c.debug_lines);
    ASSERT_EQ(server.requests().size(), 1u);
    // The body is the same in all three cases, which is what shows that the attributes stay on
    // this side.
    EXPECT_EQ(server.requests()[0].json(),
              (Json{{"model", "text-embedding-3-small"}, {"input", {"tea", "coffee"}}}));
  }
}

TEST_F(OpenAIInvokerTest, EmptyBatchIsEmptyWithoutARequest) {
  auto invoker = em();
  EXPECT_TRUE(run_task(invoker.invoke(std::vector<std::string>{})).empty());
  EXPECT_EQ(server.http().request_count(), 0u);
}

TEST_F(OpenAIInvokerTest, CallHyperparametersReplaceDefaultsInPlace) {
  auto invoker = em(Json{{"dimensions", 8}, {"user", "u1"}});
  run_task(invoker.invoke("x", Json{{"dimensions", 4}, {"encoding_format", "float"}}));
  run_task(invoker.invoke("y", Json(nullptr)));  // null: no per-call parameters

  const auto bodies = server.embedding_request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Comparing the dumped text makes key order count as well as values. The call's 4 takes the
  // place of the default 8, "user" stays where it was, and "encoding_format", which the defaults
  // lack, goes to the end.
  EXPECT_EQ(bodies[0].dump(), Json({{"model", "text-embedding-3-small"},
                                    {"input", {"x"}},
                                    {"dimensions", 4},
                                    {"user", "u1"},
                                    {"encoding_format", "float"}})
                                  .dump());
  // The default 8 is back after a call that used 4, so the merge of one call does not leak into
  // the next.
  EXPECT_EQ(bodies[1]["dimensions"], 8);
  // The invoker's defaults are its own: a call never changes them.
  EXPECT_EQ(*invoker.default_hyperparameters(), (Json{{"dimensions", 8}, {"user", "u1"}}));
}

TEST_F(OpenAIInvokerTest, RequestsShareOneConnection) {
  auto invoker = em();
  // Both calls run inside one run_task because connections belong to the loop that opened them; a
  // run_task for each call would give each its own loop. The closure is a temporary that lives
  // until the whole statement ends, so its captures stay valid while the coroutine runs.
  run_task([&]() -> host::Task<void> {
    co_await invoker.invoke("a");
    co_await invoker.invoke("b");
  }());
  EXPECT_EQ(server.http().request_count(), 2u);
  EXPECT_EQ(server.http().connection_count(), 1u);
}

TEST_F(OpenAIInvokerTest, WithoutAKeyNoAuthorizationHeaderIsSent) {
  // A second server without a key is needed here, as the fixture's would refuse these requests. An
  // absent key and an empty one must act alike: neither may produce a bare "Bearer " header.
  OpenAIServer open_server({.dimensions = 4});
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    OpenAIEMInvoker invoker({.model_name = "m", .api_key = key, .base_url = open_server.base_url()});
    run_task(invoker.invoke("x"));
  }
  const auto requests = open_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_FALSE(request.headers.contains("authorization"));
}

TEST_F(OpenAIInvokerTest, MalformedEmbeddingAnswersAreValueErrors) {
  struct Case {
    HttpReply reply;
    const char* message;
  };
  // Each reply answers a request for two texts, so the valid positions are 0 and 1. That is why
  // one item gives "Expected 2 embeddings, got 1", a second item with index 1 is a duplicate, and
  // index 2 is out of range. The item number in the last two messages is the place in 'data',
  // counted from 0.
  const Case cases[] = {
      {HttpReply::text("<html>oops</html>"), "Malformed /embeddings response: the body is not JSON"},
      {HttpReply::json(Json::array()), "Malformed /embeddings response: the body is not a JSON object"},
      {HttpReply::json({{"data", "x"}}), "Malformed /embeddings response: 'data' is not a list"},
      {HttpReply::json({{"data", Json::array({{{"index", 0}, {"embedding", {1.0}}}})}}),
       "Expected 2 embeddings, got 1"},
      {HttpReply::json({{"data", Json::array({{{"index", 1}, {"embedding", {1.0}}},
                                              {{"index", 1}, {"embedding", {2.0}}}})}}),
       "Malformed /embeddings response: 'index' 1 appears twice"},
      {HttpReply::json({{"data", Json::array({{{"index", 0}, {"embedding", {1.0}}},
                                              {{"index", 2}, {"embedding", {2.0}}}})}}),
       "Malformed /embeddings response: 'index' 2 is not an input position"},
      {HttpReply::json({{"data", Json::array({{{"index", 0}, {"embedding", {1.0}}},
                                              {{"index", 1}, {"embedding", "AAAA"}}})}}),
       "Malformed /embeddings response: item 1 of 'data' has no 'embedding' list"},
      {HttpReply::json({{"data", Json::array({{{"index", 0}, {"embedding", {1.0, nullptr}}},
                                              {{"index", 1}, {"embedding", {2.0}}}})}}),
       "Malformed /embeddings response: item 0 of 'data' has a non-number in its 'embedding'"},
  };
  auto invoker = em();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // One reply is queued per call, so each case meets its own reply although the server and the
    // invoker are shared by the whole table.
    server.push_embedding_reply(c.reply);
    EXPECT_EQ(test_support::value_error_of([&] { run_task(invoker.invoke(std::vector<std::string>{"a", "b"})); }),
              c.message);
  }
}

TEST_F(OpenAIInvokerTest, EmbeddingsWithoutIndexKeepTheirListedOrder) {
  // Neither item has an 'index', so the place in the list is all that ties a vector to its text.
  // The two vectors differ, so a swap would show.
  server.push_embedding_reply(HttpReply::json(
      {{"data", Json::array({{{"embedding", {1.0, 0.0}}}, {{"embedding", {0.0, 1.0}}}})}}));
  auto invoker = em();
  const auto vectors = run_task(invoker.invoke(std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(vectors, (std::vector<std::vector<double>>{{1.0, 0.0}, {0.0, 1.0}}));
}

// ---- A server that drips its answer, both invokers ------------------------------------------

// Each byte comes well within any per-read limit; the invoker's timeout bounds the whole call,
// so an add with inference is not held for minutes by a model server that drips its answer.
TEST_F(OpenAIInvokerTest, AnAnswerDrippedPastTheTimeoutEndsTheCallWithTheHttpTimeout) {
  using std::chrono::milliseconds;
  const auto timed_options = [&](const char* model) {
    vesk_inference::OpenAIInvokerOptions timed = options(model);
    // The answer is 44 bytes long, which at 100 ms a byte takes about 4.4 seconds. The limit
    // therefore strikes after roughly ten bytes, although no single wait for a byte comes near
    // 1000 ms.
    timed.timeout = milliseconds(1000);
    return timed;
  };
  OpenAIEMInvoker embedder(timed_options("text-embedding-3-small"));
  OpenAILMInvoker chat(timed_options("gpt-5-nano"));
  // About four seconds of answer, one byte every 100 ms (the bytes are bounded: the server ends).
  const std::string slow_answer = R"({"data": [{"index": 0, "embedding": [0.5]}]})";
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"embedding",
       [&] {
         server.push_embedding_reply(HttpReply::drip_body(slow_answer, milliseconds(100)));
         run_task(embedder.invoke("x"));
       }},
      {"completion",
       [&] {
         // This body is not shaped like a chat completion, which does not matter: the call ends at
         // the timeout, before there is a whole answer to parse.
         server.push_reply(HttpReply::drip_body(slow_answer, milliseconds(100)));
         run_task(chat.invoke("x"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // If no ReadTimeout is thrown, message_of returns the fallback text. That lacks the phrase
    // looked for below, so a call that succeeds fails the check too.
    const std::string message = test_support::message_of<http::ReadTimeout>(c.call, "<no ReadTimeout>");
    EXPECT_NE(message.find("total timeout of 1000 ms"), std::string::npos) << message;
  }
}

// ---- Error statuses and bad arguments, both invokers ----------------------------------------

TEST_F(OpenAIInvokerTest, ErrorStatusesRaiseHTTPStatusErrorWithTheStatus) {
  struct Case {
    const char* name;
    int status;
    // The reply is pushed inside the call rather than while the table is built. Otherwise all
    // replies would be queued up front and a case could take one meant for another.
    std::function<void()> call;
  };
  auto wrong_key_em = em(std::nullopt, "sk-wrong");
  auto wrong_key_lm = lm(std::nullopt, "sk-wrong");
  auto good_em = em();
  auto good_lm = lm();
  // The wrong-key cases push nothing, since the server refuses the key by itself. The last case
  // relies on the order of the table: the 429 reply has been used by the call before it, so the
  // chat script is empty and the server answers 500 on its own.
  const Case cases[] = {
      {"embeddings, wrong key", 401, [&] { run_task(wrong_key_em.invoke("x")); }},
      {"chat, wrong key", 401, [&] { run_task(wrong_key_lm.invoke("x")); }},
      {"embeddings, server error", 500,
       [&] {
         server.push_embedding_reply(OpenAIServer::error_reply(500, "boom", "server_error"));
         run_task(good_em.invoke("x"));
       }},
      {"chat, rate limited", 429,
       [&] {
         server.push_reply(OpenAIServer::error_reply(429, "slow down", "requests"));
         run_task(good_lm.invoke("x"));
       }},
      {"chat, nothing scripted", 500, [&] { run_task(good_lm.invoke("x")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const http::HTTPStatusError& e) {
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_EQ(e.class_name(), "HTTPStatusError");
    }
  }
}

// Both an unknown model and a base URL without "/v1" answer 404; the cause tells which. OpenAI
// answers an unknown model with 404 and the error code "model_not_found" (API reference, "Error
// codes"); a path the server lacks gets the web server's own not-found answer.
TEST_F(OpenAIInvokerTest, A404SaysWhetherTheModelOrThePathIsUnknown) {
  const std::string model_cause = "the model endpoint does not know the model: check the model name";
  const std::string path_cause = "the model endpoint has no such path: check that the base URL ends in /v1";
  std::string root = server.base_url();
  // The base URL ends in "/v1", so cutting those three characters leaves the bare root. The
  // invokers append their endpoint to it and post to "/embeddings" and "/chat/completions", paths
  // this server does not have.
  root.resize(root.size() - std::string("/v1").size());
  OpenAIEMInvoker rootless_em({.model_name = "text-embedding-3-small", .api_key = KEY, .base_url = root});
  OpenAILMInvoker rootless_lm({.model_name = "gpt-5-nano", .api_key = KEY, .base_url = root});
  auto good_em = em();
  auto good_lm = lm();
  const std::string unknown = "The model `gpt-nope` does not exist or you do not have access to it.";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string cause;
  };
  // The status is 404 in all four cases, so it cannot tell them apart. What differs is the
  // answer's body: the scripted replies carry the code "model_not_found", the missing path does
  // not.
  const Case cases[] = {
      {"embeddings, unknown model",
       [&] {
         server.push_embedding_reply(OpenAIServer::error_reply(404, unknown, "invalid_request_error", "model_not_found"));
         run_task(good_em.invoke("x"));
       },
       model_cause},
      {"chat, unknown model",
       [&] {
         server.push_reply(OpenAIServer::error_reply(404, unknown, "invalid_request_error", "model_not_found"));
         run_task(good_lm.invoke("x"));
       },
       model_cause},
      {"embeddings, base URL without /v1", [&] { run_task(rootless_em.invoke("x")); }, path_cause},
      {"chat, base URL without /v1", [&] { run_task(rootless_lm.invoke("x")); }, path_cause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const http::HTTPStatusError& e) {
      EXPECT_EQ(e.status_code(), 404);
      EXPECT_EQ(host::library_cause(e), c.cause);
    }
  }
}

TEST_F(OpenAIInvokerTest, BadHyperparametersFailBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
    // Selects the exception class: a value that is not a mapping is a TypeError, a key the invoker
    // reserves for itself is a ValueError.
    bool type_error;
  };
  // Building an invoker with unusable defaults does not throw; the error comes with the first
  // call. These constructors stand outside the try below, so a change to checking early would
  // break the test here.
  auto bad_defaults_em = em(Json::array({1}));
  auto bad_defaults_lm = lm(Json("t"));
  auto good_em = em();
  auto good_lm = lm();
  auto reserved_default_lm = lm(Json{{"messages", Json::array()}});
  // The reserved-key rule covers both sources of parameters: a key given with the call ("input",
  // "model") and one among the defaults ("messages"). The message for a bad mapping names the
  // argument at fault, which tells defaults and call values apart.
  const Case cases[] = {
      {"em call not a mapping", [&] { run_task(good_em.invoke("x", Json::array())); },
       "hyperparameters must be a mapping", true},
      {"em defaults not a mapping", [&] { run_task(bad_defaults_em.invoke("x")); },
       "default_hyperparameters must be a mapping", true},
      {"em trace attributes not a mapping",
       [&] { run_task(good_em.invoke("x", std::nullopt, Json("team"))); },
       "trace_attributes must be a mapping", true},
      {"em reserved input", [&] { run_task(good_em.invoke("x", Json{{"input", "y"}})); },
       "'input' cannot be a hyperparameter: the invoker sets it", false},
      {"lm call not a mapping",
       [&] { run_task(good_lm.invoke("x", {.hyperparameters = Json(1)})); },
       "hyperparameters must be a mapping", true},
      {"lm response format not a mapping",
       [&] { run_task(good_lm.invoke("x", {.response_format = Json("json_object")})); },
       "response_format must be a mapping", true},
      {"lm defaults not a mapping", [&] { run_task(bad_defaults_lm.invoke("x")); },
       "default_hyperparameters must be a mapping", true},
      {"lm reserved model",
       [&] { run_task(good_lm.invoke("x", {.hyperparameters = Json{{"model", "other"}}})); },
       "'model' cannot be a hyperparameter: the invoker sets it", false},
      {"lm reserved default", [&] { run_task(reserved_default_lm.invoke("x")); },
       "'messages' cannot be a hyperparameter: the invoker sets it", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const host::TypeError& e) {
      EXPECT_TRUE(c.type_error);
      EXPECT_EQ(e.message(), c.message);
    } catch (const host::ValueError& e) {
      EXPECT_FALSE(c.type_error);
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Checked once after the table, so it covers every case: all arguments are checked before
  // anything is sent.
  EXPECT_EQ(server.http().request_count(), 0u);
}

TEST_F(OpenAIInvokerTest, BadBaseUrlIsAValueErrorAtTheFirstCall) {
  // The constructor stays outside EXPECT_THROW on purpose, so the test also fails if the URL is
  // ever checked on construction instead of at the call.
  OpenAIEMInvoker invoker({.model_name = "m", .base_url = "ftp://example.com"});  // constructs fine
  EXPECT_THROW(run_task(invoker.invoke("x")), host::ValueError);
}

// Calls at once share the invoker's bound of connections, set by its option or, without one, by
// the environment: all answer, and no more connections open than the bound.
TEST_F(OpenAIInvokerTest, CallsAtOnceOpenNoMoreConnectionsThanTheBound) {
  struct Case {
    std::optional<int> option;
    std::optional<std::string> env;
    std::size_t bound;
  };
  // In the first case the option 2 must win over the environment's 5. In the second there is no
  // option, so the environment's 3 applies.
  for (const Case& c : {Case{2, "5", 2}, Case{std::nullopt, "3", 3}}) {
    SCOPED_TRACE(c.bound);
    // Set before the invoker is built and kept until its calls are done, so the test holds whether
    // the variable is read at construction or at the first call.
    test_support::ScopedEnv env{{vesk_inference::MAX_CONNECTIONS_ENV, c.env}};
    // A new server for each case makes both counters start at zero and count this invoker's
    // traffic alone.
    OpenAIServer fresh{{.dimensions = 16, .api_key = KEY}};
    OpenAIEMInvoker invoker(
        {.model_name = "m", .api_key = KEY, .base_url = fresh.base_url(), .max_connections = c.option});
    const auto answers = run_task([&]() -> host::Task<std::vector<std::vector<double>>> {
      // Eight calls are more than either bound, so some must wait for a connection and reuse it.
      // gather gives them to the loop together; awaiting them one by one would never put the bound
      // to the test.
      std::vector<host::Task<std::vector<double>>> calls;
      for (int i = 0; i < 8; ++i) calls.push_back(invoker.invoke("text " + std::to_string(i)));
      co_return co_await host::gather(std::move(calls));
    }());
    EXPECT_EQ(answers.size(), 8u);
    EXPECT_EQ(fresh.http().request_count(), 8u);
    // At most, not exactly: when early calls finish quickly, their connections serve the later
    // ones and the invoker may open fewer than it is allowed.
    EXPECT_LE(fresh.http().connection_count(), c.bound);
  }
}

TEST_F(OpenAIInvokerTest, ABoundBelowOneOrNoIntegerFailsTheCallsNamingIt) {
  struct Case {
    std::optional<int> option;
    std::optional<std::string> env;
    std::string message;
  };
  // The message names the place the bad value came from. The option has its own wording, while the
  // environment's names the variable and quotes its text, the same for a number that is too small
  // and for one that does not parse.
  const Case cases[] = {
      {0, std::nullopt, "max_connections must be at least 1"},
      {std::nullopt, "0", "OPENAI_MAX_CONNECTIONS must be a whole number of at least 1, got '0'"},
      {std::nullopt, "many", "OPENAI_MAX_CONNECTIONS must be a whole number of at least 1, got 'many'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    test_support::ScopedEnv env{{vesk_inference::MAX_CONNECTIONS_ENV, c.env}};
    // Construction succeeds with a bad bound; as with other bad settings, the failure is reported
    // by the call.
    OpenAIEMInvoker invoker({.model_name = "m", .base_url = server.base_url(), .max_connections = c.option});
    EXPECT_EQ(test_support::value_error_of([&] { run_task(invoker.invoke("x")); }), c.message);
  }
  EXPECT_EQ(server.http().request_count(), 0u);
}

// ---- Chat completions -----------------------------------------------------------------------

TEST_F(OpenAIInvokerTest, ChatSendsMessagesHyperparametersAndResponseFormat) {
  // A string pushed as a reply becomes the content of the answer's message, so the test does not
  // have to write out a whole completion.
  server.push_reply(R"({"facts": ["likes tea"]})");
  auto invoker = lm(Json{{"temperature", 0.2}, {"max_tokens", 50}});
  Message multipart = Message::user("look at this");
  // With a second item the message no longer fits a plain string, so its content must be sent as a
  // list of parts, the text wrapped as a part of type "text" and this one passed on as it is.
  multipart.contents.emplace_back(Json{{"type", "image_url"}, {"image_url", {{"url", "http://x/a.png"}}}});
  const LMOutput output = run_task(invoker.invoke(
      std::vector<Message>{Message::system("Answer in JSON"), Message::assistant("ok"),
                           Message::user("I like tea"), multipart},
      {.hyperparameters = Json{{"temperature", 0}, {"seed", 7}},
       .response_format = Json{{"type", "json_object"}}}));

  EXPECT_EQ(output.text, R"({"facts": ["likes tea"]})");
  // The text is parsed only because the call asked for "json_object"; the raw text is still
  // returned beside it.
  EXPECT_EQ(output.structured_output, (Json{{"facts", {"likes tea"}}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer sk-test");
  // Compared as dumped text, so the order counts: model, messages, the defaults with "temperature"
  // changed from 0.2 to 0 in its old place, then the call's new "seed", and the response format
  // last.
  const Json expected = {
      {"model", "gpt-5-nano"},
      {"messages",
       Json::array({{{"role", "system"}, {"content", "Answer in JSON"}},
                    {{"role", "assistant"}, {"content", "ok"}},
                    {{"role", "user"}, {"content", "I like tea"}},
                    {{"role", "user"},
                     {"content", Json::array({{{"type", "text"}, {"text", "look at this"}},
                                              {{"type", "image_url"}, {"image_url", {{"url", "http://x/a.png"}}}}})}}})},
      {"temperature", 0},
      {"max_tokens", 50},
      {"seed", 7},
      {"response_format", {{"type", "json_object"}}}};
  EXPECT_EQ(requests[0].json().dump(), expected.dump());
}

// The body as a JSON tree written the way the HTTP client writes a `json` body: what the
// invoker sends must be these very bytes.
std::string body_written_from_a_tree(const std::string& model, const std::vector<Message>& messages,
                                     const Json& parameters) {
  Json request = {{"model", model}, {"messages", Json::array()}};
  for (const Message& message : messages) {
    Json content;
    // Three shapes of content: no items gives an empty string, a lone text is sent as a plain
    // string, and anything else is a list of parts. A lone item that is not text therefore still
    // goes into a list.
    if (message.contents.empty()) {
      content = "";
    } else if (message.contents.size() == 1 && std::holds_alternative<std::string>(message.contents[0])) {
      content = std::get<std::string>(message.contents[0]);
    } else {
      content = Json::array();
      for (const auto& item : message.contents) {
        if (const auto* text = std::get_if<std::string>(&item)) content.push_back({{"type", "text"}, {"text", *text}});
        else content.push_back(std::get<Json>(item));
      }
    }
    request["messages"].push_back({{"role", vesk_inference::to_string(message.role)}, {"content", content}});
  }
  // The parameters must arrive already merged and in their final order, as this loop simply adds
  // them after model and messages.
  for (const auto& [key, value] : parameters.items()) request[key] = value;
  return host::json_dumps(request, {.ensure_ascii = false, .separators = host::COMPACT_SEPARATORS});
}

TEST_F(OpenAIInvokerTest, ChatBodiesAreTheBytesOfTheRequestTree) {
  // Long prompts are written once per thread and reused: the table sends some again, some
  // that differ only late, and more distinct ones than are kept, so reuse never mixes texts.
  const std::string prompt = "You extract a graph.\n\"Quote\" \\ back\tslash \x01 caf\xc3\xa9 \xf0\x9f\x8d\xb5 " +
                             std::string(600, 'x') + " {\"nodes\": []}\n";
  // The same length as the prompt and different only in its last byte, so a lookup that compared
  // just the length or the beginning would return the wrong kept text.
  std::string late_change = prompt;
  late_change.back() = '!';
  // Each fill character gives a distinct long text. The newline and the quotes at the end need
  // escaping, so the kept form differs from the raw text.
  auto long_text = [&](char fill) { return std::string(700, fill) + "\n\"end\""; };
  Message parts = Message::user("look");
  parts.contents.emplace_back(Json{{"type", "image_url"}, {"image_url", {{"url", "http://x/\xc3\xa9.png"}}}});
  // A single item that is not text, to check that it is sent as a list of one part and not as a
  // bare object.
  Message only_part;
  only_part.contents.emplace_back(Json{{"type", "input_audio"}, {"data", "AAA="}});
  // Clearing leaves a message with no item at all, whatever assistant("") puts in, so the branch
  // for empty contents is really reached.
  Message empty = Message::assistant("");
  empty.contents.clear();

  struct Case {
    const char* name;
    std::vector<Message> messages;
    vesk_inference::LMInvokeOptions options;
    std::optional<Json> defaults;
  };
  // The order matters, because kept texts carry over from case to case. The prompt is sent, sent
  // again, followed by its near twin, and then sent once more after five other long texts that
  // compete for the places. The 70 KiB text goes past the limit for keeping, yet must still be
  // written correctly. The string with control characters is given its length of 6 because its
  // zero byte would otherwise end it after "a".
  const Case cases[] = {
      {"system prompt and query", {Message::system(prompt), Message::user("How is Ana related to Acme?")},
       {.response_format = Json{{"type", "json_object"}}}},
      {"the same prompt again", {Message::system(prompt), Message::user("Bo \"quoted\" \xe2\x80\xa8")},
       {.response_format = Json{{"type", "json_object"}}}},
      {"a prompt differing at its end", {Message::system(late_change), Message::user("q")}, {}},
      {"more long texts than are kept",
       {Message::system(long_text('a')), Message::user(long_text('b')), Message::assistant(long_text('c')),
        Message::user(long_text('d')), Message::user(long_text('e')), Message::system(prompt)},
       {}},
      {"a text too long to keep", {Message::system(prompt), Message::user(std::string(70 * 1024, 'y') + "\"\n")}, {}},
      {"parts and empty contents", {parts, only_part, empty, Message::user("")}, {}},
      {"control characters and a stray byte", {Message::user(std::string("a\x00z\x1f\x7f\xff", 6))}, {}},
      {"defaults, call values and a schema",
       {Message::user("hi")},
       {.hyperparameters = Json{{"temperature", 0}, {"seed", 7}, {"stop", {"\n", "\xc3\xa9"}}},
        .response_format = Json{{"type", "json_schema"},
                                {"json_schema", {{"name", "r"}, {"schema", {{"type", "object"}, {"x", 1.5}}}}}}},
       Json{{"temperature", 0.2}, {"max_tokens", 50}, {"logit_bias", {{"50256", -100}}}}},
      {"a format among the defaults", {Message::user("hi")}, {},
       Json{{"response_format", {{"type", "json_object"}}}, {"top_p", 1e-05}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.http().clear_requests();
    // The answer is not JSON although some cases ask for a JSON format. That is no error, and only
    // the request matters here.
    server.push_reply("ok");
    // A new invoker for each case takes that case's defaults; the kept texts belong to the thread,
    // so they survive it. The model name holds quotes and an accented letter because it needs the
    // same escaping as the messages.
    auto invoker = OpenAILMInvoker({.model_name = "gpt \"5\" caf\xc3\xa9",
                                    .api_key = KEY,
                                    .base_url = server.base_url(),
                                    .default_hyperparameters = c.defaults});
    run_task(invoker.invoke(c.messages, c.options));

    // Rebuilds the merge the invoker is expected to do. Assigning to a key that exists keeps its
    // place, and a new key goes to the end: temperature 0.2, max_tokens and logit_bias merged with
    // temperature 0, seed and stop give temperature 0, max_tokens, logit_bias, seed, stop, and
    // then response_format.
    Json parameters = c.defaults.value_or(Json::object());
    const Json call_values = c.options.hyperparameters.value_or(Json::object());
    for (const auto& [key, value] : call_values.items()) parameters[key] = value;
    if (c.options.response_format) parameters["response_format"] = *c.options.response_format;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Compares the raw body, not the parsed one, so a difference in escaping, spacing or key order
    // fails even where the JSON would mean the same.
    EXPECT_EQ(requests[0].body, body_written_from_a_tree(invoker.model_name(), c.messages, parameters));
    EXPECT_EQ(requests[0].headers.get("content-type"), "application/json");
  }
}

TEST_F(OpenAIInvokerTest, TextPromptIsOneUserMessageAndPlainAnswersAreNotParsed) {
  // The answer is valid JSON on purpose: without a JSON format in the request it must come back as
  // text only.
  server.push_reply(R"({"looks": "like json"})");
  auto invoker = lm();
  const LMOutput output = run_task(invoker.invoke("Say hi"));

  EXPECT_EQ(output, (LMOutput{.text = R"({"looks": "like json"})"}));  // no JSON format asked
  EXPECT_EQ(server.chat_request_bodies().at(0),
            (Json{{"model", "gpt-5-nano"},
                  {"messages", Json::array({{{"role", "user"}, {"content", "Say hi"}}})}}));
}

TEST_F(OpenAIInvokerTest, StructuredOutputFollowsTheEffectiveResponseFormat) {
  const Json schema_format = {
      {"type", "json_schema"},
      {"json_schema", {{"name", "r"}, {"schema", {{"type", "object"}}}}}};
  struct Case {
    const char* name;
    std::string reply;
    vesk_inference::LMInvokeOptions options;
    std::optional<Json> defaults;
    // Without a value, the case expects no structured output, either because the format does not
    // ask for JSON or because the answer does not parse.
    std::optional<Json> structured;
  };
  // The format in effect is the call's if it has one, otherwise the one among the defaults. An
  // answer that is not JSON leaves the structured output empty instead of failing the call, and
  // the parsed value may be a list as well as an object.
  const Case cases[] = {
      {"schema", R"({"a": 1})", {.response_format = schema_format}, std::nullopt, Json{{"a", 1}}},
      {"json mode, answer not JSON", "sorry", {.response_format = Json{{"type", "json_object"}}},
       std::nullopt, std::nullopt},
      {"text format", R"({"a": 1})", {.response_format = Json{{"type", "text"}}}, std::nullopt,
       std::nullopt},
      {"format among default hyperparameters", "[1, 2]", {},
       Json{{"response_format", {{"type", "json_object"}}}}, Json{1, 2}},
      {"call format wins over the default", R"({"a": 1})",
       {.response_format = Json{{"type", "text"}}},
       Json{{"response_format", {{"type", "json_object"}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.http().clear_requests();
    server.push_reply(c.reply);
    auto invoker = lm(c.defaults);
    const LMOutput output = run_task(invoker.invoke("q", c.options));
    EXPECT_EQ(output.text, c.reply);
    EXPECT_EQ(output.structured_output, c.structured);
    const Json sent = server.chat_request_bodies().at(0).at("response_format");
    // value_or evaluates its argument even when the call has a format of its own, so a case that
    // gives defaults must include "response_format" in them. Every case must also send some
    // format, or the lookup above throws.
    EXPECT_EQ(sent, c.options.response_format.value_or(c.defaults ? (*c.defaults)["response_format"] : Json()));
  }
}

TEST_F(OpenAIInvokerTest, ResponderAnswersOnceTheScriptIsUsedUp) {
  server.push_reply("scripted");
  // Echoes the last message and reads its content as a plain string, so it suits calls with one
  // text and not messages made of parts.
  server.set_chat_responder([](const Json& request) {
    return "echo: " + request["messages"].back()["content"].get<std::string>();
  });
  auto invoker = lm();
  // With a script and a responder both in place, the queued reply comes first; the responder is
  // asked only when the queue is empty.
  EXPECT_EQ(run_task(invoker.invoke("one")).text, "scripted");
  EXPECT_EQ(run_task(invoker.invoke("two")).text, "echo: two");
}

TEST_F(OpenAIInvokerTest, MalformedCompletionAnswersAreValueErrors) {
  struct Case {
    Json body;
    const char* message;
  };
  // An empty 'choices' list and a missing one get the same message. The other two cases go one
  // level deeper each: a choice without a message, then a message whose content is a number.
  const Case cases[] = {
      {Json{{"choices", Json::array()}},
       "Malformed /chat/completions response: 'choices' is not a non-empty list"},
      {Json{{"id", "x"}}, "Malformed /chat/completions response: 'choices' is not a non-empty list"},
      {Json{{"choices", Json::array({{{"index", 0}}})}},
       "Malformed /chat/completions response: the first choice has no 'message' object"},
      {Json{{"choices", Json::array({{{"message", {{"content", 3}}}}})}},
       "Malformed /chat/completions response: the first choice's 'content' is not a text"},
  };
  auto invoker = lm();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    server.push_reply(HttpReply::json(c.body));
    EXPECT_EQ(test_support::value_error_of([&] { run_task(invoker.invoke("x")); }), c.message);
  }
}

TEST_F(OpenAIInvokerTest, AnswerWithoutContentIsEmptyText) {
  // A null content is accepted, unlike the number in the table of malformed answers. The refusal
  // text does not appear in the output, which equals a default one.
  server.push_reply(HttpReply::json(
      {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", nullptr},
                                               {"refusal", "I can't help with that."}}}}})}}));
  auto invoker = lm();
  EXPECT_EQ(run_task(invoker.invoke("x")), LMOutput{});
}

// ---- The stand-in's embeddings --------------------------------------------------------------

TEST(OpenAIServerEmbedding, IsDeterministicUnitLengthAndRanksSharedWordsHigher) {
  const auto tea = OpenAIServer::embedding_for("I like tea", 64);
  EXPECT_EQ(tea, OpenAIServer::embedding_for("I like tea", 64));
  EXPECT_EQ(tea, OpenAIServer::embedding_for("i LIKE tea!", 64));  // case and punctuation ignored
  // The last two texts have no words left once punctuation is ignored. They must still give a
  // vector of length one, since an all-zero vector has no direction to compare.
  for (const char* text : {"I like tea", "", "!!!"}) {
    const auto v = OpenAIServer::embedding_for(text, 64);
    ASSERT_EQ(v.size(), 64u);
    double norm = 0;
    // The sum of squares is enough: it is 1 exactly when the length is 1, so no square root is
    // taken.
    for (double x : v) norm += x * x;
    EXPECT_NEAR(norm, 1.0, 1e-12) << text;
  }
  // The first text shares "I", "like" and "tea" with the query, the second shares no word with it.
  // Tests that rank by similarity need that gap to be wide, hence the two separate thresholds.
  const auto scores = vesk_core::cosine(
      tea, {OpenAIServer::embedding_for("I like green tea", 64),
            OpenAIServer::embedding_for("The car is parked outside", 64)});
  EXPECT_GT(scores[0], 0.8);
  EXPECT_LT(scores[1], 0.5);
}

}  // namespace

// ---- One invoker, several threads ------------------------------------------------------------

// Per round, one embedding and one completion in flight at once on the caller's loop; each
// answer that is not the one for this round's text is recorded.
host::Task<void> call_both_in_rounds(OpenAIEMInvoker& embedder, OpenAILMInvoker& model, int thread, int rounds,
                                     std::vector<std::string>& failures) {
  for (int round = 0; round < rounds; ++round) {
    // The text is unique to a thread and round, so an answer that went to the wrong caller or came
    // from another round cannot pass for the right one.
    const std::string text = "thread " + std::to_string(thread) + " round " + std::to_string(round);
    // The lambdas capture nothing and take what they need as parameters. The text is copied into
    // the coroutine's own frame, while the references point to objects that outlive the gather
    // below.
    auto embed = [](OpenAIEMInvoker& invoker, std::string text, std::vector<std::string>& failures) -> host::Task<void> {
      if (co_await invoker.invoke(text) != OpenAIServer::embedding_for(text, 16)) failures.push_back("embedding of " + text);
    };
    auto answer = [](OpenAILMInvoker& invoker, std::string text, std::vector<std::string>& failures) -> host::Task<void> {
      if ((co_await invoker.invoke(text)).text != "echo: " + text) failures.push_back("answer to " + text);
    };
    // Collecting the two tasks and gathering them keeps both in flight together. They run on the
    // same loop, so they can add to the one failures list without a lock.
    std::vector<host::Task<void>> calls;
    calls.push_back(embed(embedder, text, failures));
    calls.push_back(answer(model, text, failures));
    co_await host::gather(std::move(calls));
  }
}

// Scheduled maintenance calls the host's invokers from threads of its own, each with its own
// loop, while the host keeps calling them: every caller must get its own answers, and
// connections of a loop that has gone must not be reused by another.
TEST_F(OpenAIInvokerTest, OneInvokerServesLoopsOnTwoThreadsAtOnce) {
  // Installed before any thread starts. It answers from the request alone and keeps no state, so
  // the order in which the threads' calls arrive does not matter.
  server.set_chat_responder([](const Json& request) {
    return "echo: " + request["messages"].back()["content"].get<std::string>();
  });
  auto embedder = em();
  auto model = lm();
  constexpr int THREADS = 2;
  constexpr int ROUNDS = 40;
  // Holds each thread until both have arrived, so their rounds overlap from the start instead of
  // one thread finishing before the other begins.
  std::latch start(THREADS);
  // One list for each thread, all created up front: a thread writes only to its own, and the outer
  // vector never grows while they run.
  std::vector<std::vector<std::string>> failures(THREADS);

  auto caller = [&](int thread) {
    start.arrive_and_wait();
    run_task(call_both_in_rounds(embedder, model, thread, ROUNDS, failures[thread]));
  };
  std::vector<std::thread> threads;
  for (int thread = 0; thread < THREADS; ++thread) threads.emplace_back(caller, thread);
  // Must come before the failures are read and before the locals go out of scope, since the
  // threads hold references to the invokers, the latch and the lists.
  for (std::thread& thread : threads) thread.join();

  // gtest evaluates the streamed message only when the check fails, so front() is not reached for
  // an empty list.
  for (const auto& thread_failures : failures) EXPECT_TRUE(thread_failures.empty()) << thread_failures.front();
  // Both threads' loops are closed now; a caller on a new loop connects anew and is answered.
  EXPECT_EQ(run_task(model.invoke("after")).text, "echo: after");
  // Two threads with 40 rounds each make 80 completions, and the one sent afterwards makes 81. A
  // lost or repeated request would change the count.
  EXPECT_EQ(server.chat_request_bodies().size(), static_cast<std::size_t>(THREADS * ROUNDS + 1));
}
