// The in-process memory engine: search over 100k stored 384-dimension vectors in the "memory"
// store against a plain dot-product scan of the same matrix (the physical limit), the store's
// resident bytes per vector against the 1,536 bytes of the raw floats, and one add with
// inference end to end over the OpenAI-compatible stand-in, split into model wait and the
// engine's own work; and one add whose model plans 100,000 new memories for three facts: the
// rows it stores and how far resident memory rises (the plan is held to its cap).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "host/event_loop.hpp"
#include "mem0/embeddings/openai.hpp"
#include "mem0/llms/openai.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/utils/factory.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "support/openai_server.hpp"
#include "support/peak_memory.hpp"

namespace {

// Must stay a multiple of the BATCH in corpus(), whose inner loop always fills a whole batch
// without checking against ROWS: 100,000 / 1,000 gives exactly 100 batches.
constexpr std::size_t ROWS = 100'000;
// Must stay a multiple of 8: plain_scan reads eight floats a step and has no loop for a remainder.
// 384 / 8 is 48 steps a row.
constexpr std::size_t DIMS = 384;
// Used both as the store's top_k and as the size of plain_scan's score array, so the two sides
// keep equally many results.
constexpr std::int64_t TOP_K = 10;

// Draws each component from a normal distribution, which favours no direction, then divides by the
// length. With unit vectors a dot product is the cosine, so scores lie between -1 and 1 up to
// rounding. The squares are summed in double to keep rounding small over 384 terms.
std::vector<float> random_unit_vector(std::mt19937& random) {
  std::normal_distribution<float> normal;
  std::vector<float> vector(DIMS);
  double sum = 0;
  for (float& x : vector) {
    x = normal(random);
    sum += static_cast<double>(x) * x;
  }
  for (float& x : vector) x = static_cast<float>(x / std::sqrt(sum));
  return vector;
}

struct Corpus {
  std::vector<float> matrix;  // the same unit vectors the store holds, row after row
  std::shared_ptr<mem0::MemoryVectorStore> store;
  std::vector<std::vector<float>> queries;
};

// Built on the first call and shared by both search benchmarks, which ask for it before their
// timed loops, so the build is not measured. The object is never freed, so no destructor runs for
// it at exit. Callers get it const because its contents must stay the same for both.
const Corpus& corpus() {
  static const Corpus* built = [] {
    auto* c = new Corpus;
    // The fixed seed gives the same rows and queries in every run with the same standard library.
    // Rows are drawn first and queries last, so changing ROWS or DIMS changes the queries too.
    std::mt19937 random(42);
    c->store = std::make_shared<mem0::MemoryVectorStore>(
        mem0::MemoryVectorStore::Options{.embedding_model_dims = static_cast<std::int64_t>(DIMS)});
    // Room for all 38,400,000 floats at once, so appending rows never regrows and copies the
    // matrix.
    c->matrix.reserve(ROWS * DIMS);
    constexpr std::size_t BATCH = 1000;
    for (std::size_t start = 0; start < ROWS; start += BATCH) {
      std::vector<std::vector<float>> vectors;
      std::vector<host::Json> payloads;
      std::vector<std::string> ids;
      for (std::size_t i = start; i < start + BATCH; ++i) {
        vectors.push_back(random_unit_vector(random));
        // Row i lands at offset i * DIMS, which is how plain_scan finds it.
        c->matrix.insert(c->matrix.end(), vectors.back().begin(), vectors.back().end());
        // Every row has the same owner, so the search's user_id filter excludes none and the store
        // answers over the same 100,000 rows as the plain scan.
        payloads.push_back({{"data", "memory number " + std::to_string(i)}, {"user_id", "u1"}});
        ids.push_back("m" + std::to_string(i));
      }
      c->store->insert(vectors, payloads, ids);
    }
    for (int i = 0; i < 16; ++i) c->queries.push_back(random_unit_vector(random));
    return c;
  }();
  return *built;
}

// The plain scan: one dot product per row, the best TOP_K scores kept in a small sorted array.
float plain_scan(const std::vector<float>& matrix, const std::vector<float>& query) {
  // Kept in descending order, so the last entry is the score a new row has to beat.
  float best[TOP_K];
  // Below any dot product of two unit vectors, so the first ten rows always displace these
  // fillers.
  std::fill(std::begin(best), std::end(best), -2.0f);
  for (std::size_t row = 0; row < ROWS; ++row) {
    const float* a = matrix.data() + row * DIMS;
    // Eight independent sums let the compiler use vector instructions. Floating-point addition is
    // not associative, so a single running sum could not be split up this way under strict
    // floating-point rules.
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < DIMS; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) s[j] += a[i + j] * query[i + j];
    }
    const float score = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    if (score > best[TOP_K - 1]) {
      std::size_t at = TOP_K - 1;
      // Moves smaller scores down one place until the new one fits; the old last score drops out.
      // If the array ends in 0.9, 0.7, 0.5 and the score is 0.8, then 0.7 overwrites 0.5, the loop
      // stops at 0.9, and 0.8 takes the place 0.7 had.
      while (at > 0 && best[at - 1] < score) {
        best[at] = best[at - 1];
        --at;
      }
      best[at] = score;
    }
  }
  // The best score depends on the whole scan, and the callers pass it to DoNotOptimize so that the
  // work cannot be removed.
  return best[0];
}

void BM_PlainDotScan(benchmark::State& state) {
  const Corpus& c = corpus();
  std::size_t q = 0;
  for (auto _ : state) benchmark::DoNotOptimize(plain_scan(c.matrix, c.queries[q++ % c.queries.size()]));
  // Counts rows rather than queries, so the reported rate is rows scanned per second.
  state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_PlainDotScan)->Unit(benchmark::kMillisecond);

// Search through the store with the owner filter the engine always sends; the counters give
// the ratio to the plain scan (timed right after, on the same queries) and the memory the
// store holds per vector.
void BM_MemoryStoreSearch(benchmark::State& state) {
  const Corpus& c = corpus();
  const host::Json filters = {{"user_id", "u1"}};
  std::size_t q = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        c.store->search({.vectors = c.queries[q++ % c.queries.size()], .filters = filters, .top_k = TOP_K}));
  }
  state.SetItemsProcessed(state.iterations() * ROWS);

  // Store and scan alternate on the same queries, so load on the machine hits both alike;
  // medians keep one slow run from deciding the ratio.
  std::vector<double> store_runs;
  std::vector<double> scan_runs;
  const auto elapsed_ms = [](auto&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  // These pairs run after the timed loop has ended, so they do not count in the benchmark's own
  // time. With an odd count the median is a real middle run: index 15 of 31, with 15 on either
  // side.
  for (std::size_t i = 0; i < 31; ++i) {
    const std::vector<float>& query = c.queries[i % c.queries.size()];
    store_runs.push_back(elapsed_ms([&] {
      benchmark::DoNotOptimize(c.store->search({.vectors = query, .filters = filters, .top_k = TOP_K}));
    }));
    scan_runs.push_back(elapsed_ms([&] { benchmark::DoNotOptimize(plain_scan(c.matrix, query)); }));
  }
  // Takes its argument by value because nth_element reorders the runs.
  const auto median = [](std::vector<double> runs) {
    std::nth_element(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(runs.size() / 2), runs.end());
    return runs[runs.size() / 2];
  };
  const double store_ms = median(store_runs);
  const double scan_ms = median(scan_runs);
  state.counters["ratio_to_plain_scan"] = store_ms / scan_ms;
  state.counters["bytes_per_vector"] = static_cast<double>(c.store->memory_bytes()) / ROWS;
  state.counters["raw_float_bytes"] = DIMS * sizeof(float);
}
BENCHMARK(BM_MemoryStoreSearch)->Unit(benchmark::kMillisecond);

// ---- One add with inference, end to end ----------------------------------------------------

// Wall time during which at least one model or embedding call is in flight.
class ModelWait {
 public:
  // Only the step from no calls to one starts the clock; calls that join later just raise the
  // count.
  void enter() {
    std::lock_guard lock(_mutex);
    if (_in_flight++ == 0) _since = std::chrono::steady_clock::now();
  }
  void leave() {
    std::lock_guard lock(_mutex);
    // Only the last call to finish adds time, so overlaps count once: calls at 0-30 ms and 10-50
    // ms add 50 ms, not 70.
    if (--_in_flight == 0) _total += std::chrono::steady_clock::now() - _since;
  }
  // Returns the finished waiting time and resets it. A stretch still in flight is not included
  // until its last leave(), so read this when no call is running.
  double take_ms() {
    std::lock_guard lock(_mutex);
    const double ms = std::chrono::duration<double, std::milli>(_total).count();
    _total = {};
    return ms;
  }

 private:
  std::mutex _mutex;
  int _in_flight = 0;
  std::chrono::steady_clock::time_point _since;
  std::chrono::steady_clock::duration _total{};
};

// One shared instance, because the timed classes are built by factories that receive only a config
// and so cannot be handed a clock of their own.
ModelWait& model_wait() {
  static ModelWait wait;
  return wait;
}

// Counts a call as in flight for the guard's lifetime, so leave() also runs when the call throws
// and the count cannot stay raised.
struct Timed {
  Timed() { model_wait().enter(); }
  ~Timed() { model_wait().leave(); }
};

// The guard spans the whole base call, so whatever the client does there besides waiting for the
// reply also counts as model wait and not as the engine's own work.
class TimedLLM : public mem0::OpenAILLM {
 public:
  using OpenAILLM::OpenAILLM;
  std::string generate_response(host::Json messages, mem0::GenerateOptions options) override {
    Timed timed;
    return OpenAILLM::generate_response(std::move(messages), std::move(options));
  }
};

class TimedEmbedding : public mem0::OpenAIEmbedding {
 public:
  using OpenAIEmbedding::OpenAIEmbedding;
  std::vector<float> embed(const std::string& text, const std::optional<std::string>& action) override {
    Timed timed;
    return OpenAIEmbedding::embed(text, action);
  }
};

// Facts for an extraction request; ADD for every new fact of an update request.
std::string scripted_answer(const host::Json& request) {
  // Gives each extraction request a new number, so its facts differ from those of earlier adds.
  static std::atomic<int> counter{0};
  const std::string system = request.at("messages").at(0).at("content");
  // A system prompt that mentions "facts" but not "memory", both in quotes, is an extraction
  // request; anything else is answered as an update request.
  if (system.find("\"facts\"") != std::string::npos && system.find("\"memory\"") == std::string::npos) {
    const int n = counter++;
    // For n = 7 this yields {"facts": ["Drinks green tea number 7", "Lives in city 7"]}.
    return R"({"facts": ["Drinks green tea number )" + std::to_string(n) + R"(", "Lives in city )" +
           std::to_string(n) + R"("]})";
  }
  const std::string user = request.at("messages").at(1).at("content");
  // The marker is 11 characters long with its newline. Everything after it is parsed as one JSON
  // array, so the facts must be the last thing in the user message.
  const host::Json facts = host::Json::parse(user.substr(user.find("New facts:\n") + 11));
  host::Json actions = host::Json::array();
  for (const host::Json& fact : facts) actions.push_back({{"text", fact}, {"event", "ADD"}});
  return host::Json{{"memory", actions}}.dump();
}

// Points the "openai" provider at the timed classes, builds the engine from an ordinary config,
// and splits the time of each add into model wait and the rest.
void BM_InferAddEndToEnd(benchmark::State& state) {
  test_support::OpenAIServer openai({.dimensions = 384});
  openai.set_chat_responder(scripted_answer);
  mem0::register_class("bench.TimedLLM", mem0::LlmClass([](std::shared_ptr<mem0::BaseLlmConfig> config) {
                         return std::static_pointer_cast<mem0::LLMBase>(std::make_shared<TimedLLM>(std::move(config)));
                       }));
  mem0::register_class("bench.TimedEmbedding",
                       mem0::EmbedderClass([](std::shared_ptr<mem0::BaseEmbedderConfig> config) {
                         return std::static_pointer_cast<mem0::EmbeddingBase>(
                             std::make_shared<TimedEmbedding>(std::move(config)));
                       }));
  // Saved to be put back at the end. The entry is a list: the replacement changes the class name
  // and keeps the second element as it was.
  const host::Value openai_llm = *mem0::LlmFactory::provider_to_class().get("openai");
  mem0::LlmFactory::provider_to_class().set("openai", host::Value::list({"bench.TimedLLM", openai_llm.at(1)}));
  mem0::EmbedderFactory::provider_to_class().set("openai", "bench.TimedEmbedding");

  const std::string base_url = openai.base_url();
  // Built after the provider entries are swapped, so that "openai" in this config leads to the
  // timed classes.
  auto memory = mem0::AsyncMemory::from_config(host::Value::map(
      {{"llm", host::Value::map({{"provider", "openai"},
                                 {"config", host::Value::map({{"api_key", "k"}, {"openai_base_url", base_url}})}})},
       {"embedder", host::Value::map({{"provider", "openai"},
                                      {"config", host::Value::map({{"api_key", "k"},
                                                                   {"embedding_dims", 384},
                                                                   {"openai_base_url", base_url}})}})}}));
  const host::Value conversation = host::Value::list(
      {host::Value::map({{"role", "user"}, {"content", "I drink green tea every morning in Lisbon"}}),
       host::Value::map({{"role", "assistant"}, {"content", "Lovely, green tea in Lisbon."}})});

  host::EventLoop loop;
  // Discards any wait recorded before the loop, so that wait and total cover the same adds.
  model_wait().take_ms();
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    loop.run_until_complete(memory->add(
        host::Value::map({{"messages", conversation}, {"user_id", "bench-user"}, {"infer", true}})));
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  const double wait_ms = model_wait().take_ms();
  const auto n = static_cast<double>(state.iterations());
  state.counters["model_wait_ms"] = wait_ms / n;
  // With 10 ms in total and 7 ms of wait, own work is 3 ms and its share 0.3.
  state.counters["own_work_ms"] = (total_ms - wait_ms) / n;
  state.counters["own_share"] = (total_ms - wait_ms) / total_ms;

  // These tables are shared by the whole process, and BM_InferAddRunawayPlan also asks for
  // "openai", so the usual classes have to be back before it runs.
  mem0::LlmFactory::provider_to_class().set("openai", openai_llm);
  mem0::EmbedderFactory::provider_to_class().set("openai", "mem0.embeddings.openai.OpenAIEmbedding");
  loop.close();
}
BENCHMARK(BM_InferAddEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(50);

// ---- A runaway plan ------------------------------------------------------------------------

constexpr std::size_t RUNAWAY_ACTIONS = 100'000;

// Three new facts per extraction; 100,000 ADD actions per update request.
std::string runaway_answer(const host::Json& request) {
  static std::atomic<int> counter{0};
  const std::string system = request.at("messages").at(0).at("content");
  // The same test as in scripted_answer tells extraction requests from update requests.
  if (system.find("\"facts\"") != std::string::npos && system.find("\"memory\"") == std::string::npos) {
    const std::string n = std::to_string(counter++);
    return host::Json{{"facts", {"Reads novel " + n, "Plays chess opening " + n, "Visits city " + n}}}.dump();
  }
  host::Json actions = host::Json::array();
  // The plan's length ignores how many facts the request holds, which is what makes it a runaway.
  for (std::size_t i = 0; i < RUNAWAY_ACTIONS; ++i) {
    actions.push_back({{"text", "runaway memory " + std::to_string(i)}, {"event", "ADD"}});
  }
  return host::Json{{"memory", actions}}.dump();
}

void BM_InferAddRunawayPlan(benchmark::State& state) {
  // The 64 here has to agree with the embedder's embedding_dims and the store's
  // embedding_model_dims below.
  test_support::OpenAIServer openai({.dimensions = 64});
  openai.set_chat_responder(runaway_answer);
  const std::string base_url = openai.base_url();
  auto memory = mem0::AsyncMemory::from_config(host::Value::map(
      {{"llm", host::Value::map({{"provider", "openai"},
                                 {"config", host::Value::map({{"api_key", "k"}, {"openai_base_url", base_url}})}})},
       {"embedder", host::Value::map({{"provider", "openai"},
                                      {"config", host::Value::map({{"api_key", "k"},
                                                                   {"embedding_dims", 64},
                                                                   {"openai_base_url", base_url}})}})},
       {"vector_store", host::Value::map({{"provider", "memory"},
                                          {"config", host::Value::map({{"embedding_model_dims", 64}})}})}}));
  host::EventLoop loop;
  // One stored memory, so every add asks the model for a plan.
  loop.run_until_complete(memory->add(
      host::Value::map({{"messages", "Drinks green tea"}, {"user_id", "bench-user"}, {"infer", false}})));

  double stored = 0;
  double peak_mb = 0;
  for (auto _ : state) {
    // Made anew for each add, so growth is measured from that add's start and not from the first
    // one's.
    test_support::PeakMemory peak;
    const host::Json added = loop.run_until_complete(memory->add(
        host::Value::map({{"messages", "Tell me everything"}, {"user_id", "bench-user"}, {"infer", true}})));
    // Read while the add's result is still held. The counter keeps the worst add instead of a
    // mean, so one spike is not averaged away.
    peak_mb = std::max(peak_mb, static_cast<double>(peak.growth_bytes()) / (1 << 20));
    stored += static_cast<double>(added.at("results").size());
  }
  state.counters["stored_rows_per_add"] = stored / static_cast<double>(state.iterations());
  state.counters["peak_growth_mb"] = peak_mb;
  // Reported beside stored_rows_per_add, so the planned and the stored numbers can be compared
  // directly.
  state.counters["plan_actions"] = RUNAWAY_ACTIONS;
  loop.close();
}
BENCHMARK(BM_InferAddRunawayPlan)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
