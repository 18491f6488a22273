// vesk_demo: the library at work with no network and no service to start.
//
//   make demo            # second run: sees what the first one stored
//   make demo FRESH=1    # starts from empty files
//
// It builds a MemoryManager on the embedded default (the in-process engine, its "memory" vector
// store and its history kept in SQLite files under --data-dir, the local hashing embedder), then
// walks two users through add, search, keyword listing, importance, update and delete, printing
// each step. Without a language model the engine stores messages as given (infer off); with
// OPENAI_API_KEY (and optionally OPENAI_BASE_URL, VESK_DEMO_LLM_MODEL) set it extracts facts.
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_inference/openai_lm_invoker.hpp"
#include "vesk_memory/builder/builder.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace {

namespace fs = std::filesystem;
using host::Json;
using vesk_core::Chunk;
using vesk_inference::Message;
using vesk_memory::MemoryManager;

// Runs a fixed ten-step story for two users against one memory manager and prints the rows each
// step returns. main parses the options, prepares the data directory, picks a language model from
// the environment, builds the manager through demo_config and runs scenario on an event loop. The
// steps depend on their order: the updates and the delete use ids returned by the first two adds.
// AGENT goes with each request, so what one step stores is visible to the next.
constexpr const char* AGENT = "concierge";
// Shared by the embedder and the store's embedding_model_dims, which must agree on the vector
// width. It is cast where the builder wants another integer type.
constexpr std::size_t EMBEDDING_DIMS = 256;

struct DemoOptions {
  fs::path data_dir = "demo-data";
  bool fresh = false;
};

// Treats a variable that is set but empty as unset, so OPENAI_API_KEY= selects the run without a
// model instead of sending an empty key.
std::optional<std::string> env_text(const char* name) {
  auto value = host::getenv(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The OpenAI-compatible model named by the environment, or null without OPENAI_API_KEY.
std::shared_ptr<vesk_inference::BaseLMInvoker> language_model() {
  const auto api_key = env_text("OPENAI_API_KEY");
  if (!api_key) return nullptr;
  vesk_inference::OpenAILMInvoker::Options options{
      .model_name = env_text("VESK_DEMO_LLM_MODEL").value_or("gpt-4o-mini"), .api_key = *api_key};
  // Assigned only when the variable has text; otherwise the default in Options stays in place.
  if (auto base_url = env_text("OPENAI_BASE_URL")) options.base_url = *base_url;
  return std::make_shared<vesk_inference::OpenAILMInvoker>(std::move(options));
}

// Takes the model by value and moves it into the builder. A null pointer is a valid argument and
// selects the setup without a model.
vesk_memory::builder::MemoryManagerConfig demo_config(const DemoOptions& options,
                                                      std::shared_ptr<vesk_inference::BaseLMInvoker> lm) {
  auto embedder = std::make_shared<vesk_inference::HashingEMInvoker>(
      vesk_inference::HashingEMInvoker::Options{.dimensions = EMBEDDING_DIMS});
  vesk_memory::builder::MemoryManagerConfigBuilder builder;
  // The path has to lie inside data_dir, as does the history file below: that directory is what
  // main creates and what --fresh removes.
  builder.memory_store.register_("memory", host::Value::Map{{"collection_name", "demo"},
                                                           {"embedding_model_dims", static_cast<int>(EMBEDDING_DIMS)},
                                                           {"path", (options.data_dir / "memories.db").string()}});
  builder.embedding.register_(embedder, {.embedding_dims = static_cast<std::int64_t>(EMBEDDING_DIMS)});
  if (lm) {
    builder.llm.register_(std::move(lm));
  } else {
    builder.llm.no_model();  // adds store the messages as given
  }
  builder.conversation_store_path((options.data_dir / "history.db").string());
  return builder.build();
}

void print_rows(std::string_view title, const std::vector<Chunk>& rows) {
  std::cout << title << " (" << rows.size() << ")\n";
  for (const Chunk& row : rows) {
    // Shortens the id for display only. An id under eight characters is printed whole, since
    // substr stops at the end of the string.
    std::cout << "  - " << row.content.value_or("") << "  [id " << row.id.substr(0, 8);
    // A row without a score prints no score at all, while a score of 0 prints as 0.00. The fixed
    // format and the precision stay set on std::cout after this line.
    if (row.score) std::cout << ", score " << std::fixed << std::setprecision(2) << *row.score;
    const Json& metadata = row.metadata;
    // The type is checked first because value() with a key works only on an object. An object
    // without the key counts as not important.
    if (metadata.is_object() && metadata.value("is_important", false)) std::cout << ", important";
    std::cout << "]\n";
  }
}

// The user and the messages are taken by value so that the coroutine frame owns them across the
// await. The manager is only referenced and must outlive the task.
host::Task<std::vector<Chunk>> remember(MemoryManager& manager, std::string user, std::vector<Message> messages,
                                        bool infer) {
  co_return co_await manager.add(
      {.user_id = std::move(user), .agent_id = AGENT, .messages = std::move(messages), .infer = infer});
}

host::Task<std::vector<Chunk>> everything_of(MemoryManager& manager, std::string user) {
  co_return co_await manager.list_memories({.user_id = std::move(user), .agent_id = AGENT});
}

// Returns the exit status: 1 when either add yields no rows, 0 after the last step.
host::Task<int> scenario(MemoryManager& manager, bool infer) {
  // Both lists are read before the first add, so the printed counts cover earlier runs only.
  const auto alice_before = co_await everything_of(manager, "alice");
  const auto bob_before = co_await everything_of(manager, "bob");
  std::cout << "Earlier runs left " << alice_before.size() << " memories for alice and " << bob_before.size()
            << " for bob.\n\n";

  const auto alice = co_await remember(manager, "alice",
                                       {Message::user("I drink green tea every morning."),
                                        Message::user("I am allergic to peanuts."),
                                        Message::user("I work as a nurse in Oslo.")},
                                       infer);
  print_rows("1. Added for alice", alice);
  const auto bob = co_await remember(
      manager, "bob", {Message::user("I drink black coffee."), Message::user("I play chess on Sundays.")}, infer);
  print_rows("2. Added for bob", bob);
  // The later steps index into both vectors, with alice[0] and bob.back(), so neither may be empty
  // past this point. A model that extracts no facts can lead here.
  if (alice.empty() || bob.empty()) {
    std::cout << "Nothing was stored; stopping.\n";
    co_return 1;
  }

  // This search and the next send the same words and limits and differ only in user_id, so any
  // difference in the rows comes from the user's scope.
  print_rows("3. alice searches \"what does she drink\"",
             co_await manager.search({.query = "what does she drink", .user_id = "alice", .agent_id = AGENT,
                                      .threshold = 0.0, .top_k = 3}));
  print_rows("4. bob searches the same words (he never sees alice's memories)",
             co_await manager.search({.query = "what does she drink", .user_id = "bob", .agent_id = AGENT,
                                      .threshold = 0.0, .top_k = 3}));
  print_rows("5. alice's memories containing \"peanuts\"",
             co_await manager.list_memories({.user_id = "alice", .agent_id = AGENT, .keywords = Json("peanuts")}));

  // When the rows follow the messages, alice[1] is the peanut memory. If extraction returned a
  // single fact, alice[0] is used and the index stays in range. The reference remains valid across
  // the awaits because alice lives in the coroutine frame and is const.
  const Chunk& allergy = alice.size() > 1 ? alice[1] : alice[0];
  (void)co_await manager.update({.memory_id = allergy.id, .user_id = "alice", .agent_id = AGENT, .is_important = true});
  print_rows("6. alice marks the allergy important; a search about work still brings it first",
             co_await manager.search({.query = "where does she work", .user_id = "alice", .agent_id = AGENT,
                                      .threshold = 0.0, .top_k = 2, .include_important = true}));

  // Works on the first row from step 1, which is the tea memory when rows follow the messages.
  // With only one row, it is the same memory that step 6 marked.
  const auto updated = co_await manager.update(
      {.memory_id = alice[0].id, .new_content = "I drink jasmine tea every morning.", .user_id = "alice",
       .agent_id = AGENT});
  // The update may return nothing; the step then prints its title with a count of 0.
  print_rows("7. alice's tea memory updated", updated ? std::vector<Chunk>{*updated} : std::vector<Chunk>{});

  // The chess message was sent last, so its row is taken from the end of the list. Only the row
  // added in this run is named, so a copy left by an earlier run is not part of the request.
  print_rows("8. bob deletes his chess memory",
             co_await manager.delete_({.memory_ids = std::vector<std::string>{bob.back().id}, .user_id = "bob",
                                       .agent_id = AGENT}));

  print_rows("9. alice now", co_await everything_of(manager, "alice"));
  print_rows("10. bob now", co_await everything_of(manager, "bob"));
  // Awaited as the last step, since main closes the loop as soon as this coroutine returns.
  co_await manager.aclose();
  co_return 0;
}

// Accepts the options in any order, and a repeated --data-dir keeps the last value. Anything
// unknown throws the usage text, and so does --data-dir as the final argument, because i + 1 <
// argc fails there.
DemoOptions parse(int argc, char** argv) {
  DemoOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--fresh") {
      options.fresh = true;
    } else if (arg == "--data-dir" && i + 1 < argc) {
      // The increment consumes the value, so the loop does not read it as an option. For
      // --data-dir --fresh, the directory is named "--fresh" and fresh stays false.
      options.data_dir = argv[++i];
    } else {
      throw host::ValueError("usage: vesk_demo [--data-dir DIR] [--fresh]");
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const DemoOptions options = parse(argc, argv);
    // Deletes the directory with everything in it, not just the two database files. It must run
    // before the manager opens them; a directory that does not exist is no error.
    if (options.fresh) fs::remove_all(options.data_dir);
    fs::create_directories(options.data_dir);

    auto lm = language_model();
    // Recorded now because lm is moved into demo_config below and is null afterwards. The banner
    // also reads the model name before that move, and only when there is a model.
    const bool infer = lm != nullptr;
    std::cout << "vesk_memory demo: data in " << options.data_dir.string() << ", "
              << (infer ? "facts extracted by " + lm->model_name() : std::string("messages stored as given"))
              << ", local hashing embedder\n\n";

    // Declared before the loop and kept until the end of the block, so it outlives the coroutine
    // that refers to it.
    MemoryManager manager({.config = demo_config(options, std::move(lm))});
    host::EventLoop loop;
    const int status = loop.run_until_complete(scenario(manager, infer));
    loop.close();
    return status;
  } catch (const host::Exception& error) {
    std::cerr << "vesk_demo: " << error.class_name() << ": " << error.message() << "\n";
    return 1;
  }
}
