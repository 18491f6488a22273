// An answer is read no further than what was asked can take: an embeddings answer to its
// inputs times their width (answer_bounds.hpp), a chat answer to MAX_CHAT_ANSWER_BYTES. A longer
// one, endless ones included, fails its own call by name while another invoker's calls on the
// same loop answer meanwhile; an honest answer at the edge of its bound passes; a long answer
// is read off the loop that awaits it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/task.hpp"
#include "http/errors.hpp"
#include "http/response.hpp"
#include "support/busy_workers.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "vesk_inference/answer_bounds.hpp"
#include "vesk_inference/detail/openai_rest_client.hpp"
#include "vesk_inference/embedding_answer_error.hpp"
#include "vesk_inference/openai_em_invoker.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"

namespace openai_answer_bounds_test {
namespace {

using host::Json;
using test_support::HttpReply;
using test_support::OpenAIServer;
using test_support::run_task;
using vesk_inference::EmbeddingAnswerError;
using vesk_inference::OpenAIEMInvoker;
using vesk_inference::OpenAILMInvoker;

// ---- The bound itself ----------------------------------------------------------------------

TEST(EmbeddingAnswerBound, CountsEveryInputAtItsWidthAndSaturates) {
  using vesk_inference::embedding_answer_bound;
  const std::uint64_t base = vesk_inference::EMBEDDING_ANSWER_BASE_BYTES;
  const std::uint64_t per_input = vesk_inference::EMBEDDING_ANSWER_BYTES_PER_INPUT;
  const std::uint64_t per_number = vesk_inference::EMBEDDING_ANSWER_BYTES_PER_NUMBER;
  EXPECT_EQ(embedding_answer_bound(1, 1536), base + per_input + 1536 * per_number);
  EXPECT_EQ(embedding_answer_bound(2048, 3072), base + 2048 * (per_input + 3072 * per_number));
  EXPECT_EQ(embedding_answer_bound(1, 0), base + per_input);
  EXPECT_EQ(embedding_answer_bound(SIZE_MAX, SIZE_MAX), UINT64_MAX);
  EXPECT_EQ(embedding_answer_bound(3, SIZE_MAX / 2), UINT64_MAX);

  struct WidthCase {
    Json parameters;
    std::optional<std::size_t> width;
  };
  const WidthCase widths[] = {
      {Json{{"dimensions", 8}}, 8},
      {Json{{"dimensions", 3072}, {"encoding_format", "float"}}, 3072},
      {Json::object(), std::nullopt},
      {Json{{"dimensions", 0}}, std::nullopt},
      {Json{{"dimensions", -8}}, std::nullopt},
      {Json{{"dimensions", "8"}}, std::nullopt},
      {Json{{"dimensions", 8.5}}, std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& c : widths) {
    SCOPED_TRACE(c.parameters.dump());
    EXPECT_EQ(vesk_inference::declared_embedding_width(c.parameters), c.width);
  }
}

// ---- Answers as the endpoints write them ---------------------------------------------------

// The number of input `i`, position `j`, in its longest text: 17 digits and an exponent, as a
// double prints at most.
std::string number_text(std::size_t i, std::size_t j) {
  char text[40];
  std::snprintf(text, sizeof text, "%.16e", -(1.0 + static_cast<double>((i * 7919 + j) % 100003) / 100003.0) * 1e-5);
  return text;
}

// An embeddings answer written as the OpenAI API writes it (API reference, "Create embeddings":
// a list object whose "data" holds one embedding object per input), indented two spaces a level
// with one number a line, the numbers at their longest.
std::string indented_answer(std::size_t count, std::size_t width) {
  std::string body = "{\n  \"object\": \"list\",\n  \"data\": [\n";
  for (std::size_t i = 0; i < count; ++i) {
    body += "    {\n      \"object\": \"embedding\",\n      \"index\": " + std::to_string(i) +
            ",\n      \"embedding\": [\n";
    for (std::size_t j = 0; j < width; ++j) {
      body += "        " + number_text(i, j) + (j + 1 < width ? ",\n" : "\n");
    }
    body += std::string("      ]\n    }") + (i + 1 < count ? ",\n" : "\n");
  }
  body += "  ],\n  \"model\": \"text-embedding-3-large\",\n  \"usage\": {\n    \"prompt_tokens\": " +
          std::to_string(count) + ",\n    \"total_tokens\": " + std::to_string(count) + "\n  }\n}\n";
  return body;
}

std::vector<double> expected_vector(std::size_t i, std::size_t width) {
  std::vector<double> vector;
  for (std::size_t j = 0; j < width; ++j) vector.push_back(std::strtod(number_text(i, j).c_str(), nullptr));
  return vector;
}

OpenAIEMInvoker embedder(const OpenAIServer& server, std::optional<std::size_t> dimensions) {
  std::optional<Json> defaults;
  if (dimensions) defaults = Json{{"dimensions", *dimensions}};
  return OpenAIEMInvoker({.model_name = "text-embedding-3-large",
                          .base_url = server.base_url(),
                          .default_hyperparameters = std::move(defaults)});
}

std::vector<std::string> texts(std::size_t count) {
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < count; ++i) inputs.push_back("text " + std::to_string(i));
  return inputs;
}

// Whoever asked honestly gets the answer: a big batch at a wide width written at its most
// verbose, the widest undeclared vector, and an answer padded to its bound's last byte.
TEST(EmbeddingAnswerBound, AnHonestAnswerAtTheEdgeOfItsBoundPasses) {
  struct Case {
    const char* name;
    std::size_t count;
    std::optional<std::size_t> dimensions;
    std::size_t width;  // what the server answers
    bool pad_to_the_bound;
  };
  const Case cases[] = {
      {"256 inputs of 3,072 numbers, one number a line", 256, 3072, 3072, false},
      {"one input of the widest undeclared width", 1, std::nullopt, vesk_inference::UNDECLARED_EMBEDDING_WIDTH, false},
      {"an answer padded to the bound's last byte", 2, 8, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAIServer server;
    std::string body = indented_answer(c.count, c.width);
    const std::uint64_t bound =
        vesk_inference::embedding_answer_bound(c.count, c.dimensions.value_or(vesk_inference::UNDECLARED_EMBEDDING_WIDTH));
    ASSERT_LE(body.size(), bound);
    if (c.pad_to_the_bound) body.append(bound - body.size(), ' ');  // whitespace after the value
    server.push_embedding_reply(HttpReply::text(std::move(body), 200, "application/json"));
    auto invoker = embedder(server, c.dimensions);
    const auto vectors = run_task(invoker.invoke(texts(c.count)));
    ASSERT_EQ(vectors.size(), c.count);
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(vectors[i], expected_vector(i, c.width)) << i;
  }
}

// ---- Answers past their bound, beside a healthy neighbour ----------------------------------

// An endless body: `head`, then `filler` for ever, held after the head until `go` is set.
std::function<std::optional<std::string>()> endless(std::string head, std::string filler,
                                                   std::shared_ptr<std::atomic<bool>> go) {
  auto sent_head = std::make_shared<bool>(false);
  return [head = std::move(head), filler = std::move(filler), go, sent_head]() -> std::optional<std::string> {
    if (!*sent_head) {
      *sent_head = true;
      return head;
    }
    if (!go->load()) return std::string();  // none yet
    return filler;
  };
}

// A finite body of `items` tiny vectors, made a thousand at a time, held after its start
// until `go` is set.
std::function<std::optional<std::string>()> tiny_vectors(std::size_t items, std::shared_ptr<std::atomic<bool>> go) {
  auto made = std::make_shared<std::size_t>(0);
  return [items, go, made]() -> std::optional<std::string> {
    if (*made > items) return std::nullopt;
    if (*made == 0) {
      ++*made;
      return std::string(R"({"object":"list","data":[)");
    }
    if (!go->load()) return std::string();
    std::string piece;
    for (std::size_t k = 0; k < 1000 && *made <= items; ++k, ++*made)
      piece += std::string(R"({"object":"embedding","index":0,"embedding":[1]})") + (*made < items ? "," : "]}");
    return piece;
  };
}

// The call to the healthy neighbour answers (its vector checked); then `go` lets the oversized
// answer go on.
host::Task<void> neighbour_answers(OpenAIEMInvoker& neighbour, std::shared_ptr<std::atomic<bool>> go,
                                   std::vector<double>& answer) {
  answer = co_await neighbour.invoke("tea with milk");
  go->store(true);
}

// What the oversized call raised: its class and message, its library cause and its cause's class.
struct Refusal {
  std::string class_name;
  std::string message;
  std::string library_cause;
  std::string cause_class;
};

template <class T>
host::Task<Refusal> refusal_of(host::Task<T> call) {
  Refusal refusal;
  try {
    (void)co_await std::move(call);
    refusal.class_name = "no error";
  } catch (const host::Exception& e) {
    refusal.class_name = e.class_name();
    refusal.message = e.message();
    refusal.library_cause = host::library_cause(e);
    if (e.cause()) {
      try {
        std::rethrow_exception(e.cause());
      } catch (const host::BaseException& cause) {
        refusal.cause_class = cause.class_name();
      }
    }
  }
  co_return refusal;
}

TEST(EmbeddingAnswerBound, AnAnswerPastItsBoundFailsByNameWhileANeighbourAnswers) {
  struct Case {
    const char* name;
    std::function<HttpReply(std::shared_ptr<std::atomic<bool>>)> reply;
  };
  const std::string number_line = "        -1.2345678901234567e-05,\n";
  std::string filler;
  while (filler.size() < 64 * 1024) filler += number_line;
  const Case cases[] = {
      {"250 MB declared",
       [](std::shared_ptr<std::atomic<bool>>) {
         return HttpReply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 262144000\r\n\r\n");
       }},
      {"an endless list of numbers",
       [&filler](std::shared_ptr<std::atomic<bool>> go) {
         return HttpReply::chunked(endless(R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[)",
                                           filler, go));
       }},
      {"a million tiny vectors for one input",
       [](std::shared_ptr<std::atomic<bool>> go) { return HttpReply::chunked(tiny_vectors(1'000'000, go)); }},
  };
  const std::uint64_t bound = vesk_inference::embedding_answer_bound(1, vesk_inference::UNDECLARED_EMBEDDING_WIDTH);
  const std::string bound_text = "more than " + std::to_string(bound) +
                                 " bytes, the bound for 1 input of 16384 numbers (no \"dimensions\" asked: the "
                                 "widest models')";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAIServer oversized;
    OpenAIServer healthy({.dimensions = 8});
    auto go = std::make_shared<std::atomic<bool>>(false);
    oversized.push_embedding_reply(c.reply(go));
    auto invoker = embedder(oversized, std::nullopt);
    auto neighbour = embedder(healthy, 8);
    std::vector<double> neighbour_answer;
    // Both on one loop: the oversized answer cannot end before the neighbour has answered.
    const auto [refusal, ignored] = run_task(host::gather(refusal_of(invoker.invoke("tea")),
                                                          neighbour_answers(neighbour, go, neighbour_answer)));
    EXPECT_EQ(neighbour_answer, OpenAIServer::embedding_for("tea with milk", 8));
    EXPECT_EQ(refusal.class_name, "EmbeddingAnswerError");
    EXPECT_EQ(refusal.message, "Malformed /embeddings response: " + bound_text + "; it was not read");
    EXPECT_EQ(refusal.library_cause, "the embedder answered " + bound_text);
    EXPECT_EQ(refusal.cause_class, "ResponseTooLargeError");
  }
}

// A declared width sets the bound: an answer many times wider than asked is refused.
TEST(EmbeddingAnswerBound, TheDeclaredWidthBoundsTheAnswer) {
  OpenAIServer server;
  server.push_embedding_reply(HttpReply::text(indented_answer(2, 8 * 1024), 200, "application/json"));
  auto invoker = embedder(server, 8);
  const Refusal refusal = run_task(refusal_of(invoker.invoke(texts(2))));
  EXPECT_EQ(refusal.class_name, "EmbeddingAnswerError");
  EXPECT_EQ(refusal.library_cause, "the embedder answered more than " +
                                       std::to_string(vesk_inference::embedding_answer_bound(2, 8)) +
                                       " bytes, the bound for 2 inputs of 8 numbers");
}

// A chat answer past MAX_CHAT_ANSWER_BYTES, declared or endless, fails by name; a chat with a
// healthy endpoint on the same loop answers meanwhile.
TEST(ChatAnswerBound, AnAnswerPastTheCapFailsByNameWhileANeighbourAnswers) {
  struct Case {
    const char* name;
    std::function<HttpReply(std::shared_ptr<std::atomic<bool>>)> reply;
  };
  const Case cases[] = {
      {"1 GB declared",
       [](std::shared_ptr<std::atomic<bool>>) {
         return HttpReply::raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n");
       }},
      {"an endless content text",
       [](std::shared_ptr<std::atomic<bool>> go) {
         return HttpReply::chunked(
             endless(R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")",
                     std::string(256 * 1024, 'a'), go));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAIServer oversized;
    OpenAIServer healthy;
    healthy.push_reply("fine");
    auto go = std::make_shared<std::atomic<bool>>(false);
    oversized.push_reply(c.reply(go));
    OpenAILMInvoker invoker({.model_name = "m", .base_url = oversized.base_url()});
    OpenAILMInvoker neighbour({.model_name = "m", .base_url = healthy.base_url()});
    std::string neighbour_text;
    auto neighbour_call = [&]() -> host::Task<void> {
      neighbour_text = (co_await neighbour.invoke("hello")).text;
      go->store(true);
    };
    const auto [refusal, ignored] = run_task(host::gather(refusal_of(invoker.invoke("hello")), neighbour_call()));
    EXPECT_EQ(neighbour_text, "fine");
    EXPECT_EQ(refusal.class_name, "ValueError");
    EXPECT_EQ(refusal.message, "Malformed /chat/completions response: more than " +
                                   std::to_string(vesk_inference::MAX_CHAT_ANSWER_BYTES) +
                                   " bytes, the bound for a chat answer (MAX_CHAT_ANSWER_BYTES); it was not read");
    EXPECT_EQ(refusal.library_cause, refusal.message);
    EXPECT_EQ(refusal.cause_class, "ResponseTooLargeError");
  }
}

// ---- Where an answer is read ---------------------------------------------------------------

// A long answer is read on the computation pool, even while every blocking worker is busy (each
// may wait on the very loop that awaits the reading), and the loop turns meanwhile: the reading
// waits for a task of that loop to run. A short one is read on the loop itself.
TEST(ReadAnswer, ALongAnswerIsReadOffTheLoopWhichTurnsMeanwhile) {
  test_support::BusyWorkers busy;
  struct Seen {
    bool off_the_loop = false;
    bool loop_turned = false;
  };
  auto read_beside_a_loop_task = [](std::size_t body_bytes) -> host::Task<Seen> {
    const auto loop_thread = std::this_thread::get_id();
    auto turned = std::make_shared<std::atomic<bool>>(false);
    http::Response response;
    response.text.assign(body_bytes, ' ');
    const bool long_answer = body_bytes > vesk_inference::detail::ON_LOOP_ANSWER_BYTES;
    auto read = [loop_thread, turned, long_answer](const http::Response&) {
      Seen seen{.off_the_loop = std::this_thread::get_id() != loop_thread};
      // Only a reading off the loop can wait for the loop; the patience bounds a failing test.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (long_answer && !turned->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      seen.loop_turned = turned->load();
      return seen;
    };
    host::TaskHandle<void> ticker = host::create_task([](std::shared_ptr<std::atomic<bool>> flag) -> host::Task<void> {
      flag->store(true);
      co_return;
    }(turned));
    const Seen seen = co_await vesk_inference::detail::read_answer(std::move(response), std::move(read));
    co_await ticker.wait();
    co_return seen;
  };
  const Seen long_one = run_task(read_beside_a_loop_task(vesk_inference::detail::ON_LOOP_ANSWER_BYTES + 1));
  EXPECT_TRUE(long_one.off_the_loop);
  EXPECT_TRUE(long_one.loop_turned);
  const Seen short_one = run_task(read_beside_a_loop_task(vesk_inference::detail::ON_LOOP_ANSWER_BYTES));
  EXPECT_FALSE(short_one.off_the_loop);
}

}  // namespace
}  // namespace openai_answer_bounds_test
