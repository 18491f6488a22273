// FakeMem0Provider: a scriptable stand-in for the object a memory client talks to, and
// FakeMem0Client, the smallest client of the template that starts it.
//
//   auto provider = std::make_shared<test_support::FakeMem0Provider>();
//   provider->push("search", {{"results", rows}});                  // the next search answer
//   provider->push_error("add", std::make_exception_ptr(http::ReadTimeout("slow")));
//   test_support::FakeMem0Client client(provider);
//   run_task(client.search(args));
//   EXPECT_EQ(provider->calls("search")[0].args, expected_kwargs);
//
// Every call is recorded with its argument mapping (for batch_delete, the list it was given).
// An answer comes from, first to last: a matching fail_when() rule, the method's queue (pushed
// answers and errors, in call order), the method's asynchronous responder (which may wait, for
// instance on an event another call sets), its responder, else JSON null.
//
// Header-only: the shared support library does not link the memory library.
// NOTE: for one event loop at a time, like the clients it stands behind.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "support/log_capture.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/clients/mem0/core/mem0_provider.hpp"

namespace test_support {

struct FakeMem0Call {
  std::string method;  // "add", "search", "get_all", "update", "batch_delete", "delete_all"
  host::Json args;

  bool operator==(const FakeMem0Call&) const = default;
};

class FakeMem0Provider : public vesk_memory::clients::Mem0Provider,
                         public vesk_memory::clients::Mem0DeleteAllCapability {
 public:
  // Computes an answer from the call's arguments; may throw to fail the call.
  using Responder = std::function<host::Json(const host::Json& args)>;
  // The same, as a task on the client's loop; it may wait before it answers.
  using AsyncResponder = std::function<host::Task<host::Json>(host::Json args)>;
  using Matcher = std::function<bool(const host::Json& args)>;

  // Whether this provider offers delete_all (off by default).
  bool offers_delete_all = false;

  // ---- Script ------------------------------------------------------------------------------

  FakeMem0Provider& push(const std::string& method, host::Json answer) {
    _queues[method].emplace_back(std::move(answer));
    return *this;
  }
  FakeMem0Provider& push_error(const std::string& method, std::exception_ptr error) {
    _queues[method].emplace_back(std::move(error));
    return *this;
  }
  FakeMem0Provider& respond_with(const std::string& method, Responder responder) {
    _responders[method] = std::move(responder);
    return *this;
  }
  FakeMem0Provider& respond_async(const std::string& method, AsyncResponder responder) {
    _async_responders[method] = std::move(responder);
    return *this;
  }
  // Every call of `method` whose arguments match raises `error` (e.g. one scope of an add).
  FakeMem0Provider& fail_when(const std::string& method, Matcher matches, std::exception_ptr error) {
    _rules.push_back({method, std::move(matches), std::move(error)});
    return *this;
  }
  // The next start() raises `error` (each queued error fails one start).
  FakeMem0Provider& fail_start(std::exception_ptr error) {
    _start_failures.push_back(std::move(error));
    return *this;
  }

  // ---- What happened -----------------------------------------------------------------------

  int start_count() const noexcept { return _start_count; }
  const std::vector<FakeMem0Call>& calls() const noexcept { return _calls; }
  std::vector<FakeMem0Call> calls(const std::string& method) const {
    std::vector<FakeMem0Call> out;
    for (const FakeMem0Call& call : _calls)
      if (call.method == method) out.push_back(call);
    return out;
  }
  // The argument mappings of the "add" calls without the mark each add's metadata carries (the
  // library's, a new UUID text per call: checked here, and taken out so a test compares the rest).
  std::vector<host::Json> unmarked_adds() const {
    std::vector<host::Json> out;
    std::vector<std::string> marks;
    for (const FakeMem0Call& call : calls("add")) {
      host::Json args = call.args;
      host::Json* metadata = args.is_object() && args.contains("metadata") ? &args["metadata"] : nullptr;
      const bool marked = metadata != nullptr && metadata->is_object() && metadata->contains("memory_add_mark") &&
                          (*metadata)["memory_add_mark"].is_string() &&
                          (*metadata)["memory_add_mark"].get_ref<const std::string&>().size() == 36;
      EXPECT_TRUE(marked) << args.dump();
      if (!marked) continue;
      const std::string mark = (*metadata)["memory_add_mark"].get<std::string>();
      EXPECT_EQ(std::count(marks.begin(), marks.end(), mark), 0) << "two adds marked alike: " << mark;
      marks.push_back(mark);
      metadata->erase("memory_add_mark");
      out.push_back(std::move(args));
    }
    return out;
  }
  // The methods called, in order.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const FakeMem0Call& call : _calls) out.push_back(call.method);
    return out;
  }

  // ---- Start-up, as a client's start-up hook calls it ---------------------------------------

  // Counts the start; yields to the loop once (so concurrent first calls really overlap);
  // then raises the next queued start failure, if any.
  host::Task<void> start() {
    ++_start_count;
    co_await host::sleep(std::chrono::milliseconds(0));
    if (!_start_failures.empty()) {
      std::exception_ptr error = _start_failures.front();
      _start_failures.pop_front();
      std::rethrow_exception(error);
    }
  }

  // ---- Mem0Provider ------------------------------------------------------------------------

  host::Task<host::Json> add(host::Json kwargs) override { return _answer("add", std::move(kwargs)); }
  host::Task<host::Json> search(host::Json kwargs) override {
    return _answer("search", std::move(kwargs));
  }
  host::Task<host::Json> get_all(host::Json kwargs) override {
    return _answer("get_all", std::move(kwargs));
  }
  host::Task<host::Json> update(host::Json kwargs) override {
    return _answer("update", std::move(kwargs));
  }
  host::Task<host::Json> batch_delete(host::Json memories) override {
    return _answer("batch_delete", std::move(memories));
  }
  host::Task<host::Json> delete_all(host::Json kwargs) override {
    return _answer("delete_all", std::move(kwargs));
  }
  vesk_memory::clients::Mem0DeleteAllCapability* as_delete_all() noexcept override {
    return offers_delete_all ? this : nullptr;
  }

 private:
  struct Rule {
    std::string method;
    Matcher matches;
    std::exception_ptr error;
  };
  using Scripted = std::variant<host::Json, std::exception_ptr>;

  host::Task<host::Json> _answer(std::string method, host::Json args) {
    _calls.push_back({method, args});
    for (const Rule& rule : _rules)
      if (rule.method == method && rule.matches(args)) std::rethrow_exception(rule.error);
    if (auto queue = _queues.find(method); queue != _queues.end() && !queue->second.empty()) {
      Scripted next = std::move(queue->second.front());
      queue->second.pop_front();
      if (auto* error = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*error);
      co_return std::get<host::Json>(std::move(next));
    }
    if (auto responder = _async_responders.find(method); responder != _async_responders.end()) {
      AsyncResponder respond = responder->second;  // the call keeps its own copy
      co_return co_await respond(std::move(args));
    }
    if (auto responder = _responders.find(method); responder != _responders.end())
      co_return responder->second(args);
    co_return nullptr;
  }

  std::vector<FakeMem0Call> _calls;
  std::map<std::string, std::deque<Scripted>> _queues;
  std::map<std::string, Responder> _responders;
  std::map<std::string, AsyncResponder> _async_responders;
  std::vector<Rule> _rules;
  std::deque<std::exception_ptr> _start_failures;
  int _start_count = 0;
};

// The template with a start-up hook that starts `provider` and stores it as `client`; its
// logger is named "FakeMem0Client".
struct FakeMem0ClientSetup {
  std::optional<std::string> instruction;
  int timeout_sec = 30;
  // The app id the start-up hook finds.
  std::optional<std::string> app_id;
  // Where the client reads "now" (system clock when null); must outlive the client.
  const host::Clock* clock = nullptr;
  // Page size of whole-scope enumeration.
  std::optional<int> memories_page_size;
};

class FakeMem0Client : public vesk_memory::clients::Mem0BaseClient {
 public:
  using Setup = FakeMem0ClientSetup;

  static constexpr const char* LOGGER = "FakeMem0Client";

  explicit FakeMem0Client(std::shared_ptr<FakeMem0Provider> provider, Setup setup = {})
      : Mem0BaseClient(LOGGER, {.instruction = setup.instruction, .timeout_sec = setup.timeout_sec},
                       setup.clock ? *setup.clock : host::system_clock()),
        _fake(std::move(provider)),
        _found_app_id(setup.app_id) {
    if (setup.memories_page_size) _memories_page_size = *setup.memories_page_size;
  }

  // Releases the provider the way a client with a runtime clean-up does.
  void release_provider() {
    client.reset();
    _initialized = false;
  }

 protected:
  host::Task<void> _init_client() override {
    co_await _fake->start();
    client = _fake;
    app_id = _found_app_id;
  }

 private:
  std::shared_ptr<FakeMem0Provider> _fake;
  std::optional<std::string> _found_app_id;
};

// One line of the client's logger, for whole-line comparisons.
using ClientLogLine = LogLine;

// The one line of an operation that names no owner and so touches no memory.
inline ClientLogLine no_owner_line(const std::string& operation) {
  return {vesk_core::LogLevel::warning, "memory_owner_missing operation=" + operation +
                                            " cause=neither user_id nor agent_id is given, so no memory is touched "
                                            "and the answer is empty"};
}

// The ids of `rows`, in order.
inline std::vector<std::string> chunk_ids(const std::vector<vesk_core::Chunk>& rows) {
  std::vector<std::string> out;
  for (const vesk_core::Chunk& row : rows) out.push_back(row.id);
  return out;
}

// A fake provider, a client over it with a pinned clock, and the client's log lines.
class FakeMem0ClientTest : public ::testing::Test {
 protected:
  // 2025-01-02T03:04:05Z: importance marks read "2025-01-02T03:04:05+00:00".
  static constexpr std::chrono::seconds NOW{1735787045};
  static constexpr const char* NOW_ISO = "2025-01-02T03:04:05+00:00";

  // The lines of the client's own logger, oldest first.
  std::vector<ClientLogLine> client_lines() const { return logs.level_lines(); }

  host::FixedClock clock{host::UtcTime(NOW)};
  std::shared_ptr<FakeMem0Provider> provider = std::make_shared<FakeMem0Provider>();
  LogCapture logs{FakeMem0Client::LOGGER};
  FakeMem0Client client{provider, {.clock = &clock}};
};

}  // namespace test_support
