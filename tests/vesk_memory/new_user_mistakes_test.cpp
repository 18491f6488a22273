// The mistakes a new user makes in the first hours, each with what the library now tells them:
// an Elasticsearch behind a reverse proxy, a misspelt section, a filter of the wrong type or a
// group in lower case, SQLite's in-memory name in capitals, a model URL without a scheme, an id
// copied with its line end, a missing API key, an add without messages; then the next ones: a
// host beside a configuration, a blank collection name or API key, a store or history path with
// a space at its end or written as an SQLite URI, a history path naming no SQLite file, an add of
// system messages alone, a maintenance variable the library cannot read, a task never awaited,
// an id in capitals, a future read twice. Each is refused, naming what to change, or answered
// with one default-level line naming its cause; none is dropped silently, and none is told in
// words that send the user to look elsewhere.
// (A write stopped by the process's file-size limit is told in the SQLite layer's own test,
// sqlite/connection_test.cpp, where a child process can lower the limit alone.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/future.hpp"
#include "host/json.hpp"
#include "host/value.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_manager_env.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/builder/build_memory_client.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/elasticsearch_node.hpp"
#include "vesk_memory/configuration/builder.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/memory_maintenance/settings.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace vesk_memory {
namespace new_user_mistakes_test {
namespace {

using builder::MemoryManagerConfigBuilder;
using host::Json;
using host::Value;

// One width is shared by the embedder, its registration and the stores, so a case is refused for
// its own mistake and not for widths that disagree.
constexpr int MISTAKE_DIMS = 16;

// What one case needs beyond its own arguments: a loopback server standing where the user's
// Elasticsearch or model would be, and a folder of its own.
struct Scene {
  // A case reads the port or base URL from here to build its configuration, and the test reads the
  // port again to fill in "{port}", so the scene must outlive the call to `said`.
  test_support::HttpServer server;
  test_support::TempDir dir;
};

// Each call makes a new embedder. It needs no server, which leaves the store or the model as the
// only address a case can get wrong.
std::shared_ptr<vesk_inference::HashingEMInvoker> local_embedder() {
  return std::make_shared<vesk_inference::HashingEMInvoker>(
      vesk_inference::HashingEMInvoker::Options{.dimensions = MISTAKE_DIMS});
}

// The embedded store in memory, a local embedder and `model`: nothing to contact but the model.
MemoryManagerConfigBuilder& embedded_stack(MemoryManagerConfigBuilder& b, const std::string& model_base_url) {
  // The builder is filled in place and returned by reference, so callers may ignore the result and
  // go on changing `b`, for instance by registering another store over this one.
  b.memory_store.register_("memory", Value::Map{{"collection_name", "memories"}, {"embedding_model_dims", MISTAKE_DIMS}});
  b.embedding.register_(local_embedder(), {.embedding_dims = MISTAKE_DIMS});
  // The base URL is not checked here. Most callers run this outside any capture, so an invoker
  // that threw for a URL without a scheme would break that case before its message could be
  // collected.
  b.llm.register_(std::make_shared<vesk_inference::OpenAILMInvoker>(vesk_inference::OpenAILMInvoker::Options{
      .model_name = "gpt-test", .api_key = "sk-model-5150", .base_url = model_base_url}));
  return b;
}

std::vector<vesk_inference::Message> one_message(const char* text) {
  return {vesk_inference::Message::user(text)};
}

// The message of the error `run` raises, prefixed by its class; "" when it raises none.
std::string refusal_of(const std::function<void()>& run) {
  // Only host exceptions become text, such as "ValueError: ...". Another kind of exception passes
  // through and fails the test. The empty answer for a run without an error cannot hold a wanted
  // fragment, so a missing refusal fails too.
  try {
    run();
  } catch (const host::Exception& error) {
    return error.class_name() + ": " + error.message();
  }
  return "";
}

// The default-level lines (warning and above) written while `run` ran, one per line.
std::string default_level_lines_of(const std::function<void()>& run) {
  // The capture must exist before `run` starts, and the lines are read after it returns. A case
  // that wants a line logged on destruction must therefore destroy the object inside `run`.
  test_support::LogCapture logs;
  run();
  std::string said;
  for (const test_support::LogRecord& record : logs.lines()) {
    // Each line gets a line end, including the last. The parameterized test relies on this to tell
    // log lines from a refusal, which has none.
    if (record.level >= vesk_core::LogLevel::warning) said += record.text + "\n";
  }
  return said;
}

// What the user is told either way: the refusal, after the default-level lines.
std::string told_by(const std::function<void()>& run) {
  std::string refusal;
  // The refusal is caught inside the capture, so the lines logged before the error are kept. With
  // the two nested the other way round, the exception would leave the capture and its lines would
  // be lost.
  std::string lines = default_level_lines_of([&] { refusal = refusal_of(run); });
  // The refusal ends with a line end here as well, so text from this helper is treated as log
  // lines by the one-line check.
  return refusal.empty() ? lines : lines + refusal + "\n";
}

// An embedded stack over a memory store whose settings hold `key`: `value` beside the width.
MemoryManagerConfigBuilder& store_setting(MemoryManagerConfigBuilder& b, const char* key, Value value) {
  // The stack is built first for its embedder and model. The store registered next takes the place
  // of the one it made, and has no collection name unless `key` gives one.
  embedded_stack(b, "http://127.0.0.1:9/v1");
  b.memory_store.register_("memory", Value::Map{{"embedding_model_dims", MISTAKE_DIMS}, {key, std::move(value)}});
  return b;
}

// The maintenance settings read from `env` alone, and the default-level lines of the reading.
std::string maintenance_settings_told(std::map<std::string, std::string> env,
                                      const std::function<void(const memory_maintenance::MemoryMaintenanceSettings&)>& check) {
  // `check` runs within the capture, while the settings it receives are still alive. It holds the
  // case's expectations on the values read, and the returned text shows how the reading was
  // explained.
  return default_level_lines_of([&] { check(memory_maintenance::MemoryMaintenanceSettings::from_env(env)); });
}

// A manager over `options` running `operation` once, then closed.
void with_manager(MemoryManager::Options options, const std::function<host::Task<void>(MemoryManager&)>& operation) {
  // Options that are refused throw from this constructor, before a task exists. The manager is
  // declared outside the coroutine, so it outlives the task that uses it.
  MemoryManager manager(std::move(options));
  // The lambda captures by reference and its closure is a temporary. That works because the
  // closure lasts until the end of this full expression, and the task is run within it. Keeping
  // the task for later would leave it with dangling captures.
  test_support::run_task([&]() -> host::Task<void> {
    co_await operation(manager);
    // Reached only when `operation` returns. If it throws, the error goes on to the caller and
    // this close is skipped.
    co_await manager.aclose();
  }());
}

// An embedded manager holding one memory of alice's, whose id `run` receives.
std::string with_one_memory(const std::function<host::Task<void>(MemoryManager&, const std::string&)>& run) {
  MemoryManagerConfigBuilder b;
  embedded_stack(b, "http://127.0.0.1:9/v1");
  // The refusal may come from building the manager, from the add or from `run`. The fragments a
  // case asks for tell which one spoke.
  return refusal_of([&] {
    with_manager({.config = b.build()}, [&](MemoryManager& manager) -> host::Task<void> {
      // With `infer` off the text is stored as given and the model is not asked, so the address
      // passed for it above need not answer.
      const std::vector<vesk_core::Chunk> added = co_await manager.add(
          {.user_id = "alice", .agent_id = "concierge", .messages = one_message("Alice drinks tea"), .infer = false});
      EXPECT_EQ(added.size(), 1u);
      // Without this guard an add that stored nothing would read past the end of the vector.
      // Skipping `run` leaves no refusal, so a case that expects one still fails.
      if (!added.empty()) co_await run(manager, added[0].id);
    });
  });
}

// One row of the table: `said` acts out the mistake and returns what the user would read, and
// every fragment must occur in that text. Fragments are used where a part varies, such as a
// temporary folder or a port.
struct Mistake {
  const char* name;
  // What the user is told: an error's class and message, or the default-level lines.
  std::function<std::string(Scene&)> said;
  // Fragments of it; "{port}" stands for the scene's server port.
  std::vector<std::string> fragments;
};

const std::vector<Mistake>& mistakes() {
  // Built once, on the first call, and kept for the whole program, so the reference returned stays
  // valid. The rows hold functions, so no mistake is made until a test runs its row.
  static const std::vector<Mistake> all = {
      {"elasticsearch behind a reverse proxy, its path and the port given",
       [](Scene& scene) {
         // The fallback answers whatever path is asked for, so the first request of the client
         // already meets the 503.
         scene.server.set_fallback([](const test_support::HttpRequest&) {
           return test_support::HttpReply::json({{"error", "the proxy's cluster is down"}}, 503);
         });
         MemoryManagerConfigBuilder b;
         b.memory_store.elasticsearch("http://127.0.0.1/es", scene.server.port(), "memories", MISTAKE_DIMS);
         b.embedding.register_(local_embedder(), {.embedding_dims = MISTAKE_DIMS});
         b.llm.no_model();
         const std::string lines = default_level_lines_of([&] {
           with_manager({.config = b.build()}, [](MemoryManager& manager) -> host::Task<void> {
             // The listing is expected to end without throwing although the store is down: an
             // error here would escape, since only log lines are collected. The cause is told in
             // the log.
             co_await manager.list_memories({.user_id = "alice", .agent_id = "concierge"});
           });
         });
         // Every request went to the port given, under the path.
         EXPECT_GT(scene.server.request_count(), 0u);
         // The count is checked first because this loop would pass without looking at anything if
         // no request had arrived.
         for (const test_support::HttpRequest& request : scene.server.requests())
           EXPECT_TRUE(request.path.starts_with("/es/")) << request.target;
         return lines;
       },
       {"memory_operation_failure_cause operation=memory.", "status=503", "endpoint=127.0.0.1:{port}"}},
      {"elasticsearch host naming a port other than the one given",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         // The two ports differ, 9200 in the host and 9201 beside it, and neither is preferred.
         // The manager is refused while it is being built, before any operation.
         b.memory_store.elasticsearch("http://127.0.0.1:9200/es", 9201, "memories", MISTAKE_DIMS);
         b.embedding.register_(local_embedder(), {.embedding_dims = MISTAKE_DIMS});
         b.llm.no_model();
         return refusal_of([&] { MemoryManager manager({.config = b.build()}); });
       },
       {"MemoryConfigurationError: memory_store.config.host: Elasticsearch host 'http://127.0.0.1:9200/es' names the "
        "port 9200 and the port 9201 is given beside it; give the port once"}},
      {"misspelt section in a payload",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         embedded_stack(b, "http://127.0.0.1:9/v1");
         Value payload = b.build().to_dict();
         // The section is copied out before its key is erased, then stored under the misspelt one.
         // The payload thus lacks a section and holds an unknown one, and the message must name
         // the misspelling, not the missing section.
         Value store = payload["memory_store"];
         payload.as_map().erase("memory_store");
         payload["memory_stor"] = store;
         return refusal_of([&] { MemoryManager manager({.config = payload}); });
       },
       {"MemoryConfigurationError: memory_stor: unknown section (did you mean 'memory_store'?)"}},
      {"payload in the public shape lacking a section",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         embedded_stack(b, "http://127.0.0.1:9/v1");
         Value payload = b.build().to_dict();
         // Nothing unknown is left in the payload this time, so the message is about the missing
         // section and lists the three that are needed.
         payload.as_map().erase("memory_store");
         return refusal_of([&] { MemoryManager manager({.config = payload}); });
       },
       {"MemoryConfigurationError: memory_store: missing section: a payload in the public shape holds memory_store, "
        "embedding and llm"}},
      {"misspelt section through the builder",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         // The wrong name is accepted at this point, outside the capture of refusals. It is
         // `build` that reports it, in the same words as for a payload.
         b.set_provider_config("memory_stor", "memory", Value::map({{"embedding_model_dims", MISTAKE_DIMS}}));
         b.embedding.register_(local_embedder(), {.embedding_dims = MISTAKE_DIMS});
         b.llm.no_model();
         return refusal_of([&] { b.build(); });
       },
       {"MemoryConfigurationError: memory_stor: unknown section (did you mean 'memory_store'?)"}},
      {"keywords given as a number",
       [](Scene&) {
         return with_one_memory([](MemoryManager& manager, const std::string&) -> host::Task<void> {
           // A number is not turned into the text "42". The request is refused, so the user does
           // not take an empty answer for a search without matches.
           co_await manager.list_memories({.user_id = "alice", .agent_id = "concierge", .keywords = Json(42)});
         });
       },
       {"MemoryInputError: keywords must be a text or a list of texts, not a number"}},
      {"a keyword of a list given as a number",
       [](Scene&) {
         return with_one_memory([](MemoryManager& manager, const std::string&) -> host::Task<void> {
           // The list itself is of the right type and its first entry is valid, so the message
           // must point at the second entry, counted from zero: keywords[1].
           co_await manager.list_memories(
               {.user_id = "alice", .agent_id = "concierge", .keywords = Json::array({"tea", 2024})});
         });
       },
       {"MemoryInputError: keywords[1] must be a text, not a number"}},
      {"filter group in lower case",
       [](Scene&) {
         return with_one_memory([](MemoryManager& manager, const std::string&) -> host::Task<void> {
           // A lower-case "or" could also be read as a metadata field of that name, which would
           // match nothing. Its value, a list of conditions, is the shape of a filter group.
           co_await manager.list_memories(
               {.user_id = "alice",
                .agent_id = "concierge",
                .metadata = Json{{"or", Json::array({Json{{"topic", "food"}}, Json{{"topic", "drink"}}})}}});
         });
       },
       {"MemoryInputError: metadata `or`: filter groups are written `OR` and `AND` (and `NOT`), in capitals; write `OR`"}},
      {"store path of SQLite's in-memory name in capitals",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         embedded_stack(b, "http://127.0.0.1:9/v1");
         // This registration replaces the store made by `embedded_stack`. SQLite would take the
         // capitals for an ordinary file name, and the test checks after each case that no such
         // file appeared.
         b.memory_store.register_("memory", Value::Map{{"embedding_model_dims", MISTAKE_DIMS}, {"path", ":MEMORY:"}});
         return refusal_of([&] { MemoryManager manager({.config = b.build()}); });
       },
       {"MemoryConfigurationError: memory_store.config.path: got ':MEMORY:', which is not SQLite's in-memory name: "
        "that is ':memory:', in lower case"}},
      {"history path of SQLite's in-memory name in capitals",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         // The builder's setter refuses at once, so the class is ValueError, where the store path
         // above is refused later with MemoryConfigurationError.
         return refusal_of([&] { b.conversation_store_path(":MEMORY:"); });
       },
       {"ValueError: conversation_store_path ':MEMORY:' is not SQLite's in-memory name, which is ':memory:' in lower "
        "case"}},
      {"model base_url without a scheme",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         // The text before the first colon is an address and not a scheme. The manager can still
         // be built with it, so the mistake only shows when the model is used.
         embedded_stack(b, "127.0.0.1:8000/v1");
         return default_level_lines_of([&] {
           with_manager({.config = b.build()}, [](MemoryManager& manager) -> host::Task<void> {
             // `infer` is left at its default, so the add goes to the model and meets the bad URL.
             // The add does not throw; the cause is found in the log line.
             co_await manager.add(
                 {.user_id = "alice", .agent_id = "concierge", .messages = one_message("Alice drinks tea")});
           });
         });
       },
       {"memory_operation_failure_cause operation=memory.add error_type=ValueError cause=URL has no scheme (it must "
        "start with http:// or https://)"}},
      {"memory id copied with its line end, on update",
       [](Scene&) {
         return with_one_memory([](MemoryManager& manager, const std::string& id) -> host::Task<void> {
           // The id is a real one with a line end added, so nothing but the white space can be the
           // reason for the refusal. The message describes the id without quoting it, which keeps
           // it on one line.
           co_await manager.update(
               {.memory_id = id + "\n", .new_content = "Alice drinks coffee", .user_id = "alice", .agent_id = "concierge"});
         });
       },
       {"MemoryInputError: memory_id has white space at its ends (a line end or a space copied with it?); give the id "
        "exactly as the library answered it"}},
      {"memory id copied with its line end, on delete",
       [](Scene&) {
         return with_one_memory([](MemoryManager& manager, const std::string& id) -> host::Task<void> {
           // Deleting takes a list of ids, so the message also gives the position of the bad one,
           // [0].
           co_await manager.delete_(
               {.memory_ids = std::vector<std::string>{id + "\n"}, .user_id = "alice", .agent_id = "concierge"});
         });
       },
       {"MemoryInputError: memory_ids[0] has white space at its ends"}},
      {"no API key for the memory service",
       [](Scene&) { return refusal_of([] { MemoryManager manager({}); }); },
       {"MemoryConfigurationError: api_key is missing: pass api_key, set MEM0_API_KEY, or pass a configuration",
        "The memory configuration is invalid."}},
      {"an add without messages",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         embedded_stack(b, "http://127.0.0.1:9/v1");
         return refusal_of([&] {
           with_manager({.config = b.build()}, [](MemoryManager& manager) -> host::Task<void> {
             // `messages` is left out altogether. This is refused as a mistake, unlike the add of
             // a system message alone further down, which is accepted and stores nothing.
             co_await manager.add({.user_id = "alice", .agent_id = "concierge", .infer = false});
           });
         });
       },
       {"MemoryInputError: messages: none were given; an add takes a list of messages", "The memory request is invalid."}},
      {"a host beside a configuration",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         embedded_stack(b, "http://127.0.0.1:9/v1");
         // Each of the two settings would be fine without the other. Together they are refused,
         // because the configuration would win and the host would be ignored.
         return refusal_of([&] { MemoryManager manager({.host = "http://127.0.0.1:9", .config = b.build()}); });
       },
       {"MemoryConfigurationError: host is given beside a configuration: a configuration runs the memory engine in "
        "process, and the memory service at host would never be asked; pass host (with api_key) and no config"}},
      {"an empty collection name",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         // An empty name is not the same as no name: leaving the key out selects the default
         // collection, while '' is refused.
         store_setting(b, "collection_name", "");
         return refusal_of([&] { MemoryManager manager({.config = b.build()}); });
       },
       {"MemoryConfigurationError: memory_store.config.collection_name: must name a collection, got ''; leave it out "
        "for the store's default collection, or give a name"}},
      {"a store path with a space at its end",
       [](Scene& scene) {
         MemoryManagerConfigBuilder b;
         store_setting(b, "path", (scene.dir.path() / "memories.db ").string());
         const std::string said = refusal_of([&] { MemoryManager manager({.config = b.build()}); });
         // The folder must still be empty, which shows that the path is refused before the store
         // creates or opens a file. The wanted text is split around the temporary folder's name,
         // which differs between runs.
         EXPECT_TRUE(std::filesystem::is_empty(scene.dir.path()));
         return said;
       },
       {"MemoryConfigurationError: memory_store.config.path: got '", "memories.db ', which has white space at its "
        "ends, and the file would be named with it; give the path without it ('"}},
      {"a store path written as an SQLite URI",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         // The path suggested in the answer is this one without "file:" and without the query, so
         // 'file:/x/m.db?mode=ro' gives '/x/m.db'.
         store_setting(b, "path", "file:/x/m.db?mode=ro");
         const std::string said = refusal_of([&] { MemoryManager manager({.config = b.build()}); });
         // The name is relative, so this looks in the working directory, where opening the URI as
         // a plain file name would have needed a folder called "file:".
         EXPECT_FALSE(std::filesystem::exists("file:"));
         return said;
       },
       {"MemoryConfigurationError: memory_store.config.path: got 'file:/x/m.db?mode=ro', an SQLite URI: the path is "
        "opened as a plain file name (read and written), so a folder 'file:' would be made in the working directory; "
        "give the file's path ('/x/m.db')"}},
      {"a history path written as an SQLite URI",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         // Three slashes mean an empty authority followed by the absolute path, so the suggestion
         // must be '/x/history.db' and not '///x/history.db'.
         return refusal_of([&] { b.conversation_store_path("file:///x/history.db"); });
       },
       {"ValueError: conversation_store_path 'file:///x/history.db' is an SQLite URI, and the history is opened as a "
        "plain file name", "give the file's path ('/x/history.db')"}},
      {"a history path with a space at its end, set as the backend option",
       [](Scene& scene) {
         MemoryManagerConfigBuilder b;
         embedded_stack(b, "http://127.0.0.1:9/v1");
         // Setting the option directly goes around the check in `conversation_store_path`. The
         // path is then judged when the manager is built, hence MemoryConfigurationError in place
         // of ValueError.
         b.set_backend_option("history_db_path", (scene.dir.path() / "history.db ").string());
         return refusal_of([&] { MemoryManager manager({.config = b.build()}); });
       },
       {"MemoryConfigurationError: history_db_path: got '", "history.db ', which has white space at its ends"}},
      {"a history path naming a file that is no SQLite database",
       [](Scene& scene) {
         const std::filesystem::path notes = scene.dir.path() / "notes.txt";
         // The stream is a temporary, so the file is written and closed at the end of this
         // statement, before the manager opens it.
         std::ofstream(notes) << "Alice's notes, not a database: this line is longer than an SQLite header.\n";
         MemoryManagerConfigBuilder b;
         embedded_stack(b, "http://127.0.0.1:9/v1");
         b.conversation_store_path(notes.string());
         // Lines and refusal are both collected, so the case holds whichever way the failure of
         // the history reaches the user.
         return told_by([&] {
           with_manager({.config = b.build()}, [](MemoryManager& manager) -> host::Task<void> {
             co_await manager.add(
                 {.user_id = "alice", .agent_id = "concierge", .messages = one_message("Alice drinks tea"), .infer = false});
           });
         });
       },
       {"file is not a database: the history file '", "notes.txt' (history_db_path) is no SQLite database; give a "
        "path to a new file, or to one the library made"}},
      {"an empty API key for a self-hosted service",
       [](Scene& scene) {
         return told_by([&] {
           // An empty key is treated like an absent one, but the message says that one was given
           // and was empty. Here a host is named, and the failure is reported as part of
           // memory.initialize.
           with_manager({.api_key = "", .host = scene.server.base_url()}, [](MemoryManager& manager) -> host::Task<void> {
             co_await manager.list_memories({.user_id = "alice", .agent_id = "concierge"});
           });
         });
       },
       {"memory_operation_failure_cause operation=memory.initialize error_type=ValueError ",
        "cause=no API key (the one given is empty, and MEM0_API_KEY is unset or empty); pass the memory service's key "
        "as api_key, or set MEM0_API_KEY"}},
      {"an add of a system message alone",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         embedded_stack(b, "http://127.0.0.1:9/v1");
         return default_level_lines_of([&] {
           with_manager({.config = b.build()}, [](MemoryManager& manager) -> host::Task<void> {
             // A valid call that keeps nothing: one message comes in and none is stored, hence
             // message_count=1 and kept_count=0. The result is an empty list and no error, so the
             // log line is the only explanation the user gets.
             const auto added = co_await manager.add({.user_id = "alice",
                                                      .agent_id = "concierge",
                                                      .messages = std::vector<vesk_inference::Message>{
                                                          vesk_inference::Message::system("Answer briefly.")},
                                                      .infer = false});
             EXPECT_TRUE(added.empty());
           });
         });
       },
       {"memory_add_stores_nothing message_count=1 kept_count=0 cause=only system messages hold text, and system "
        "messages (instructions to the model) are never stored"}},
      {"retention switched on with a word the switch does not read",
       [](Scene&) {
         // An unread word counts as off, so a misspelt switch does not start retention. The
         // warning lists the words that do work.
         return maintenance_settings_told({{"MEMORY_RETENTION_ENABLED", "enabled"}},
                                          [](const auto& settings) { EXPECT_FALSE(settings.retention_enabled); });
       },
       {"memory_maintenance_env_value_unread variable=MEMORY_RETENTION_ENABLED value='enabled' read_as=off "
        "cause=MEMORY_RETENTION_ENABLED='enabled' is no value it reads, so it is taken as off; it takes 1, true, yes, "
        "y or on for on, and 0, false, no, n or off for off"}},
      {"retention days given with a unit",
       [](Scene&) {
         // The value is not cut down to its leading digits: "30d" gives the default 90, not 30.
         return maintenance_settings_told({{"MEMORY_RETENTION_DAYS", "30d"}},
                                          [](const auto& settings) { EXPECT_EQ(settings.retention_days, 90); });
       },
       {"memory_maintenance_env_value_unread variable=MEMORY_RETENTION_DAYS value='30d' read_as=the default 90 "
        "cause=MEMORY_RETENTION_DAYS='30d' is no value it reads, so it is taken as the default 90; it takes a whole "
        "number, such as 30 (no unit)"}},
      {"a task made and kept but never awaited",
       [](Scene&) {
         MemoryManagerConfigBuilder b;
         embedded_stack(b, "http://127.0.0.1:9/v1");
         return default_level_lines_of([&] {
           MemoryManager manager({.config = b.build()});
           // The task is destroyed at the end of the lambda without having run. It is declared
           // after the manager, so it goes first, while the manager still exists, and its line is
           // written inside the capture.
           host::Task<std::vector<vesk_core::Chunk>> kept = manager.add(
               {.user_id = "alice", .agent_id = "concierge", .messages = one_message("Alice drinks tea"), .infer = false});
         });
       },
       {"memory_task_never_started operation=memory.add cause=a task of MemoryManager was destroyed before it "
        "started, so the operation did nothing; a task runs only when awaited"}},
      {"a memory id in capitals",
       [](Scene&) {
         return default_level_lines_of([] {
           // The returned refusal is dropped because none is expected: an id that matches nothing
           // is answered with a log line. The capture also covers the add that stores the memory.
           with_one_memory([](MemoryManager& manager, const std::string& id) -> host::Task<void> {
             std::string shouted = id;
             // The conversion to unsigned char is needed because toupper is undefined for negative
             // values. The case relies on the id holding letters, as digits alone would still
             // match.
             std::transform(shouted.begin(), shouted.end(), shouted.begin(),
                            [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
             const std::optional<vesk_core::Chunk> updated = co_await manager.update(
                 {.memory_id = shouted, .new_content = "Alice drinks coffee", .user_id = "alice", .agent_id = "concierge"});
             // The update reports that nothing was changed by an empty optional. A match that
             // ignored case would return the memory and fail here.
             EXPECT_FALSE(updated.has_value());
           });
         });
       },
       {"not found in scope", "; ids match exactly, letter case included, and this one holds capital letters: give "
        "the id as the library answered it"}},
      {"a future read twice",
       [](Scene&) {
         host::EventLoop loop;
         // The loop needs a thread of its own, since `get` below waits on this thread for the
         // outcome.
         std::thread runner([&] { loop.run_forever(); });
         // The lambda is called at once and captures nothing, so the coroutine does not depend on
         // the closure, which is gone after this statement while the task may still be running.
         host::Future<int> answer = loop.submit([]() -> host::Task<int> { co_return 42; }());
         EXPECT_EQ(answer.get(), 42);
         // The first `get` took the outcome out of the future, so the second finds none and throws
         // instead of waiting for a value that will not come.
         const std::string said = refusal_of([&] { (void)answer.get(); });
         // The order matters: the loop is told to stop, the thread is joined once `run_forever`
         // has returned, and only then is the loop closed. Destroying the thread object unjoined
         // would end the program.
         loop.stop();
         runner.join();
         loop.close();
         return said;
       },
       {"RuntimeError: host::Future::get() on a future holding no outcome: get() gives the outcome once"}},
  };
  return all;
}

class NewUserMistakeTest : public ::testing::TestWithParam<Mistake> {
 protected:
  // A member of the fixture, so it is set up before the test body and lasts until after it. The
  // managers a case builds live entirely within that time.
  test_support::LoopbackManagerEnv env;
};

TEST_P(NewUserMistakeTest, IsToldWhatToChange) {
  const Mistake& c = GetParam();
  Scene scene;
  const std::string said = c.said(scene);
  // Taken by value because the placeholder is replaced in it, while the table's own text stays as
  // it is.
  for (std::string fragment : c.fragments) {
    if (const std::size_t at = fragment.find("{port}"); at != std::string::npos)
      fragment.replace(at, 6, std::to_string(scene.server.port()));
    EXPECT_NE(said.find(fragment), std::string::npos) << "told: " << said << "\nwanted: " << fragment;
  }
  // A refusal is one line: nothing the user gave (an id's line end) breaks it in two.
  if (!said.ends_with("\n")) EXPECT_EQ(said.find('\n'), std::string::npos) << said;
  // No file was made of a name meant as memory.
  EXPECT_FALSE(std::filesystem::exists(":MEMORY:"));
}

INSTANTIATE_TEST_SUITE_P(Cases, NewUserMistakeTest, ::testing::ValuesIn(mistakes()), [](const auto& info) {
  std::string name;
  // Test names may hold only letters, digits and underscores, and must be unique. "memory id
  // copied with its line end, on update" gets two underscores in a row for the comma and the
  // space, so two rows differing only in punctuation would clash.
  for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// ---- The node an Elasticsearch host and port name ----------------------------------------------

TEST(ElasticsearchNodeUrl, KeepsThePathAndPutsThePortInTheAuthority) {
  struct Case {
    const char* host;
    std::optional<std::string> port;
    bool use_ssl;
    const char* node;
  };
  const Case cases[] = {
      {"http://127.0.0.1/es", "9200", false, "http://127.0.0.1:9200/es"},
      {"http://127.0.0.1/es/", "9200", false, "http://127.0.0.1:9200/es"},
      {"127.0.0.1/es", "9200", true, "https://127.0.0.1:9200/es"},
      {"http://127.0.0.1:9200", "9200", false, "http://127.0.0.1:9200"},
      {"http://127.0.0.1:9200/es", std::nullopt, false, "http://127.0.0.1:9200/es"},
      {"localhost", "9200", false, "http://localhost:9200"},
      {" http://h:9200 ", std::nullopt, false, "http://h:9200"},
      {"http://elastic:pw@h/es", "9200", false, "http://elastic:pw@h:9200/es"},
      {"http://[::1]/es", "9200", false, "http://[::1]:9200/es"},
      {"http://[::1]:9200", "9200", false, "http://[::1]:9200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(clients::elasticsearch_node_url(c.host, c.port, c.use_ssl), c.node);
  }
}

TEST(ElasticsearchNodeUrl, RefusesWhatNamesNoOneNodeWithoutShowingAPassword) {
  struct Case {
    const char* host;
    std::optional<std::string> port;
    const char* said;
  };
  // The third row has credentials as well as two different ports. Its message must quote the host
  // for the user to recognise it, with the part before the @ shown as ***.
  const Case cases[] = {
      {"  ", "9200", "Elasticsearch host '  ' is blank"},
      {"http://h:9200/es", "9201", "names the port 9200 and the port 9201 is given beside it"},
      {"http://elastic:s3cret@h:9200", "9201", "Elasticsearch host 'http://***@h:9200' names the port 9200"},
      {"http://h/es?x=1", "9200", "carries a query or a fragment"},
      {"http://h/es", "0", "is given the port '0', not a number from 1 to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The URL is not used, only the refusal. If a host were accepted, the text would be empty and
    // the first check below would fail.
    const std::string said = refusal_of([&] { clients::elasticsearch_node_url(c.host, c.port, false); });
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    // Checked for each row, though only one holds this password. The check above matches just a
    // part of the message, so this one covers the rest of it.
    EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace new_user_mistakes_test
}  // namespace vesk_memory
