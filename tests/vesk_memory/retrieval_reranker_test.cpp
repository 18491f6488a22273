/*
 * Tests the path from a reranker section in a configuration payload to reranked search results. A
 * section is extracted and checked on construction, then the reranker embeds the query and rows
 * through the configured invoker, orders the rows by similarity and cuts them. The search wrapper
 * asks the client for more candidates, reranks them, falls back to the client's rows on certain
 * errors and merges in important memories. Fakes stand for the client and the invoker and record
 * their calls, so the tests can check both what came back and what was asked.
 */
#include "vesk_memory/reranking/retrieval_reranker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/sync.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/fake_memory_client.hpp"
#include "support/log_capture.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "support/settle.hpp"
#include "vesk_inference/openai_em_invoker.hpp"

namespace vesk_memory::clients {
namespace {

using test_support::FakeEMInvoker;
using test_support::FakeMemoryClient;
using test_support::run_task;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using Rows = std::vector<Chunk>;


// Keeps the order of the rows, so one comparison covers both the ranking and the cut.
std::vector<std::string> ids_of(const Rows& rows) {
  std::vector<std::string> out;
  for (const Chunk& row : rows) out.push_back(row.id);
  return out;
}

// Wraps settings in the provider and config shape that construction expects, so the tests spell
// out only what they vary.
host::Value section(host::Value settings) {
  return host::Value::map({{"provider", "vesk_retrieval_similarity"}, {"config", std::move(settings)}});
}

// Runs each task on a fresh loop of the calling thread, as a provider's own loop would.
class ThreadLoopRunner : public AwaitableRunner {
 public:
  // These two are atomic because run_task may execute on another thread than the test that reads
  // them.
  std::atomic<int> runs{0};
  std::atomic<bool> ran_off_the_caller_loop_thread{false};
  // A plain field, so it has to be set before the first task is run; the later comparison reads it
  // from the runner's thread.
  std::thread::id caller_thread;

 protected:
  void run_task(host::Task<void> task) override {
    ++runs;
    ran_off_the_caller_loop_thread = std::this_thread::get_id() != caller_thread;
    // The loop lives for one task: it is driven until the task completes and then closed, so
    // nothing carries over between runs.
    host::EventLoop loop;
    loop.run_until_complete(std::move(task));
    loop.close();
  }
};

// A host object that is no invoker. It serves as a wrong em_invoker and as a live value that can't
// be passed on as a hyperparameter.
class NotAnInvoker : public host::Object {
 public:
  std::string type_name() const override { return "NotAnInvoker"; }
};

// ---- Extraction -----------------------------------------------------------------------------

TEST(ExtractRetrievalRerankerConfig, GivesNothingForMissingMalformedOrForeignSections) {
  // In turn: no reranker entry, an entry that isn't a map, a section without a provider, one for
  // another provider, and a payload that isn't a map. Each gives nothing rather than an exception.
  const host::Value payloads[] = {
      host::Value::map({}),
      host::Value::map({{"reranker", "vesk_retrieval_similarity"}}),
      host::Value::map({{"reranker", host::Value::map({{"config", host::Value::map({})}})}}),
      host::Value::map({{"reranker", host::Value::map({{"provider", "llm_reranker"}})}}),
      host::Value("not a payload"),
  };
  for (const host::Value& payload : payloads) EXPECT_FALSE(extract_retrieval_reranker_config(payload));
}

TEST(ExtractRetrievalRerankerConfig, CopiesTheSectionButSharesTheInvoker) {
  auto em = std::make_shared<FakeEMInvoker>();
  host::Value payload = host::Value::map(
      {{"memory_store", host::Value::map({{"provider", "elasticsearch"}})},
       {"reranker", section(host::Value::map(
                        {{"em_invoker", em}, {"invoke_kwargs", host::Value::map({{"dimensions", 8}})}}))}});

  std::optional<host::Value> extracted = extract_retrieval_reranker_config(payload);

  ASSERT_TRUE(extracted);
  // Compared before the copy is changed, while both still hold the same values.
  EXPECT_EQ(*extracted, payload.at("reranker"));
  (*extracted)["config"]["invoke_kwargs"]["dimensions"] = 16;
  // The write of 16 went two maps deep into the copy and the payload still says 8, so nested maps
  // are copied as well as the outer one.
  EXPECT_EQ(payload.at("reranker").at("config").at("invoke_kwargs").at("dimensions"), host::Value(8));
  // This compares pointers: the invoker is a live object and has to stay the same instance.
  EXPECT_EQ(extracted->at("config").at("em_invoker").as_object(), em);
}

// ---- Construction ---------------------------------------------------------------------------

TEST(RetrievalReranker, RejectsMalformedSectionsWithTheFirstFailingCheck) {
  auto em = std::make_shared<FakeEMInvoker>();
  const std::string em_message =
      "retrieval similarity reranker requires an em_invoker with a callable 'invoke' method";
  struct Case {
    host::Value config;
    std::string message;
  };
  // The rows follow the order of the checks, from the section itself down to trace_attributes. The
  // second row also lacks an em_invoker, yet it must report the provider, because that check comes
  // first.
  const Case cases[] = {
      {host::Value("reranker"), "retrieval reranker config must be a dict"},
      {host::Value::map({{"provider", "llm_reranker"}, {"config", host::Value::map({})}}),
       "unsupported retrieval reranker provider"},
      {host::Value::map({{"provider", "vesk_retrieval_similarity"}}),
       "retrieval reranker config section must be a dict"},
      {section(host::Value::map({})), em_message},
      {section(host::Value::map({{"em_invoker", nullptr}})), em_message},
      {section(host::Value::map({{"em_invoker", "text-embedding-3-small"}})), em_message},
      {section(host::Value::map({{"em_invoker", std::make_shared<NotAnInvoker>()}})), em_message},
      {section(host::Value::map({{"em_invoker", em}, {"top_k", "5"}})),
       "retrieval similarity reranker top_k must be an integer"},
      {section(host::Value::map({{"em_invoker", em}, {"top_k", 2.5}})),
       "retrieval similarity reranker top_k must be an integer"},
      {section(host::Value::map({{"em_invoker", em}, {"invoke_kwargs", host::Value::list({})}})),
       "retrieval similarity reranker invoke_kwargs must be a dict"},
      {section(host::Value::map(
           {{"em_invoker", em}, {"invoke_kwargs", host::Value::map({{"trace_attributes", "x"}})}})),
       "retrieval similarity reranker invoke_kwargs.trace_attributes must be a mapping"},
  };
  for (const Case& c : cases) {
    try {
      // Construction alone has to throw; no rerank call is needed to find a malformed section.
      RetrievalReranker reranker(c.config);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const host::ValueError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
  // Nothing for the optional settings is accepted.
  RetrievalReranker accepted(section(
      host::Value::map({{"em_invoker", em}, {"top_k", nullptr}, {"invoke_kwargs", nullptr}})));
  EXPECT_EQ(accepted.provider(), "vesk_retrieval_similarity");
  EXPECT_EQ(accepted._resolved_em_invoker(), em);  // no defaults, no runner: handed over as is
}

// ---- Counts and cutting -------------------------------------------------------------------------

TEST(RetrievalReranker, CandidateCountAndOutputCap) {
  auto em = std::make_shared<FakeEMInvoker>();
  RetrievalReranker capped(section(host::Value::map({{"em_invoker", em}, {"top_k", 5}})));
  RetrievalReranker uncapped(section(host::Value::map({{"em_invoker", em}})));

  // Reranking doubles the requested count, 10 to 20, to give it more rows to choose from. The
  // configured top_k of 5 plays no part here, and a request without a count stays without one.
  EXPECT_EQ(capped.candidate_top_k(10, true), 20);
  EXPECT_EQ(capped.candidate_top_k(10, false), 10);
  EXPECT_EQ(capped.candidate_top_k(std::nullopt, true), std::nullopt);

  // The smaller of the request and the configured cap wins: 10 with a cap of 5 gives 5, while 3
  // stays 3. If one is absent the other decides, and with neither there is no limit.
  EXPECT_EQ(capped.effective_output_top_k(10), 5);
  EXPECT_EQ(capped.effective_output_top_k(3), 3);
  EXPECT_EQ(capped.effective_output_top_k(std::nullopt), 5);
  EXPECT_EQ(uncapped.effective_output_top_k(10), 10);
  EXPECT_EQ(uncapped.effective_output_top_k(std::nullopt), std::nullopt);
}

TEST(RetrievalReranker, TrimChunks) {
  const Rows rows{{.id = "a"}, {.id = "b"}, {.id = "c"}};
  // No limit and a limit of 0 differ: the first keeps every row, the second keeps none. A limit
  // above the number of rows is no error.
  EXPECT_EQ(RetrievalReranker::trim_chunks(rows, std::nullopt), rows);
  EXPECT_EQ(RetrievalReranker::trim_chunks(rows, 0), Rows{});
  EXPECT_EQ(ids_of(RetrievalReranker::trim_chunks(rows, 2)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(RetrievalReranker::trim_chunks(rows, 10), rows);
}

// ---- Reranking --------------------------------------------------------------------------------

class RerankFixture : public ::testing::Test {
 protected:
  // Against "green tea" at (1, 0), the dot products are 0.9 for "drinks green tea", 0.5 for "tea
  // or coffee" and 0 for "likes coffee". The tests' expected order, tea, both, coffee, follows
  // from these. `em` is declared further down but is initialized before this body runs.
  RerankFixture() {
    em->vectors = {{"green tea", {1.0, 0.0}}, {"likes coffee", {0.0, 1.0}},
                   {"drinks green tea", {0.9, 0.1}}, {"tea or coffee", {0.5, 0.5}}};
  }
  host::Value settings(host::Value extra = host::Value::map({})) {
    host::Value s = host::Value::map({{"em_invoker", em}});
    // Extra settings are written after em_invoker, so a test could also replace the invoker
    // through them.
    for (auto& [key, value] : extra.as_map()) s[key] = value;
    return section(std::move(s));
  }

  std::shared_ptr<FakeEMInvoker> em = std::make_shared<FakeEMInvoker>();
  // The rows start in the reverse of their similarity order, so a result that was merely cut can't
  // pass for a reranked one.
  const Rows rows{{.id = "coffee", .content = "likes coffee"},
                  {.id = "both", .content = "tea or coffee"},
                  {.id = "tea", .content = "drinks green tea"}};
};

TEST_F(RerankFixture, ReordersBySimilarityAndCutsToTheFinalCap) {
  RetrievalReranker reranker(settings(host::Value::map({{"top_k", 2}})));
  // The request allows 10 rows but the configured top_k is 2, so "coffee", the least similar, is
  // dropped.
  auto reranked = run_task(reranker.rerank("green tea", rows, 10));
  EXPECT_EQ(ids_of(reranked), (std::vector<std::string>{"tea", "both"}));
  // The query and the rows are embedded in one call, with the query as the first text.
  ASSERT_EQ(em->calls.size(), 1u);
  EXPECT_EQ(em->calls[0].texts.front(), "green tea");
}

TEST_F(RerankFixture, ZeroOrOneRowIsOnlyCutEvenWithoutAnyRerankerClass) {
  // The registry is empty, so these calls would fail if they looked for a reranker class. With
  // fewer than two rows there is nothing to order, and the lookup is skipped.
  RetrievalReranker reranker(settings(), nullptr, vesk_retrieval::RerankerRegistry{});
  EXPECT_EQ(run_task(reranker.rerank("q", {}, 10)), Rows{});
  EXPECT_EQ(run_task(reranker.rerank("q", {rows[0]}, 10)), Rows{rows[0]});
  // The cut still applies to a single row: a limit of 0 removes it.
  EXPECT_EQ(run_task(reranker.rerank("q", {rows[0]}, 0)), Rows{});
  EXPECT_TRUE(em->calls.empty());
}

TEST_F(RerankFixture, WithoutAnyRerankerClassTwoRowsRaiseImportError) {
  // Construction succeeds with an empty registry; the class is looked up when rerank has rows to
  // order.
  RetrievalReranker reranker(settings(), nullptr, vesk_retrieval::RerankerRegistry{});
  try {
    run_task(reranker.rerank("q", rows, 10));
    FAIL() << "expected ImportError";
  } catch (const host::ImportError& error) {
    EXPECT_EQ(error.message(), "No supported similarity reranker is available from vesk_retrieval.reranker");
  }
}

TEST_F(RerankFixture, TheOlderClassNameIsUsedWhenItIsTheOnlyOne) {
  // The current class is registered under the older name alone, so the lookup has to fall back to
  // that name.
  vesk_retrieval::RerankerRegistry legacy{
      {"SimilarityBasedReranker", vesk_retrieval::reranker_classes().at("SimilarityReranker")}};
  RetrievalReranker reranker(settings(), nullptr, legacy);
  // The second part of the pair depends on the name found: "embeddings" for the older one,
  // "em_invoker" with the default registry.
  EXPECT_EQ(reranker._load_similarity_reranker().second, "embeddings");
  // Neither the request nor the settings give a limit, so all three rows come back.
  EXPECT_EQ(ids_of(run_task(reranker.rerank("green tea", rows, std::nullopt))),
            (std::vector<std::string>{"tea", "both", "coffee"}));
  EXPECT_EQ(RetrievalReranker(settings())._load_similarity_reranker().second, "em_invoker");
}

TEST_F(RerankFixture, ConfiguredInvokeKwargsReachTheInvokerThroughTheRunner) {
  auto runner = std::make_shared<ThreadLoopRunner>();
  RetrievalReranker reranker(
      settings(host::Value::map(
          {{"invoke_kwargs", host::Value::map({{"dimensions", 2},
                                               {"trace_attributes", host::Value::map({{"team", "x"}})}})}})),
      runner);
  // This must come before rerank, since the runner compares its own thread with this one.
  runner->caller_thread = std::this_thread::get_id();

  auto reranked = run_task(reranker.rerank("green tea", rows, std::nullopt));

  EXPECT_EQ(reranked.front().id, "tea");
  EXPECT_EQ(runner->runs.load(), 1);
  // The caller's loop is busy waiting for the result, so the embedding has to be driven by a loop
  // on another thread.
  EXPECT_TRUE(runner->ran_off_the_caller_loop_thread.load());
  ASSERT_EQ(em->calls.size(), 1u);
  // trace_attributes is taken out of invoke_kwargs and passed as its own argument; what remains,
  // dimensions, becomes the hyperparameters.
  EXPECT_EQ(em->calls[0].hyperparameters, (host::Json{{"dimensions", 2}}));
  EXPECT_EQ(em->calls[0].trace_attributes, (host::Json{{"team", "x"}}));
}

TEST_F(RerankFixture, ConfiguredTraceAttributesAloneReachTheInvoker) {
  RetrievalReranker reranker(settings(host::Value::map(
      {{"invoke_kwargs",
        host::Value::map({{"trace_attributes", host::Value::map({{"team", "search"}, {"run", 7}})}})}})));

  run_task(reranker.rerank("green tea", rows, std::nullopt));

  ASSERT_EQ(em->calls.size(), 1u);
  EXPECT_EQ(em->calls[0].trace_attributes, (host::Json{{"team", "search"}, {"run", 7}}));
  // With nothing but trace attributes configured, the invoker receives an empty object as
  // hyperparameters.
  EXPECT_EQ(em->calls[0].hyperparameters, host::Json::object());
}

TEST_F(RerankFixture, ConfiguredTraceAttributesReachTheOpenAIInvokersCall) {
  // Here the real OpenAI invoker talks to a local test server, so the check covers the request
  // body itself and not just the arguments of a fake.
  test_support::OpenAIServer openai;
  auto openai_em = std::make_shared<vesk_inference::OpenAIEMInvoker>(
      vesk_inference::OpenAIEMInvoker::Options{.model_name = "embed-test", .base_url = openai.base_url()});
  RetrievalReranker reranker(section(host::Value::map(
      {{"em_invoker", openai_em},
       {"invoke_kwargs", host::Value::map({{"dimensions", 16},
                                           {"trace_attributes", host::Value::map({{"team", "search"}})}})}})));
  test_support::LogCapture logs("OpenAIEMInvoker");

  auto reranked = run_task(reranker.rerank("green tea", rows, std::nullopt));

  EXPECT_EQ(reranked.front().id, "tea");
  const std::vector<host::Json> bodies = openai.embedding_request_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // Hyperparameters go into the request body, whereas trace attributes stay out of it and appear
  // in the log line.
  EXPECT_EQ(bodies[0]["dimensions"], 16);
  EXPECT_FALSE(bodies[0].contains("trace_attributes"));
  // The input count of 4 is the query plus the three rows, sent in one request.
  EXPECT_EQ(logs.texts(LogLevel::debug),
            std::vector<std::string>{
                "embedding_invoke model=embed-test input_count=4 trace_attributes={'team': 'search'}"});
}

TEST_F(RerankFixture, ALiveObjectAmongTheHyperparametersFailsTheCallNotTheConstruction) {
  RetrievalReranker reranker(settings(host::Value::map(
      {{"invoke_kwargs", host::Value::map({{"client", std::make_shared<NotAnInvoker>()}})}})));
  // The configured object is accepted by the constructor and refused when the call's arguments are
  // built, before the invoker is reached; hence no recorded calls.
  EXPECT_THROW(run_task(reranker.rerank("green tea", rows, std::nullopt)), host::TypeError);
  EXPECT_TRUE(em->calls.empty());
}

TEST(BoundInvokeKwargsEMInvoker, MergesConfiguredDefaultsWithTheCallsValues) {
  auto em = std::make_shared<FakeEMInvoker>();
  // `configured` holds the defaults from the section, the two optionals are what one call passes,
  // and `expected` is the merged result.
  struct Case {
    host::Value configured;
    std::optional<host::Json> hyperparameters;
    std::optional<host::Json> trace_attributes;
    host::Json expected;
  };
  // The call's values win key by key and the other defaults stay: dimensions 8 with user "u",
  // called with dimensions 16, gives 16 and "u". A group with no entries is left out of the result
  // instead of appearing as an empty object.
  const Case cases[] = {
      {host::Value::map({{"trace_attributes", host::Value::map({{"team", "x"}})}}), std::nullopt,
       std::nullopt, {{"trace_attributes", {{"team", "x"}}}}},
      {host::Value::map({}), std::nullopt, std::nullopt, host::Json::object()},
      {host::Value::map({{"dimensions", 8}, {"user", "u"}}), host::Json{{"dimensions", 16}},
       std::nullopt, {{"hyperparameters", {{"dimensions", 16}, {"user", "u"}}}}},
      {host::Value::map({{"trace_attributes", host::Value::map({{"team", "x"}, {"run", "1"}})}}),
       std::nullopt, host::Json{{"run", "2"}, {"span", "s"}},
       {{"trace_attributes", {{"team", "x"}, {"run", "2"}, {"span", "s"}}}}},
  };
  for (const Case& c : cases) {
    // split separates trace_attributes from the other defaults first, so each group is merged with
    // its own counterpart from the call.
    detail::BoundInvokeKwargsEMInvoker bound(em, detail::ConfiguredInvokeKwargs::split(c.configured));
    EXPECT_EQ(bound._merged_invoke_kwargs(c.hyperparameters, c.trace_attributes), c.expected);
  }
}

// ---- Reranking search ------------------------------------------------------------------------------

class RerankingSearchFixture : public RerankFixture {
 protected:
  // The defaults give a search without a configured top_k and with the full set of reranker
  // classes; tests override either one.
  RetrievalRerankingSearch make_search(host::Value extra = host::Value::map({}),
                                       vesk_retrieval::RerankerRegistry classes =
                                           vesk_retrieval::reranker_classes()) {
    return RetrievalRerankingSearch(
        std::make_shared<const RetrievalReranker>(settings(std::move(extra)), nullptr, std::move(classes)));
  }

  std::shared_ptr<FakeMemoryClient> client = std::make_shared<FakeMemoryClient>();
  // The capture lasts for the whole test, so a test that runs several searches sees their log
  // lines together.
  test_support::LogCapture logs{"RetrievalRerankingSearch"};
};

TEST_F(RerankingSearchFixture, WidensTheCandidateCountAndCapsTheRerankedRows) {
  struct Case {
    bool rerank;
    std::optional<int> top_k;
    std::optional<int> asked_top_k;
    std::vector<std::string> result;
  };
  // A request for 10 asks the client for 20 and is then cut to the configured 2. Without a
  // requested count the client is asked without one, but the cap of 2 still applies.
  const Case cases[] = {
      {true, 10, 20, {"tea", "both"}},
      {true, std::nullopt, std::nullopt, {"tea", "both"}},
      // Without reranking the rows come back as the client gave them, not even cut.
      {false, 10, 10, {"coffee", "both", "tea"}},
  };
  for (const Case& c : cases) {
    // A fresh client for each case, so that searches[0] is this case's request.
    client = std::make_shared<FakeMemoryClient>();
    client->answers["search"] = rows;
    auto search = make_search(host::Value::map({{"top_k", 2}}));
    SearchArgs args{.query = "green tea", .user_id = "u", .threshold = 0.5, .top_k = c.top_k, .rerank = c.rerank};
    EXPECT_EQ(ids_of(run_task(search.search(client, args))), c.result);
    ASSERT_EQ(client->searches.size(), 1u);
    const SearchArgs& asked = client->searches[0];
    EXPECT_EQ(asked.top_k, c.asked_top_k);
    // The rerank flag is cleared in the forwarded request: reranking is done here, after the
    // client has answered.
    EXPECT_FALSE(asked.rerank);
    EXPECT_FALSE(asked.include_important);
    EXPECT_EQ(asked.user_id, "u");
    EXPECT_EQ(asked.threshold, 0.5);
  }
  EXPECT_EQ(logs.texts(LogLevel::debug).size(), 2u);  // one per reranking attempt
}

TEST_F(RerankingSearchFixture, NoRowsOrOneRowNeedNoEmbedding) {
  auto search = make_search();
  SearchArgs args{.query = "q", .rerank = true};
  // An empty answer ends before the reranker is entered, so not even the debug line is written.
  EXPECT_EQ(run_task(search.search(client, args)), Rows{});
  EXPECT_TRUE(logs.texts().empty());

  client->answers["search"] = {rows[0]};
  EXPECT_EQ(run_task(search.search(client, args)), Rows{rows[0]});
  // One row does enter the reranker, which logs the attempt but just applies the cut, so no
  // embedding is made.
  EXPECT_EQ(logs.texts(), std::vector<std::string>{
                              "[search] Executing retrieval reranker provider=vesk_retrieval_similarity "
                              "with 1 candidate chunks"});
  EXPECT_TRUE(em->calls.empty());
}

TEST_F(RerankingSearchFixture, HandledRerankErrorsFallBackToTheClientRowsCutToTheCap) {
  // The error types that make the search fall back to the client's rows instead of failing.
  const std::exception_ptr errors[] = {
      std::make_exception_ptr(host::AttributeError("a")), std::make_exception_ptr(host::ImportError("i")),
      std::make_exception_ptr(host::KeyError("k")),       std::make_exception_ptr(host::IndexError("x")),
      std::make_exception_ptr(host::RuntimeError("r")),   std::make_exception_ptr(host::NotImplementedError("n")),
      std::make_exception_ptr(host::TypeError("t")),      std::make_exception_ptr(host::ValueError("v")),
  };
  std::vector<std::string> expected_lines;
  for (const std::exception_ptr& error : errors) {
    // The reranker shares this invoker, so the error set here is raised when it embeds the texts.
    em->error = error;
    client->answers["search"] = rows;
    auto search = make_search(host::Value::map({{"top_k", 2}}));
    SearchArgs args{.query = "green tea", .top_k = 10, .rerank = true};
    // The fallback keeps the client's order and still applies the cap of 2: "coffee" and "both"
    // come back, where a successful reranking would give "tea" and "both".
    EXPECT_EQ(ids_of(run_task(search.search(client, args))), (std::vector<std::string>{"coffee", "both"}));
    try {
      // An exception_ptr doesn't reveal its type, so it is thrown again to read the class name
      // that the log line must carry.
      std::rethrow_exception(error);
    } catch (const host::BaseException& e) {
      expected_lines.push_back("memory_retrieval_rerank_failed fallback=backend_chunks error_type=" + e.class_name());
    }
  }
  // One warning per failed attempt, in the order of the attempts.
  EXPECT_EQ(logs.texts(LogLevel::warning), expected_lines);
}

TEST_F(RerankingSearchFixture, MissingRerankerClassFallsBackWithImportError) {
  client->answers["search"] = rows;
  auto search = make_search(host::Value::map({}), vesk_retrieval::RerankerRegistry{});
  SearchArgs args{.query = "green tea", .top_k = 10, .rerank = true};
  // No top_k is configured and the requested 10 exceeds the three rows, so the fallback cuts
  // nothing.
  EXPECT_EQ(ids_of(run_task(search.search(client, args))), (std::vector<std::string>{"coffee", "both", "tea"}));
  EXPECT_EQ(logs.texts(LogLevel::warning),
            std::vector<std::string>{"memory_retrieval_rerank_failed fallback=backend_chunks error_type=ImportError"});
}

TEST_F(RerankingSearchFixture, OtherRerankErrorsAndClientErrorsPropagate) {
  client->answers["search"] = rows;
  // OSError isn't among the handled types, so it must reach the caller and not be turned into a
  // fallback.
  em->error = std::make_exception_ptr(host::OSError("socket closed"));
  auto search = make_search();
  SearchArgs args{.query = "green tea", .rerank = true};
  EXPECT_THROW(run_task(search.search(client, args)), host::OSError);

  // The same ValueError type that is handled during reranking must propagate when the client
  // raises it, since there are no rows to fall back on.
  client->errors["search"] = std::make_exception_ptr(host::ValueError("backend"));
  EXPECT_THROW(run_task(search.search(client, args)), host::ValueError);
  EXPECT_TRUE(logs.texts(LogLevel::warning).empty());
}

// A client whose search only finishes once the important listing has started: a search that
// awaited one call before starting the other would time out.
class ConcurrencyProbeClient : public FakeMemoryClient {
 public:
  host::Task<Rows> search(SearchArgs args) override {
    // The deadline turns a search that awaits its calls one after the other into a failed test
    // instead of one that hangs.
    co_await host::wait_for(listing_started.wait(), test_support::BACKGROUND_WORK_DEADLINE);
    co_return co_await FakeMemoryClient::search(std::move(args));
  }
  host::Task<Rows> list_memories(ListMemoriesArgs args) override {
    // The event is set before anything is awaited, so the waiting search is released as soon as
    // the listing begins.
    listing_started.set();
    co_return co_await FakeMemoryClient::list_memories(std::move(args));
  }
  host::Event listing_started;
};

TEST_F(RerankingSearchFixture, ImportantMemoriesAreListedConcurrentlyAndMergedFirst) {
  auto probe = std::make_shared<ConcurrencyProbeClient>();
  // This row is returned by both the search and the listing, so it tests the removal of
  // duplicates. Its mark is a month newer than that of "pinned".
  const Chunk tea{.id = "tea",
                  .content = "drinks green tea",
                  .metadata = {{"is_important", true}, {"mark_important_at", "2025-02-01T00:00:00Z"}},
                  .score = 0.7};
  const Chunk pinned{.id = "pinned",
                     .content = "allergic to nuts",
                     .metadata = {{"is_important", true}, {"mark_important_at", "2025-01-01T00:00:00Z"}}};
  // "tea" has the lowest score of the three here; it survives the cut to 2 because reranking
  // orders by similarity to the query, not by these scores.
  probe->answers["search"] = {{.id = "coffee", .content = "likes coffee", .score = 0.9},
                              {.id = "both", .content = "tea or coffee", .score = 0.8}, tea};
  probe->answers["list_memories"] = {pinned, tea};
  // The caller's filter sets is_important to false, the opposite of what the listing needs.
  const host::Json caller_filter{{"topic", "food"}, {"is_important", false}};

  auto search = make_search(host::Value::map({{"top_k", 2}}));
  SearchArgs args{.query = "green tea", .user_id = "u", .agent_id = "a", .metadata = caller_filter,
                  .top_k = 10, .include_important = true, .rerank = true};
  Rows result = run_task(search.search(probe, args));

  // Reranking kept "tea" and "both"; the important rows come first, newest mark first, and
  // "tea", found by both calls, comes once. More than top_k rows may come back.
  EXPECT_EQ(ids_of(result), (std::vector<std::string>{"tea", "pinned", "both"}));
  ASSERT_EQ(probe->listings.size(), 1u);
  const ListMemoriesArgs& listing = probe->listings[0];
  // The listing keeps the caller's topic and overrides the flag, so filters still narrow the
  // important rows.
  EXPECT_EQ(listing.metadata, (host::Json{{"topic", "food"}, {"is_important", true}}));
  // One request for the first page, of at most 100 rows, is made; further important rows aren't
  // fetched.
  EXPECT_EQ(listing.page, 1);
  EXPECT_EQ(listing.page_size, 100);
  EXPECT_EQ(listing.user_id, "u");
  EXPECT_EQ(listing.agent_id, "a");
  EXPECT_FALSE(listing.keywords);
  // The flag is forced on a copy: neither the caller's arguments nor the filter sent with the
  // query search may change.
  EXPECT_EQ(args.metadata, caller_filter);
  EXPECT_EQ(probe->searches[0].metadata, caller_filter);
}

TEST_F(RerankingSearchFixture, FailingImportantListingFailsTheSearch) {
  client->answers["search"] = rows;
  client->errors["list_memories"] = std::make_exception_ptr(host::RuntimeError("listing failed"));
  auto search = make_search();
  // Reranking isn't requested, so the failure can come from the listing alone.
  SearchArgs args{.query = "green tea", .include_important = true};
  // RuntimeError leads to a fallback when reranking raises it, but a failed listing has none and
  // fails the whole search.
  EXPECT_THROW(run_task(search.search(client, args)), host::RuntimeError);
  EXPECT_EQ(client->searches.size(), 1u);  // the query search ran to its end
}

TEST(RetrievalRerankingSearchImportantMetadata, CopiesTheFilterAndForcesTheFlag) {
  // An absent filter and an empty one give the same result, a filter holding just the flag.
  EXPECT_EQ(RetrievalRerankingSearch::_important_metadata(std::nullopt), (host::Json{{"is_important", true}}));
  EXPECT_EQ(RetrievalRerankingSearch::_important_metadata(host::Json::object()),
            (host::Json{{"is_important", true}}));
}

}  // namespace
}  // namespace vesk_memory::clients
