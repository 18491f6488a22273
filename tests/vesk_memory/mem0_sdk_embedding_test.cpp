/*
 * Checks the path from a text to one embedding vector: a normaliser reduces the shapes an
 * embedding call may return to a flat list of numbers, a config picks the model name and carries
 * the invoker, and an embedder drives that invoker through blocking embed() or awaitable
 * embed_on_loop(). The normaliser and the model choice are tested from tables, one row per case.
 * The embedder tests use fake invokers that stay shared with the embedder: a test sets the vectors
 * to answer with, embeds, then reads the recorded calls and threads. Setting the fake's error
 * later makes the following calls fail.
 */
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_embedding_normalizer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"

namespace {

using namespace vesk_memory::clients;
using host::Json;
using host::Value;

// Holds named attributes for the normaliser to look up. A name absent from the map gives nullopt,
// while a name mapped to an empty Value is present but null, so rows can cover both cases.
class Wrapper : public host::Object, public EmbeddingAttributes {
 public:
  std::map<std::string, Value> attributes;
  std::string type_name() const override { return "Wrapper"; }
  std::optional<Value> attribute(const std::string& name) const override {
    auto found = attributes.find(name);
    if (found == attributes.end()) return std::nullopt;
    return found->second;
  }
};

// Offers its content through tolist() and also claims to have whatever attribute is asked for,
// with [9] as the answer. A normaliser that looked at attributes before tolist() would therefore
// give {9.0} where the table expects {7.0, 8.0}.
class Array : public host::Object, public ArrayLike, public EmbeddingAttributes {
 public:
  explicit Array(Value items) : _items(std::move(items)) {}
  std::string type_name() const override { return "ndarray"; }
  Value tolist() const override { return _items; }
  std::optional<Value> attribute(const std::string&) const override { return Value::list({9}); }

 private:
  Value _items;
};

Value wrapper(std::map<std::string, Value> attributes) {
  auto w = std::make_shared<Wrapper>();
  w->attributes = std::move(attributes);
  return Value(w);
}

enum class Outcome { vector, value_error, type_error };

// One input shape and what must come of it. `vector` is compared only when the outcome is a vector
// and `message` only when it is an error; an empty message means that just the type of the error
// is checked.
struct ShapeCase {
  const char* name;
  Value value;
  Outcome outcome;
  std::vector<double> vector = {};
  std::string message = "";
};

class Mem0EmbeddingNormaliser : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Mem0EmbeddingNormaliser, TurnsOneShapeIntoOneVector) {
  const ShapeCase& c = GetParam();
  switch (c.outcome) {
    case Outcome::vector:
      EXPECT_EQ(normalize_single_embedding_output(c.value), c.vector);
      break;
    case Outcome::value_error:
      try {
        normalize_single_embedding_output(c.value);
        // FAIL() returns from the test body, so it is reached only when the call did not throw. An
        // exception of another type passes this handler by and fails the test as uncaught.
        FAIL() << "no error";
      } catch (const host::ValueError& e) {
        if (!c.message.empty()) EXPECT_EQ(e.message(), c.message);
      }
      break;
    case Outcome::type_error:
      try {
        normalize_single_embedding_output(c.value);
        FAIL() << "no error";
      } catch (const host::TypeError& e) {
        if (!c.message.empty()) EXPECT_EQ(e.message(), c.message);
      }
      break;
  }
}

const std::string MULTIPLE = "EM invoker returned multiple vectors; Mem0 embedder expects a single vector";

// The rows fix an order of preference: a non-null `embedding` beats `vector` even when it is
// empty, and a null one falls through, so {embedding: null, vector: [4]} gives {4.0}. One outer
// list is peeled off when it holds a single row, so [[1, 2]] gives {1.0, 2.0}, two rows are a
// ValueError, and [[[1]]] is a TypeError. Items are converted one by one: true becomes 1.0 and "3"
// becomes 3.0. A mapping is refused even with an `embedding` key, since only object attributes are
// unwrapped.
INSTANTIATE_TEST_SUITE_P(
    Table, Mem0EmbeddingNormaliser,
    ::testing::Values(
        ShapeCase{"empty_list", Value(Value::List{}), Outcome::vector, {}},
        ShapeCase{"mixed_numbers", Value::list({1, 2.5, true, "3"}), Outcome::vector, {1.0, 2.5, 1.0, 3.0}},
        ShapeCase{"batch_of_one", Value::list({Value::list({1, 2})}), Outcome::vector, {1.0, 2.0}},
        ShapeCase{"batch_of_one_empty", Value::list({Value(Value::List{})}), Outcome::vector, {}},
        ShapeCase{"batch_of_two", Value::list({Value::list({1}), Value::list({2})}), Outcome::value_error, {}, MULTIPLE},
        ShapeCase{"three_levels", Value::list({Value::list({Value::list({1})})}), Outcome::type_error, {},
                  "Unsupported embedding output type: <class 'list'>"},
        ShapeCase{"embedding_attribute", wrapper({{"embedding", Value::list({1})}, {"vector", Value::list({2})}}),
                  Outcome::vector, {1.0}},
        ShapeCase{"empty_embedding_attribute_wins", wrapper({{"embedding", Value(Value::List{})}, {"vector", Value::list({2})}}),
                  Outcome::vector, {}},
        ShapeCase{"null_embedding_then_vector", wrapper({{"embedding", Value()}, {"vector", Value::list({4})}}),
                  Outcome::vector, {4.0}},
        ShapeCase{"embeddings_single", wrapper({{"embeddings", Value::list({Value::list({5})})}}), Outcome::vector, {5.0}},
        ShapeCase{"embeddings_two", wrapper({{"embeddings", Value::list({Value::list({5}), Value::list({6})})}}),
                  Outcome::value_error, {}, MULTIPLE},
        ShapeCase{"wrapper_without_vector", wrapper({{"vectors", Value()}}), Outcome::type_error, {},
                  "Unsupported embedding output type: <class 'Wrapper'>"},
        ShapeCase{"array_like_before_attributes", Value(std::make_shared<Array>(Value::list({7, 8}))), Outcome::vector, {7.0, 8.0}},
        ShapeCase{"two_dimensional_array_rows_refused", Value(std::make_shared<Array>(Value::list({Value::list({1})}))),
                  Outcome::type_error},
        ShapeCase{"wrapper_items_refused", Value::list({wrapper({})}), Outcome::type_error},
        ShapeCase{"non_numeric_text", Value::list({"abc"}), Outcome::value_error, {}, "could not convert string to float: 'abc'"},
        ShapeCase{"mapping_not_unwrapped", Value::map({{"embedding", Value::list({1})}}), Outcome::type_error, {},
                  "Unsupported embedding output type: <class 'dict'>"},
        ShapeCase{"none", Value(), Outcome::type_error, {}, "Unsupported embedding output type: <class 'NoneType'>"},
        ShapeCase{"number", Value(3), Outcome::type_error, {}, "Unsupported embedding output type: <class 'int'>"},
        ShapeCase{"text", Value("v"), Outcome::type_error, {}, "Unsupported embedding output type: <class 'str'>"}),
    [](const auto& info) { return std::string(info.param.name); });

// The conversion helper takes a list of scalars; a bare number is a TypeError and is not promoted
// to a vector of length one.
TEST(Mem0EmbeddingNormaliser, ConvertsOnlyScalarVectorsDirectly) {
  EXPECT_THROW(_to_float_vector(Value(1)), host::TypeError);
}

// `model` is optional so that a row can tell a name that was not given from one given as the empty
// string; both must lead to the same fallback.
struct ModelCase {
  const char* name;
  std::optional<std::string> model;
  bool with_invoker;
  std::string expected;
};

class Mem0EmbedderConfigModel : public ::testing::TestWithParam<ModelCase> {};

// The name is settled when the config is built: a non-empty given model wins, then the model of
// the invoker, then the fixed "vesk_inference". With an invoker present, "" and an absent model
// both end as "fake-embedding".
TEST_P(Mem0EmbedderConfigModel, PicksTheModelName) {
  const ModelCase& c = GetParam();
  VeskInferenceEmbedderConfig::Options options{.model = c.model};
  if (c.with_invoker) options.em_invoker = Value(std::make_shared<test_support::FakeEMInvoker>());
  EXPECT_EQ(VeskInferenceEmbedderConfig(options).model, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Mem0EmbedderConfigModel,
                         ::testing::Values(ModelCase{"explicit_wins", "m", true, "m"},
                                           ModelCase{"empty_takes_invoker", "", true, "fake-embedding"},
                                           ModelCase{"absent_takes_invoker", std::nullopt, true, "fake-embedding"},
                                           ModelCase{"default", std::nullopt, false, "vesk_inference"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A null config pointer and a config without an invoker must give the same ValueError, and give it
// from the constructor. The null pointer is the first item of the loop, so the constructor has to
// test the pointer before reading fields from it.
TEST(Mem0Embedder, NeedsAnInvoker) {
  for (const auto& config : {std::shared_ptr<mem0::BaseEmbedderConfig>(),
                             std::shared_ptr<mem0::BaseEmbedderConfig>(std::make_shared<VeskInferenceEmbedderConfig>(
                                 VeskInferenceEmbedderConfig::Options{}))}) {
    try {
      Mem0VeskInferenceEmbedder embedder(config);
      FAIL() << "no error";
    } catch (const host::ValueError& e) {
      EXPECT_EQ(e.message(), "`em_invoker` parameter is required");
    }
  }
}

// The `invoke_kwargs` of the config reach the invoker as hyperparameters. The embedder takes its
// copy while it is being constructed, so the order here matters: the config is changed to 99 after
// that, and both recorded calls still carry 2.
TEST(Mem0Embedder, InvokesWithTheCopiedPerCallMappingOnTheBackgroundLoop) {
  auto invoker = std::make_shared<test_support::FakeEMInvoker>();
  // 0.5 and 0.25 have exact float forms, so narrowing the invoker's doubles to the embedder's
  // floats loses nothing and the results can be compared with plain equality.
  invoker->vectors = {{"tea", {0.5, 0.25}}};
  Value kwargs = Value::map({{"em_invoker", Value(invoker)}, {"invoke_kwargs", Value::map({{"dimensions", 2}})}});
  auto config = VeskInferenceEmbedderConfig::from_kwargs(kwargs.as_map());
  Mem0VeskInferenceEmbedder embedder(config);
  config->invoke_kwargs["dimensions"] = 99;  // later changes do not reach the calls

  EXPECT_EQ(embedder.embed("tea", "add"), (std::vector<float>{0.5F, 0.25F}));
  EXPECT_EQ(embedder.embed("tea"), (std::vector<float>{0.5F, 0.25F}));
  ASSERT_EQ(invoker->calls.size(), 2u);
  EXPECT_EQ(invoker->calls[0].texts, std::vector<std::string>{"tea"});
  EXPECT_EQ(invoker->calls[0].hyperparameters, (Json{{"dimensions", 2}}));
  EXPECT_EQ(invoker->calls[1].hyperparameters, (Json{{"dimensions", 2}}));
}

// With an empty mapping the invoker sees an empty hyperparameter object. The second half checks
// that an error from the invoker keeps its type on the way out of embed().
TEST(Mem0Embedder, EmptyPerCallMappingIsNotSentAndErrorsPassThrough) {
  auto invoker = std::make_shared<test_support::FakeEMInvoker>();
  Mem0VeskInferenceEmbedder embedder(std::make_shared<VeskInferenceEmbedderConfig>(
      VeskInferenceEmbedderConfig::Options{.em_invoker = Value(invoker), .invoke_kwargs = Json::object()}));
  embedder.embed("x");
  EXPECT_EQ(invoker->calls.at(0).hyperparameters, Json::object());
  // The embedder holds the same invoker object through the shared pointer, so an error set now
  // takes effect at the next embed() without building a new embedder.
  invoker->error = std::make_exception_ptr(host::ValueError("quota"));
  EXPECT_THROW(embedder.embed("x"), host::ValueError);
}

// An invoker that computes in this process (or, not `local`, elsewhere), recording the thread of
// each call.
class LocalFakeEMInvoker : public test_support::FakeEMInvoker {
 public:
  // The flag changes only the answer of computes_locally(). Both kinds record and reply in the
  // same way, so a difference in the recorded threads comes from the embedder's choice of loop.
  explicit LocalFakeEMInvoker(bool local = true) : _local(local) {}
  bool computes_locally() const noexcept override { return _local; }
  std::vector<std::thread::id> threads;

 private:
  const bool _local;

 protected:
  // The thread is noted inside the coroutine body, so the id is that of the loop which runs the
  // call, not of the code that merely created the task. The arguments are taken by value and moved
  // on to the base, which records the call and answers from `vectors`.
  host::Task<std::vector<std::vector<double>>> _invoke(std::vector<std::string> texts, Json hyperparameters,
                                                       Json trace_attributes) override {
    threads.push_back(std::this_thread::get_id());
    co_return co_await FakeEMInvoker::_invoke(std::move(texts), std::move(hyperparameters),
                                              std::move(trace_attributes));
  }
};

// A local invoker is awaited on the caller's loop with the call and the reading embed() makes;
// any other invoker runs on the background loop, awaited from the caller's loop.
TEST(Mem0Embedder, ALocalInvokerRunsOnTheCallersLoopAndAnyOtherOnTheBackgroundLoop) {
  auto local = std::make_shared<LocalFakeEMInvoker>();
  local->vectors = {{"tea", {0.5, 0.25}}};
  Mem0VeskInferenceEmbedder embedder(std::make_shared<VeskInferenceEmbedderConfig>(VeskInferenceEmbedderConfig::Options{
      .em_invoker = Value(local), .invoke_kwargs = Json{{"dimensions", 2}}}));
  // The result is an optional task: an empty optional tells the caller to use embed() instead, so
  // it has to be checked before it is dereferenced.
  auto on_loop = embedder.embed_on_loop("tea", "search");
  ASSERT_TRUE(on_loop.has_value());
  EXPECT_EQ(test_support::run_task(std::move(*on_loop)), embedder.embed("tea", "search"));
  ASSERT_EQ(local->calls.size(), 2u);
  // Both roads must send the same options, or a text could be embedded differently depending on
  // which of them the engine took.
  EXPECT_EQ(local->calls[0].hyperparameters, local->calls[1].hyperparameters);
  EXPECT_EQ(local->threads.at(0), std::this_thread::get_id());
  EXPECT_NE(local->threads.at(1), std::this_thread::get_id());  // embed(): the background loop

  local->error = std::make_exception_ptr(host::ValueError("quota"));
  // Creating the task and running it both sit inside the macro, so the check holds whichever of
  // the two steps raises the error. No action name is given here, which the on-loop road must
  // accept as well.
  EXPECT_THROW(test_support::run_task(std::move(*embedder.embed_on_loop("tea", std::nullopt))), host::ValueError);

  // An invoker from the library itself takes the place of the fake. It has no preset vectors, so
  // the test compares the two roads with each other rather than with written numbers.
  auto hashing = std::make_shared<vesk_inference::HashingEMInvoker>(vesk_inference::HashingEMInvoker::Options{.dimensions = 8});
  Mem0VeskInferenceEmbedder hashing_embedder(std::make_shared<VeskInferenceEmbedderConfig>(
      VeskInferenceEmbedderConfig::Options{.em_invoker = Value(hashing)}));
  EXPECT_EQ(test_support::run_task(std::move(*hashing_embedder.embed_on_loop("green tea", "add"))),
            hashing_embedder.embed("green tea", "add"));

  // The same fake, now reporting that it does not compute locally. embed_on_loop() must still
  // return a task, but the call inside it has to move off the caller's thread.
  auto remote = std::make_shared<LocalFakeEMInvoker>(/*local=*/false);
  remote->vectors = {{"tea", {0.5, 0.25}}};
  Mem0VeskInferenceEmbedder remote_embedder(std::make_shared<VeskInferenceEmbedderConfig>(
      VeskInferenceEmbedderConfig::Options{.em_invoker = Value(remote), .invoke_kwargs = Json{{"dimensions", 2}}}));
  auto awaited = remote_embedder.embed_on_loop("tea", "search");
  ASSERT_TRUE(awaited.has_value());
  EXPECT_EQ(test_support::run_task(std::move(*awaited)), remote_embedder.embed("tea", "search"));
  ASSERT_EQ(remote->calls.size(), 2u);
  EXPECT_EQ(remote->calls[0].hyperparameters, remote->calls[1].hyperparameters);
  // Equal ids show that embed() and the awaited road share one background thread instead of each
  // starting its own.
  EXPECT_EQ(remote->threads.at(0), remote->threads.at(1));  // both on the background loop
  EXPECT_NE(remote->threads.at(0), std::this_thread::get_id());
  remote->error = std::make_exception_ptr(host::ValueError("quota"));
  EXPECT_THROW(test_support::run_task(std::move(*remote_embedder.embed_on_loop("tea", std::nullopt))), host::ValueError);

  // An object that is no invoker is left to embed(), which names the fault.
  struct NotAnInvoker : host::Object {
    std::string type_name() const override { return "NotAnInvoker"; }
  };
  Mem0VeskInferenceEmbedder not_an_invoker(std::make_shared<VeskInferenceEmbedderConfig>(
      VeskInferenceEmbedderConfig::Options{.em_invoker = Value(std::make_shared<NotAnInvoker>())}));
  // The optional comes back empty and nothing is thrown, so a caller that falls back to embed()
  // gets the error with its message from there.
  EXPECT_FALSE(not_an_invoker.embed_on_loop("tea", std::nullopt).has_value());
}

// The constructor accepts an object that is present but cannot be invoked, unlike a missing
// invoker, which it refuses. Construction stands outside the try block, so a throw from there
// would fail the test; the error is expected from embed().
TEST(Mem0Embedder, AnObjectThatIsNoInvokerFailsEachEmbed) {
  struct NotAnInvoker : host::Object {
    std::string type_name() const override { return "NotAnInvoker"; }
  };
  Mem0VeskInferenceEmbedder embedder(std::make_shared<VeskInferenceEmbedderConfig>(
      VeskInferenceEmbedderConfig::Options{.em_invoker = Value(std::make_shared<NotAnInvoker>())}));
  try {
    embedder.embed("x");
    FAIL() << "no error";
  } catch (const host::ValueError& e) {
    EXPECT_EQ(e.message(), "em_invoker must expose a callable 'invoke' method");
  }
}

// Pins both the number of names and the place of the library's own name at the end, so adding a
// provider means changing the count here and keeping "vesk_inference" last.
TEST(Mem0EmbedderProviders, AcceptsTwelveNames) {
  const auto& providers = vesk_inference_aware_embedder_providers();
  EXPECT_EQ(providers.size(), 12u);
  EXPECT_EQ(providers.back(), "vesk_inference");
}

}  // namespace
