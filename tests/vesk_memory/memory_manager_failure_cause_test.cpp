// Every failure MemoryManager answers with an empty result is told in exactly one warning naming
// the operation and its cause in the library's words ("memory_operation_failure_cause
// operation=<label> ... status=<n> endpoint=<host:port>", or "cause=operation_timeout
// limit_sec=<n>" for a stop at the operation limit), never in a server's words; and every call
// ends within the operation limit. A table over the operations (add with and without inference,
// search, list, get, update, delete by id, by scope and by filter), the roads (the in-process
// engine over its "memory" store and over Elasticsearch, the memory services self-hosted and
// hosted) and what misbehaves (the model endpoint, the Elasticsearch node, the service): silent,
// slow past the limit, trickling its answer, or refusing with 400, 401, 403, 404, 409, 413, 422,
// 429 or 503.
//
// A refusal says the request was not processed (RFC 9110 section 15.5; 503 section 15.6.4; 429
// RFC 6585 section 4), so it applied nothing and is answered as the failure it is. A write cut
// short by the limit over a memory service, or with an Elasticsearch write in flight, may stand:
// it raises MemoryWriteUnconfirmedError (its own warning) instead of an empty answer. A read by
// id raises its failure to the caller, as its contract says. A refusal's 404 says nothing of the
// memory: a memory service says "no such memory" only with {"detail": "Memory not found"} and
// Elasticsearch only with its "found": false answer (memory_service_absence_roads_test.cpp), so a
// 404 with the refusal's own error body leaves the memory unknown, the read raises, and an update
// or a delete is refused like by any other status.
//
// The cases of one road run at once, each on its own manager and thread, one fault after another
// (a stop at the limit costs one limit per fault, not one per case); each case's lines are told
// apart by the thread that wrote them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/engine_roads.hpp"
#include "support/env.hpp"
#include "support/fault_proxy.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/owner_roads.hpp"
#include "support/platform_host.hpp"
#include "support/proxied_road.hpp"
#include "support/time_scale.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace memory_manager_failure_cause_test {
namespace {

using host::Json;
using test_support::Fault;
using test_support::FaultRule;
using test_support::OwnerRoadKind;
using vesk_core::Chunk;
using vesk_core::LogLevel;
using vesk_inference::Message;

constexpr const char* AGENT = "concierge";
// Words only the outside knows: every refusal's body holds them, no default-level line may.
constexpr const char* SENTINEL = "QUINCE-2291-OUTSIDE";
const int LIMIT_SEC = test_support::OPERATION_LIMIT_SEC;
constexpr const char* CAUSE_LINE = "memory_operation_failure_cause ";

// ---- What misbehaves ----------------------------------------------------------------------------

enum class Endpoint { models, store_or_service };

struct Place {
  const char* name;
  OwnerRoadKind road;
  Endpoint endpoint;
};

void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }

const Place PLACES[] = {
    {"EngineMemoryStoreModels", OwnerRoadKind::engine_memory_store, Endpoint::models},
    {"EngineElasticsearchModels", OwnerRoadKind::engine_elasticsearch, Endpoint::models},
    {"EngineElasticsearchNode", OwnerRoadKind::engine_elasticsearch, Endpoint::store_or_service},
    {"HttpSelfHosted", OwnerRoadKind::http_self_hosted, Endpoint::store_or_service},
    {"HttpHostedPlatform", OwnerRoadKind::http_hosted_platform, Endpoint::store_or_service},
};

enum class Misbehaviour { silent, slow, trickle, refuse };

struct FaultCase {
  std::string name;
  Misbehaviour misbehaviour;
  int status = 0;  // Misbehaviour::refuse
};

const int REFUSALS[] = {400, 401, 403, 404, 409, 413, 422, 429, 503};

std::vector<FaultCase> refusals() {
  std::vector<FaultCase> all;
  for (int status : REFUSALS) all.push_back({"refused " + std::to_string(status), Misbehaviour::refuse, status});
  return all;
}

// The refusals first: the stops leave requests held at the proxy until their own limits end them.
std::vector<FaultCase> every_fault() {
  std::vector<FaultCase> all = refusals();
  all.push_back({"silent", Misbehaviour::silent});
  all.push_back({"slow past the limit", Misbehaviour::slow});
  all.push_back({"trickling", Misbehaviour::trickle});
  return all;
}

bool stops(const FaultCase& fault) { return fault.misbehaviour != Misbehaviour::refuse; }

// A refusal's body as the endpoint's server writes one, its words the sentinel: OpenAI's
// {"error": {"message", "type", "param", "code"}} (API reference, "Error codes"), Elasticsearch's
// {"error": {"root_cause", "type", "reason"}, "status"} (reference, "API conventions"), a
// memory service's {"detail": ...}.
std::string refusal_body(const Place& place, int status) {
  if (place.endpoint == Endpoint::models)
    return Json{{"error", {{"message", SENTINEL}, {"type", "invalid_request_error"}, {"param", nullptr}, {"code", nullptr}}}}
        .dump();
  if (place.road == OwnerRoadKind::engine_elasticsearch) {
    const Json cause{{"type", "illegal_argument_exception"}, {"reason", SENTINEL}};
    return Json{{"error", {{"root_cause", Json::array({cause})}, {"type", "illegal_argument_exception"}, {"reason", SENTINEL}}},
                {"status", status}}
        .dump();
  }
  return Json{{"detail", SENTINEL}}.dump();
}

// Which requests misbehave: every request of the endpoint, or only the writes of an operation
// whose reads pass (a service refusing the delete or update it was asked, not the read before).
enum class Reach { every_request, writes_only };

std::vector<FaultRule> rules(const Place& place, const FaultCase& fault, Reach reach) {
  FaultRule base{.fault = Fault::refuse, .status = fault.status, .times = FaultRule::ALWAYS};
  switch (fault.misbehaviour) {
    case Misbehaviour::silent: base.fault = Fault::silent; break;
    case Misbehaviour::slow:
      base.fault = Fault::slow;
      base.delay = std::chrono::seconds(LIMIT_SEC + 3);
      break;
    case Misbehaviour::trickle:
      base.fault = Fault::trickle;
      base.delay = std::chrono::milliseconds(200);
      break;
    case Misbehaviour::refuse: base.reply_body = refusal_body(place, fault.status); break;
  }
  if (reach == Reach::every_request) return {base};
  std::vector<std::pair<const char*, const char*>> writes;  // method, path fragment
  switch (place.road) {
    case OwnerRoadKind::engine_elasticsearch:
      writes = {{"", "_bulk"}, {"POST", "/_update/"}, {"DELETE", "/_doc/"}, {"PUT", "/_doc/"}, {"POST", "/_doc"},
                {"", "/_create/"}};
      break;
    case OwnerRoadKind::http_self_hosted: writes = {{"POST", "/memories"}, {"PUT", "/"}, {"DELETE", "/"}}; break;
    case OwnerRoadKind::http_hosted_platform: writes = {{"POST", "/v1/memories/"}, {"PUT", "/"}, {"DELETE", "/"}}; break;
    case OwnerRoadKind::engine_memory_store: break;
  }
  std::vector<FaultRule> all;
  for (const auto& [method, path] : writes) {
    FaultRule rule = base;
    rule.method = method;
    rule.path = path;
    all.push_back(std::move(rule));
  }
  return all;
}

// ---- The operations -----------------------------------------------------------------------------

enum class Op { add, add_inferred, search, list, get, update, delete_by_id, delete_scope, delete_filter };

struct Operation {
  const char* name;
  Op op;
  const char* label;  // the cause line's operation
  bool writes;
  bool asks_models;   // embeds or infers, so a failing model endpoint fails it
};

const Operation OPERATIONS[] = {
    {"add", Op::add, "memory.add", true, true},
    {"add_inferred", Op::add_inferred, "memory.add", true, true},
    {"search", Op::search, "memory.search", false, true},
    {"list", Op::list, "memory.list", false, false},
    {"get", Op::get, "memory.get", false, false},
    {"update", Op::update, "memory.update", true, true},
    {"delete_by_id", Op::delete_by_id, "memory.delete", true, false},
    {"delete_scope", Op::delete_scope, "memory.delete", true, false},
    {"delete_filter", Op::delete_filter, "memory.delete", true, false},
};

std::vector<Message> said(const std::string& text) { return {Message::user(text)}; }

// What one call ended with.
struct Outcome {
  enum class Kind {
    answered,     // `rows` rows (update: 0 or 1; get: 1 for a row, 0 for none or null)
    unconfirmed,  // MemoryWriteUnconfirmedError
    raised,       // another error, of class `error`
    unrun,        // the case never ran the operation (its memories could not be seeded)
  };
  Kind kind = Kind::unrun;
  std::size_t rows = 0;
  std::string error;
  std::chrono::steady_clock::duration took{};
};

std::string describe(const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::answered: return "answered " + std::to_string(outcome.rows);
    case Outcome::Kind::unconfirmed: return "unconfirmed";
    case Outcome::Kind::raised: return "raised " + outcome.error;
    case Outcome::Kind::unrun: return "unrun: " + outcome.error;
  }
  return "";
}

// One case's memories, made before its fault is armed: the owner is the case's own.
struct Seeded {
  std::vector<std::string> ids;
};

host::Task<std::size_t> run_operation(MemoryManager& manager, const Operation& operation, const std::string& user,
                                      const Seeded& seeded) {
  const std::string id = seeded.ids.empty() ? "m-none" : seeded.ids.front();
  switch (operation.op) {
    case Op::add:
    case Op::add_inferred:
      co_return (co_await manager.add({.user_id = user,
                                       .agent_id = AGENT,
                                       .messages = said(user + " drinks green tea"),
                                       .infer = operation.op == Op::add_inferred}))
          .size();
    case Op::search:
      co_return (co_await manager.search({.query = "tea", .user_id = user, .agent_id = AGENT, .threshold = 0.0})).size();
    case Op::list:
      co_return (co_await manager.list_memories({.user_id = user, .agent_id = AGENT})).size();
    case Op::get: {
      auto* reader = dynamic_cast<clients::ReadsMemoryById*>(manager.memory_client().get());
      const std::optional<Json> row = co_await reader->read_memory(id);
      co_return row && !row->is_null() ? 1u : 0u;
    }
    case Op::update: {
      const std::optional<Chunk> row = co_await manager.update(
          {.memory_id = id, .new_content = user + " drinks oolong", .user_id = user, .agent_id = AGENT});
      co_return row ? 1u : 0u;
    }
    case Op::delete_by_id:
      co_return (co_await manager.delete_({.memory_ids = std::vector<std::string>{id}, .user_id = user, .agent_id = AGENT}))
          .size();
    case Op::delete_scope:
      co_return (co_await manager.delete_({.user_id = user, .agent_id = AGENT})).size();
    case Op::delete_filter:
      co_return (co_await manager.delete_({.user_id = user, .agent_id = AGENT, .metadata = Json{{"topic", "tea"}}}))
          .size();
  }
  co_return 0u;
}

host::Task<Outcome> outcome_of(MemoryManager& manager, const Operation& operation, const std::string& user,
                               const Seeded& seeded) {
  Outcome outcome;
  const auto started = std::chrono::steady_clock::now();
  try {
    outcome.rows = co_await run_operation(manager, operation, user, seeded);
    outcome.kind = Outcome::Kind::answered;
  } catch (const MemoryWriteUnconfirmedError&) {
    outcome.kind = Outcome::Kind::unconfirmed;
  } catch (const host::BaseException& error) {
    outcome = {.kind = Outcome::Kind::raised, .error = error.class_name()};
  } catch (...) {
    outcome = {.kind = Outcome::Kind::raised, .error = "a foreign exception"};
  }
  outcome.took = std::chrono::steady_clock::now() - started;
  co_return outcome;
}

// The memories the operation needs, written while nothing misbehaves: one memory of the owner,
// filed under the topic a delete by filter names (an add needs none). A listing first starts the
// engine or client, so the operation meets the fault and not a start-up.
host::Task<Seeded> seed(MemoryManager& manager, const Operation& operation, const std::string& user) {
  Seeded seeded;
  (void)co_await manager.list_memories({.user_id = user, .agent_id = AGENT});
  if (operation.op == Op::add || operation.op == Op::add_inferred) co_return seeded;
  const std::vector<Chunk> rows = co_await manager.add({.user_id = user,
                                                        .agent_id = AGENT,
                                                        .messages = said(user + " likes tea at noon"),
                                                        .metadata = Json{{"topic", "tea"}},
                                                        .infer = false});
  for (const Chunk& row : rows) seeded.ids.push_back(row.id);
  if (seeded.ids.empty()) throw host::RuntimeError("the seeding add stored nothing");
  co_return seeded;
}

// ---- What each case should end with --------------------------------------------------------------

enum class Answer {
  told,         // the empty answer (update: none) and exactly one cause line naming the operation
  unconfirmed,  // MemoryWriteUnconfirmedError and its one warning: the write may stand
  raised,       // get: the failure itself reaches the caller (no empty answer, no cause line owed)
  answered,     // no failure: the read or write does not meet the fault
};

const char* answer_name(Answer answer) {
  switch (answer) {
    case Answer::told: return "told";
    case Answer::unconfirmed: return "unconfirmed";
    case Answer::raised: return "raised";
    case Answer::answered: return "answered";
  }
  return "";
}

struct Expected {
  Answer answer;
  // Answer::told: what the cause line holds besides the operation ("<endpoint>": the place's).
  std::vector<std::string> said;
};

bool is_service(OwnerRoadKind road) {
  return road == OwnerRoadKind::http_self_hosted || road == OwnerRoadKind::http_hosted_platform;
}

Expected expected(const Place& place, const Operation& operation, const FaultCase& fault, Reach reach) {
  const bool not_found = !stops(fault) && fault.status == 404;
  if (operation.op == Op::get) {
    // Only where the refusal meets no read of the memory (the model endpoint of an engine road).
    const bool memory_refused = place.endpoint == Endpoint::store_or_service;
    return {not_found && !memory_refused ? Answer::answered : Answer::raised, {}};
  }
  if (stops(fault)) {
    // Over a memory service an add cut short may stand (its write is its first request); an
    // update or a delete is stopped at the read before it writes, having sent nothing. Over
    // Elasticsearch the bulk write an add without inference sends at once (the others are
    // stopped at a read before they write).
    if ((operation.op == Op::add || operation.op == Op::add_inferred) && is_service(place.road))
      return {Answer::unconfirmed, {}};
    if (operation.op == Op::add && place.road == OwnerRoadKind::engine_elasticsearch &&
        place.endpoint == Endpoint::store_or_service)
      return {Answer::unconfirmed, {}};
    return {Answer::told, {" cause=operation_timeout limit_sec=" + std::to_string(LIMIT_SEC)}};
  }
  const bool one_memory = operation.op == Op::update || operation.op == Op::delete_by_id;
  // Elasticsearch's answer to a write conditional on the version read (reference, "Optimistic
  // concurrency control": if_seq_no and if_primary_term that no longer match are refused with
  // 409; an update of a document that is gone, 404): the engine reads again and tries anew, and
  // after its last try says so.
  if (place.road == OwnerRoadKind::engine_elasticsearch && place.endpoint == Endpoint::store_or_service &&
      reach == Reach::writes_only && one_memory && (fault.status == 404 || fault.status == 409))
    return {Answer::told, {" error_type=WriteConflictError ", "endpoint=<endpoint>", " was changed by another writer "}};
  return {Answer::told, {" status=" + std::to_string(fault.status) + " ", " endpoint=<endpoint>"}};
}

// ---- One place, its cases run together ------------------------------------------------------------

// The road and the proxy in front of what misbehaves; the managers of its cases go through it.
struct PlaceServers {
  explicit PlaceServers(const Place& place)
      : place(place),
        road(place.road),
        proxy(place.endpoint == Endpoint::models ? road.servers.openai.base_url() : road.service_url()) {
    // Whatever the road, an add with inference that reaches the model gets one fact back (and
    // the plan to add it, should similar memories be found).
    road.servers.openai.set_chat_responder([](const Json&) {
      return std::string(R"({"facts": ["Likes green tea"], "memory": [{"text": "Likes green tea", "event": "ADD"}]})");
    });
    if (place.road == OwnerRoadKind::http_hosted_platform) aimed.emplace(proxy.base_url());
  }

  MemoryManager::Options options() {
    if (place.endpoint == Endpoint::store_or_service) return road.options_via(proxy.base_url());
    const std::string store = place.road == OwnerRoadKind::engine_memory_store ? "memory" : "elasticsearch";
    // A model call the limit cut short is abandoned with its operation; the call's own limit is
    // kept short all the same, so a step's seeding is never held long by the step before.
    return {.config = test_support::engine_road_config_with_models(
                store, test_support::engine_road_store_options(road.servers, store), proxy.base_url() + "/v1",
                std::chrono::seconds(LIMIT_SEC + 2))};
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(proxy.port()); }

  Place place;
  test_support::OwnerRoad road;
  test_support::FaultProxy proxy;
  std::optional<test_support::ScopedPlatformHost> aimed;
};

// The steps every case of a place takes together: the driver opens a step, each case seeds its
// memories and says it is ready, the driver arms the fault and starts them, each runs its
// operation once and says it is done; the driver then reads the lines and disarms.
class Steps {
 public:
  explicit Steps(std::size_t cases) : _cases(cases) {}

  void wait_open(std::size_t step) { wait([&] { return _opened > static_cast<long>(step); }); }
  void ready_then_wait_start(std::size_t step) {
    change([&] { ++_ready; });
    wait([&] { return _started > static_cast<long>(step); });
  }
  void done() { change([&] { ++_done; }); }

  void open(std::size_t step) {
    change([&] {
      _ready = _done = 0;
      _opened = static_cast<long>(step) + 1;
    });
  }
  bool wait_all_ready(std::chrono::seconds deadline) { return wait_for(deadline, [&] { return _ready == _cases; }); }
  void start(std::size_t step) { change([&] { _started = static_cast<long>(step) + 1; }); }
  bool wait_all_done(std::chrono::seconds deadline) { return wait_for(deadline, [&] { return _done == _cases; }); }

 private:
  template <class F>
  void change(F f) {
    {
      std::lock_guard lock(_mutex);
      f();
    }
    _changed.notify_all();
  }
  template <class P>
  void wait(P ready) {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, ready);
  }
  template <class P>
  bool wait_for(std::chrono::seconds deadline, P ready) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, deadline, ready);
  }

  const std::size_t _cases;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::size_t _ready = 0;  // guarded by _mutex
  std::size_t _done = 0;   // guarded by _mutex
  long _opened = 0;        // guarded by _mutex: steps opened
  long _started = 0;       // guarded by _mutex: steps started
};

// One operation's case at a place: its manager, its thread, what each step ended with.
struct Case {
  const Operation* operation;
  std::string user;
  std::unique_ptr<MemoryManager> manager;
  std::vector<Outcome> outcomes;
  std::thread::id thread;
  std::thread runner;
};

// The seeding of a step may meet a model call or a store request the step before left held (a
// stop ends the operation at its limit, not the request): it is tried again until it works.
Seeded seed_until_done(host::EventLoop& loop, Case& c) {
  std::string last;
  for (int attempt = 0; attempt < 20; ++attempt) {
    try {
      return loop.run_until_complete(seed(*c.manager, *c.operation, c.user));
    } catch (const std::exception& error) {
      last = error.what();
    }
  }
  throw host::RuntimeError("seeding failed: " + last);
}

// A case's thread: one loop for all its steps, so its engine (started on that loop) lives
// through them and each operation meets the fault, not a start-up.
void run_case(Case& c, Steps& steps, std::size_t step_count) {
  c.thread = std::this_thread::get_id();
  host::EventLoop loop;
  host::run_then_close(loop, [&] {
    for (std::size_t step = 0; step < step_count; ++step) {
      steps.wait_open(step);
      std::optional<Seeded> seeded;
      try {
        seeded = seed_until_done(loop, c);
      } catch (const std::exception& error) {
        c.outcomes[step] = {.kind = Outcome::Kind::unrun, .error = error.what()};
      }
      steps.ready_then_wait_start(step);
      if (seeded) c.outcomes[step] = loop.run_until_complete(outcome_of(*c.manager, *c.operation, c.user, *seeded));
      steps.done();
    }
    try {
      loop.run_until_complete(c.manager->aclose());
    } catch (const std::exception&) {
      // The manager's own clean-up is not what this table looks at.
    }
  });
}

// The default-level lines (warning and above) among `records`.
std::vector<std::string> told(const std::vector<test_support::LogRecord>& records) {
  std::vector<std::string> lines;
  for (const test_support::LogRecord& record : records)
    if (record.level >= LogLevel::warning) lines.push_back(record.text);
  return lines;
}

std::vector<std::string> cause_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> causes;
  for (const std::string& line : lines)
    if (line.starts_with(CAUSE_LINE)) causes.push_back(line);
  return causes;
}

bool holds(const std::string& line, const std::string& fragment) { return line.find(fragment) != std::string::npos; }

// Checks one case of one step against the table.
void check(const PlaceServers& servers, const Case& c, const FaultCase& fault, Reach reach, const Outcome& outcome,
           const std::vector<std::string>& lines) {
  const Operation& operation = *c.operation;
  const Expected want = expected(servers.place, operation, fault, reach);
  SCOPED_TRACE(std::string(operation.name) + ", " + fault.name + ": expected " + answer_name(want.answer) + ", got " +
               describe(outcome) + "; lines " + ::testing::PrintToString(lines));
  ASSERT_NE(outcome.kind, Outcome::Kind::unrun);
  EXPECT_LT(outcome.took, test_support::ENDS_WITHIN);
  const std::vector<std::string> causes = cause_lines(lines);
  switch (want.answer) {
    case Answer::told: {
      EXPECT_EQ(outcome.kind, Outcome::Kind::answered);
      EXPECT_EQ(outcome.rows, 0u);
      ASSERT_EQ(causes.size(), 1u);
      const std::string& line = causes.front();
      EXPECT_TRUE(holds(line, std::string("operation=") + operation.label + " ")) << line;
      for (std::string fragment : want.said) {
        if (const std::size_t at = fragment.find("<endpoint>"); at != std::string::npos)
          fragment.replace(at, std::string("<endpoint>").size(), servers.endpoint());
        EXPECT_TRUE(holds(line, fragment) || line.ends_with(fragment)) << line << " lacks \"" << fragment << "\"";
      }
      break;
    }
    case Answer::unconfirmed: {
      EXPECT_EQ(outcome.kind, Outcome::Kind::unconfirmed);
      const auto unconfirmed = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with(std::string("memory_write_unconfirmed operation=") + operation.label + " ");
      });
      EXPECT_EQ(unconfirmed, 1);
      break;
    }
    case Answer::raised:
      EXPECT_EQ(outcome.kind, Outcome::Kind::raised);
      break;
    case Answer::answered:
      EXPECT_EQ(outcome.kind, Outcome::Kind::answered);
      break;
  }
}

// Runs `operations` of `place` together through every fault of `faults`, reaching as `reach` says.
void run_table(const Place& place, const std::vector<const Operation*>& operations, const std::vector<FaultCase>& faults,
               Reach reach) {
  test_support::LoopbackManagerEnv env;
  // The operation's limit ends a call, never a request's own, which is longer than the bound
  // on the call's end.
  test_support::ScopedEnv limits{{"OPERATION_TIMEOUT_SEC", std::to_string(LIMIT_SEC)},
                                 {"TIMEOUT_SEC", std::to_string(test_support::scaled_seconds(10))}};
  PlaceServers servers(place);
  std::vector<std::unique_ptr<Case>> cases;
  for (const Operation* operation : operations) {
    auto c = std::make_unique<Case>();
    c->operation = operation;
    c->user = std::string("u-") + operation->name;
    c->manager = std::make_unique<MemoryManager>(servers.options());
    c->outcomes.resize(faults.size());
    cases.push_back(std::move(c));
  }
  Steps steps(cases.size());
  test_support::LogCapture logs;
  for (auto& c : cases) c->runner = std::thread([&, raw = c.get()] { run_case(*raw, steps, faults.size()); });

  for (std::size_t step = 0; step < faults.size(); ++step) {
    const FaultCase& fault = faults[step];
    SCOPED_TRACE(fault.name);
    steps.open(step);
    // Seeding may wait out a request the step before left held: bounded, never a measure.
    EXPECT_TRUE(steps.wait_all_ready(std::chrono::seconds(120))) << "the cases were not seeded";
    logs.clear();
    for (const FaultRule& rule : rules(place, fault, reach)) servers.proxy.add_rule(rule);
    steps.start(step);
    EXPECT_TRUE(steps.wait_all_done(std::chrono::seconds(120))) << "the cases did not end";
    servers.proxy.clear_rules();

    // No line at the default level holds the outside's words, whoever wrote it.
    const std::vector<std::string> every_line = told(logs.lines());
    for (const std::string& line : every_line) EXPECT_FALSE(holds(line, SENTINEL)) << line;
    std::size_t on_case_threads = 0;
    for (const auto& c : cases) {
      const std::vector<std::string> lines = told(logs.lines_of(c->thread));
      on_case_threads += cause_lines(lines).size();
      check(servers, *c, fault, reach, c->outcomes[step], lines);
    }
    // Every cause line was its case's: none written elsewhere, where it could have been a second.
    EXPECT_EQ(cause_lines(every_line).size(), on_case_threads) << ::testing::PrintToString(every_line);
  }
  for (auto& c : cases) c->runner.join();
}

std::vector<const Operation*> operations_at(const Place& place, bool writes_only) {
  std::vector<const Operation*> all;
  for (const Operation& operation : OPERATIONS) {
    if (place.endpoint == Endpoint::models && !operation.asks_models) continue;
    if (writes_only && !operation.writes) continue;
    all.push_back(&operation);
  }
  return all;
}

class FailureCauses : public ::testing::TestWithParam<Place> {};

TEST_P(FailureCauses, EachEmptyAnswerIsToldOnceInTheLibrarysWordsAndEveryCallEndsWithinTheLimit) {
  run_table(GetParam(), operations_at(GetParam(), false), every_fault(), Reach::every_request);
}

INSTANTIATE_TEST_SUITE_P(MemoryManager, FailureCauses, ::testing::ValuesIn(PLACES),
                         [](const auto& info) { return std::string(info.param.name); });

// The store or service refuses the write itself, the reads before it answered: the refusal of a
// delete or an update (or an add's write) is told as the refusal it is.
class RefusedWrites : public ::testing::TestWithParam<Place> {};

TEST_P(RefusedWrites, EachRefusedWriteIsToldOnceWithItsStatusAndWhoRefused) {
  run_table(GetParam(), operations_at(GetParam(), true), refusals(), Reach::writes_only);
}

INSTANTIATE_TEST_SUITE_P(MemoryManager, RefusedWrites, ::testing::Values(PLACES[2], PLACES[3], PLACES[4]),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace memory_manager_failure_cause_test
}  // namespace vesk_memory
