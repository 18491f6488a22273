// What a model answer past its bound costs the host, and what an honest answer at the edge of
// its bound costs, through OpenAIEMInvoker against the loopback stand-in:
//   BM_EndlessEmbeddingAnswerRefused: an endpoint answering one input with numbers for ever (as
//     a broken server streaming 250 MB and more would); the call fails by name after reading
//     its bound. "peak_rss_growth_mb": the process's peak resident size over the run, less the
//     one before it; "bound_kb": what the call reads at most.
//   BM_HonestBatchAtTheEdge: 256 inputs of 3,072 numbers written one number a line (26 MB), read
//     whole; "answer_mb" its size, "peak_rss_growth_mb" as above.
//   BM_NeighbourBesideEndlessAnswers/0 and /1: a healthy embedder's call on the loop alone (0)
//     and beside four endless answers on that same loop (1): the neighbour's time per call.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/task.hpp"
#include "support/openai_server.hpp"
#include "vesk_inference/answer_bounds.hpp"
#include "vesk_inference/embedding_answer_error.hpp"
#include "vesk_inference/openai_em_invoker.hpp"

namespace {

using test_support::HttpReply;
using test_support::OpenAIServer;
using vesk_inference::OpenAIEMInvoker;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// An answer that never ends: the head of one vector, then numbers for ever.
HttpReply endless_answer() {
  std::string filler;
  while (filler.size() < 64 * 1024) filler += "        -1.2345678901234567e-05,\n";
  auto sent_head = std::make_shared<bool>(false);
  return HttpReply::chunked([filler, sent_head]() -> std::optional<std::string> {
    if (*sent_head) return filler;
    *sent_head = true;
    return std::string(R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[)");
  });
}

std::string indented_answer(std::size_t count, std::size_t width) {
  std::string body = "{\n  \"object\": \"list\",\n  \"data\": [\n";
  for (std::size_t i = 0; i < count; ++i) {
    body += "    {\n      \"object\": \"embedding\",\n      \"index\": " + std::to_string(i) + ",\n      \"embedding\": [\n";
    for (std::size_t j = 0; j < width; ++j) body += std::string("        -1.2345678901234567e-05") + (j + 1 < width ? ",\n" : "\n");
    body += std::string("      ]\n    }") + (i + 1 < count ? ",\n" : "\n");
  }
  return body + "  ],\n  \"model\": \"m\"\n}\n";
}

host::Task<bool> refused(OpenAIEMInvoker& invoker) {
  try {
    (void)co_await invoker.invoke("tea");
  } catch (const vesk_inference::EmbeddingAnswerError&) {
    co_return true;
  }
  co_return false;
}

void BM_EndlessEmbeddingAnswerRefused(benchmark::State& state) {
  OpenAIServer server;
  OpenAIEMInvoker invoker({.model_name = "m", .base_url = server.base_url()});
  host::EventLoop loop;
  const double before = peak_rss_mb();
  for (auto _ : state) {
    server.push_embedding_reply(endless_answer());
    if (!loop.run_until_complete(refused(invoker))) throw std::runtime_error("the endless answer was not refused");
  }
  state.counters["peak_rss_growth_mb"] = peak_rss_mb() - before;
  state.counters["bound_kb"] =
      static_cast<double>(vesk_inference::embedding_answer_bound(1, vesk_inference::UNDECLARED_EMBEDDING_WIDTH)) / 1024.0;
  loop.close();
}
BENCHMARK(BM_EndlessEmbeddingAnswerRefused)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HonestBatchAtTheEdge(benchmark::State& state) {
  constexpr std::size_t COUNT = 256;
  constexpr std::size_t WIDTH = 3072;
  OpenAIServer server;
  OpenAIEMInvoker invoker({.model_name = "m", .base_url = server.base_url(),
                           .default_hyperparameters = host::Json{{"dimensions", WIDTH}}});
  const std::string body = indented_answer(COUNT, WIDTH);
  std::vector<std::string> inputs(COUNT, "tea");
  host::EventLoop loop;
  const double before = peak_rss_mb();
  for (auto _ : state) {
    server.push_embedding_reply(HttpReply::text(body, 200, "application/json"));
    const auto vectors = loop.run_until_complete(invoker.invoke(inputs));
    if (vectors.size() != COUNT) throw std::runtime_error("short batch");
  }
  state.counters["answer_mb"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_growth_mb"] = peak_rss_mb() - before;
  loop.close();
}
BENCHMARK(BM_HonestBatchAtTheEdge)->Unit(benchmark::kMillisecond)->UseRealTime();

// Endless answers refused one after another until `stop` is set.
host::Task<void> keep_refusing(OpenAIServer& server, OpenAIEMInvoker& invoker, std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    server.push_embedding_reply(endless_answer());
    (void)co_await refused(invoker);
  }
}

host::Task<void> neighbour_rounds(benchmark::State& state, OpenAIEMInvoker& neighbour,
                                  std::shared_ptr<std::atomic<bool>> stop) {
  for (auto _ : state) (void)co_await neighbour.invoke("tea with milk");
  stop->store(true);
}

void BM_NeighbourBesideEndlessAnswers(benchmark::State& state) {
  const bool beside = state.range(0) != 0;
  OpenAIServer oversized;
  OpenAIServer healthy;
  OpenAIEMInvoker invoker({.model_name = "m", .base_url = oversized.base_url()});
  OpenAIEMInvoker neighbour({.model_name = "m", .base_url = healthy.base_url()});
  host::EventLoop loop;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<host::Task<void>> tasks;
  tasks.push_back(neighbour_rounds(state, neighbour, stop));
  if (beside)
    for (int i = 0; i < 4; ++i) tasks.push_back(keep_refusing(oversized, invoker, stop));
  loop.run_until_complete(host::gather(std::move(tasks)));
  loop.close();
}
BENCHMARK(BM_NeighbourBesideEndlessAnswers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
