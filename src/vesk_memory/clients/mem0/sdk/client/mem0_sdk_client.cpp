// Mem0SDKClient's construction, engine start-up and runtime clean-up. The operations live in
// mem0_sdk_client_*.cpp.
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/library_cause.hpp"
#include "host/no_destructor.hpp"
#include "host/pyjson.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/utils/files.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "mem0/vector_stores/embedder_record.hpp"
#include "mem0/vector_stores/store_file.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client_cleanup.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client_detail.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/elasticsearch_node.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat.hpp"
#include "vesk_memory/prompts/prompts.hpp"
#include "vesk_memory/clients/mem0/sdk/inference/mem0_sdk_vesk_inference_runtime.hpp"

namespace vesk_memory::clients {

using namespace mem0_sdk_detail;

// One started engine and its clean-up guards. The loop-close hook holds it (not the client),
// so the hook stays valid when the client goes first, and a client that builds a new engine
// gets new guards, so the new engine is hooked and released too.
struct Mem0SDKClient::EngineRuntime {
  std::shared_ptr<mem0::AsyncMemory> engine;
  // The engine's "release_resources" and "close" members, taken when its client let it go before
  // its clean-up ran (let_engine_go): the clean-up calls these instead.
  std::vector<Mem0RuntimeCallable> left_releases;
  std::vector<Mem0RuntimeCallable> left_closes;
  std::shared_ptr<vesk_core::Logger> logger;
  // The client, until its destructor clears it.
  Mem0SDKClient* owner = nullptr;
  bool registered = false;
  bool completed = false;

  // The clean-up of this engine: runs once, whoever asks first.
  static host::Task<void> cleanup(std::shared_ptr<EngineRuntime> self) {
    // Test and set with no suspension point between them.
    if (self->completed) co_return;
    self->completed = true;
    std::optional<host::Value> root;
    if (self->engine) root.emplace(self->engine);
    // Every release first (they may still need what a close would end), then every close;
    // the graph is walked again because a release may change it.
    for (const Mem0RuntimeCallable& callback :
         root ? _collect_release_resources_callbacks(*root) : std::exchange(self->left_releases, {}))
      _invoke_cleanup_callback_on_background_loop(callback, self->logger, "release_resources");
    for (Mem0RuntimeCallable& callback : root ? _collect_close_callbacks(*root) : std::exchange(self->left_closes, {}))
      co_await _await_cleanup_callback(std::move(callback), self->logger, "close");
    self->engine = nullptr;
    // A client that has built a newer engine meanwhile keeps it.
    if (self->owner != nullptr && self->owner->_runtime == self) self->owner->_initialized = false;
  }

  // Drops the engine now, its vector store (and a store file's lock) with it unless an operation
  // still holds it, keeping what its clean-up has to call. What cannot be taken (out of memory)
  // is left to the members' own destructors.
  void let_engine_go() noexcept {
    if (!engine || completed) return;
    try {
      const host::Value root(engine);
      left_releases = _collect_release_resources_callbacks(root);
      left_closes = _collect_close_callbacks(root);
    } catch (...) {
      left_releases.clear();
      left_closes.clear();
    }
    engine = nullptr;
  }
};

namespace {

void check_options(const Mem0SDKClientOptions& options) {
  if (!host::truthy(options.config)) throw host::in_own_words(host::ValueError("config dict must be provided"));
  if (options.min_payloads_for_parallel_parse < 1)
    throw host::in_own_words(host::ValueError("min_payloads_for_parallel_parse must be >= 1"));
}

// The configuration with the client's instruction as the engine's "custom_instructions", when
// an instruction was given, the engine takes that key (2.0.0 or newer) and the configuration
// does not already set it (even to an empty value).
host::Value with_custom_instructions(host::Value config, const std::optional<std::string>& given) {
  if (!given.has_value() || !is_mem0ai_v2_or_newer()) return config;
  if (!config.is_map() || config.contains(CUSTOM_INSTRUCTIONS_KEY)) return config;
  // The template's fallback: an empty instruction stands for the default prompt.
  config[CUSTOM_INSTRUCTIONS_KEY] = given->empty() ? std::string(default_instruction_prompt) : *given;
  return config;
}

// The runner over the process-wide background loop (one for every client).
class BackgroundLoopAwaitableRunner final : public AwaitableRunner {
 protected:
  void run_task(host::Task<void> task) override { run_awaitable_on_background_loop(std::move(task)); }
};

}  // namespace

ResolvedSdkCompatConfig Mem0SDKClient::_checked_compat_config(const Options& options) {
  check_options(options);
  return resolve_sdk_compat_config(options.config);
}

Mem0SDKClient::Mem0SDKClient(Options options, const host::Clock& clock)
    : Mem0SDKClient(options, _checked_compat_config(options), clock) {}

Mem0SDKClient::Mem0SDKClient(const Options& options, ResolvedSdkCompatConfig resolved,
                             const host::Clock& clock)
    : Mem0BaseClient("Mem0SDKClient",
                     {.instruction = options.instruction,
                      .timeout_sec = options.timeout_sec,
                      .operation_timeout_sec = options.operation_timeout_sec,
                      // The engine has always written every lane's marker.
                      .store_lanes = LaneMarking::every_row},
                     clock),
      raw_config(options.config),
      config(with_custom_instructions(std::move(resolved.config), options.instruction)),
      sdk_compat_options(resolved.options),
      min_payloads_for_parallel_parse(options.min_payloads_for_parallel_parse),
      _has_custom_instruction(options.instruction.has_value()) {}

Mem0SDKClient::~Mem0SDKClient() {
  if (!_runtime) return;
  _runtime->owner = nullptr;
  // The loop's close may come much later, or never: the store file is let go now.
  _runtime->let_engine_go();
}

void Mem0SDKClient::_release_without_waiting() noexcept {
  if (!_runtime) return;
  _runtime->let_engine_go();
  if (!_runtime->engine) _initialized = false;
}

std::string Mem0SDKClient::_failure_endpoint() const {
  const host::Value* store = config.find("vector_store");
  if (store == nullptr || !store->is_map()) return {};
  const host::Value* provider = store->find("provider");
  const host::Value* settings = store->find("config");
  if (provider == nullptr || !provider->is_string() || provider->as_string() != "elasticsearch") return {};
  if (settings == nullptr || !settings->is_map()) return {};
  const host::Value* address = settings->find("host");
  const host::Value* port = settings->find("port");
  if (address == nullptr || !address->is_string()) return {};
  // The node the store's client dials, by the same rule.
  const host::Value* use_ssl = settings->find("use_ssl");
  try {
    return mem0_endpoint_text(elasticsearch_node_url(
        address->as_string(),
        port != nullptr && port->is_int() ? std::optional(std::to_string(port->as_int())) : std::nullopt,
        use_ssl != nullptr && use_ssl->is_bool() && use_ssl->as_bool()));
  } catch (const host::ValueError&) {
    return {};  // no node: the store was never built, and its error says why
  }
}

std::optional<std::string> Mem0SDKClient::memory_collection() const {
  const host::Value* store = config.find("vector_store");
  if (store == nullptr || !store->is_map()) return std::nullopt;
  const host::Value* provider = store->find("provider");
  if (provider == nullptr || !provider->is_string()) return std::nullopt;
  const host::Value* settings = store->find("config");
  const host::Value* name = settings != nullptr && settings->is_map() ? settings->find("collection_name") : nullptr;
  return provider->as_string() + "/" + (name != nullptr && name->is_string() ? name->as_string() : std::string());
}

bool Mem0SDKClient::scores_are_cosines() const {
  const host::Value* store = config.find("vector_store");
  if (store == nullptr || !store->is_map()) return false;
  const host::Value* provider = store->find("provider");
  if (provider == nullptr || !provider->is_string()) return false;
  if (provider->as_string() == "memory") return true;
  if (provider->as_string() != "elasticsearch") return false;
  const host::Value* settings = store->find("config");
  const host::Value* custom = settings != nullptr && settings->is_map() ? settings->find("custom_search_query") : nullptr;
  return custom == nullptr || custom->is_null();
}

std::vector<std::string> Mem0SDKClient::_failure_secrets() const {
  std::vector<std::string> secrets;
  for (std::string_view section : {"vector_store", "embedder", "llm"}) {
    const host::Value* entry = config.find(section);
    const host::Value* settings = entry != nullptr && entry->is_map() ? entry->find("config") : nullptr;
    if (settings == nullptr || !settings->is_map()) continue;
    for (const auto& [name, value] : settings->as_map()) {
      if ((name == "api_key" || name == "password") && value.is_string()) secrets.push_back(value.as_string());
    }
  }
  return secrets;
}

std::shared_ptr<mem0::AsyncMemory> Mem0SDKClient::engine() const noexcept {
  return _runtime ? _runtime->engine : nullptr;
}

std::shared_ptr<mem0::MemoryVectorStore> Mem0SDKClient::in_memory_store() const {
  std::lock_guard lock(_kept_store_mutex);
  return std::dynamic_pointer_cast<mem0::MemoryVectorStore>(_kept_store);
}

void Mem0SDKClient::share_in_memory_store(std::shared_ptr<mem0::MemoryVectorStore> store) {
  if (!store || _runtime) return;
  std::lock_guard lock(_kept_store_mutex);
  if (!_kept_store) _kept_store = std::move(store);
}

std::shared_ptr<mem0::AsyncMemory> Mem0SDKClient::_require_engine(std::string_view operation) const {
  std::shared_ptr<mem0::AsyncMemory> started = engine();
  if (!started)
    throw host::in_own_words(host::AttributeError("'NoneType' object has no attribute '" + std::string(operation) + "'"));
  return started;
}

std::shared_ptr<AwaitableRunner> Mem0SDKClient::get_retrieval_reranker_awaitable_runner() {
  static host::NoDestructor<std::shared_ptr<AwaitableRunner>> runner(
      std::make_shared<BackgroundLoopAwaitableRunner>());
  return *runner;
}

// ---- Start-up ----------------------------------------------------------------------------------

struct Mem0SDKClient::EngineBuild {
  std::shared_ptr<mem0::AsyncMemory> engine;
  // The build's error; the patch holds the build took are released by then.
  std::exception_ptr failure;
};

Mem0SDKClient::EngineBuild Mem0SDKClient::_build_engine(const host::Value& config,
                                                        const Mem0SDKCompatOptions& options,
                                                        std::shared_ptr<mem0::VectorStoreBase> kept_store) {
  SdkCompatInstallation installation;
  EngineBuild build;
  try {
    installation = install_sdk_compat_patches(config, options);
    build.engine = mem0::AsyncMemory::from_config(config, std::move(kept_store));
    // The patches other clients installed serve this engine only as far as our switches say.
    bind_sdk_compat_options(build.engine, options);
  } catch (...) {
    build.failure = std::current_exception();
  }
  // Only the holds this build took: other clients' engines keep their patches.
  if (build.failure) uninstall_sdk_compat_patches(installation);
  return build;
}

host::Task<void> Mem0SDKClient::_init_client() {
  // Built on a worker thread: the build waits for the engine's stores. The job holds copies,
  // never the client. A build whose task ended cancelled never ran to an outcome (its loop went
  // away under it), nor will an unfinished one whose loop was closed (that loop never runs
  // again), so a new one starts.
  if (!_pending_build.valid() || _pending_build.cancelled() ||
      (!_pending_build_loop.open() && !_pending_build.done())) {
    auto job = [config = config, options = sdk_compat_options, kept = _kept_store] {
      return _build_engine(config, options, kept);
    };
    _pending_build = host::create_task(host::to_thread(std::move(job)));
    _pending_build_loop = host::LoopRef(*host::current_loop());
  }
  // Shielded: a cancelled caller stops waiting while the build runs on, and the next start
  // takes its outcome instead of building a second engine beside it.
  const host::TaskHandle<EngineBuild> pending = _pending_build;
  EngineBuild build;
  std::exception_ptr release_failure;
  try {
    build = co_await host::shield(pending.wait());
  } catch (const host::CancelledError&) {
    throw;  // the caller's own cancellation: the build runs on for the next start
  } catch (...) {
    release_failure = std::current_exception();  // releasing a failed build's patches failed
  }
  _pending_build = {};
  if (release_failure) std::rethrow_exception(release_failure);
  if (build.failure) {
    // The class only: the text may quote configuration values. At debug level the text
    // follows, credentials masked, for whoever is looking into it.
    _logger->error("Failed to initialize Memory SDK (%s)", error_type_name(build.failure));
    if (_logger->is_enabled_for(vesk_core::LogLevel::debug)) {
      _logger->debug("Failed to initialize Memory SDK (%s): %s", error_type_name(build.failure),
                     mem0_masked_message(build.failure));
    }
    _raise_start_failure(build.failure);
  }

  if (!_kept_store) {
    const auto* store = dynamic_cast<const mem0::MemoryVectorStore*>(build.engine->vector_store().get());
    if (store != nullptr && !store->kept_in_file()) {
      std::lock_guard lock(_kept_store_mutex);
      _kept_store = build.engine->vector_store();
    }
  }
  auto runtime = std::make_shared<EngineRuntime>();
  runtime->engine = std::move(build.engine);
  runtime->logger = _logger;
  runtime->owner = this;
  if (_runtime) _runtime->owner = nullptr;  // the previous engine's hook no longer speaks for us
  _runtime = std::move(runtime);
  _logger->debug("Mem0 SDK AsyncMemory client initialized successfully");
  _register_runtime_cleanup();
  co_return;
}

void Mem0SDKClient::_raise_start_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const mem0::StoreInUseError& in_use) {
    // Another process holds the store file: the host's to resolve, not an empty answer.
    throw MemoryOperationError({.message = in_use.what(),
                                .debug_info = {{"class_name", "MemoryOperationError"},
                                               {"operation", "memory.start"},
                                               {"constraint", "one_process_per_store_file"}}});
  } catch (const mem0::ForeignDatabaseError& foreign) {
    // Another program's database: written to, it would get the engine's tables beside its own.
    throw MemoryOperationError({.message = foreign.what(),
                                .debug_info = {{"class_name", "MemoryOperationError"},
                                               {"operation", "memory.start"},
                                               {"constraint", "library_tables_only"}}});
  } catch (const mem0::DamagedDatabaseError& damaged) {
    // A damaged store or history file: its answers would be wrong and writes spread the damage.
    throw MemoryOperationError({.message = damaged.what(),
                                .debug_info = {{"class_name", "MemoryOperationError"},
                                               {"operation", "memory.start"},
                                               {"constraint", "intact_store_file"}}});
  } catch (const mem0::EmbedderMismatchError& mismatch) {
    // The store's vectors are another embedder's: searches would find nothing, with no word.
    throw MemoryConfigurationError({.message = mismatch.what(),
                                    .debug_info = {{"class_name", "MemoryConfigurationError"},
                                                   {"operation", "memory.start"},
                                                   {"constraint", "one_embedder_per_store"}}});
  } catch (const mem0::StoreFileLinkedError& linked) {
    // A store file with other names, which the store will not serve: the same.
    throw MemoryOperationError({.message = linked.what(),
                                .debug_info = {{"class_name", "MemoryOperationError"},
                                               {"operation", "memory.start"},
                                               {"constraint", "one_name_per_store_file"}}});
  }
}

// ---- Runtime clean-up ----------------------------------------------------------------------------

void Mem0SDKClient::_register_runtime_cleanup() {
  if (!_runtime || _runtime->registered) return;
  host::EventLoop* loop = host::current_loop();
  if (loop == nullptr) throw host::in_own_words(host::RuntimeError("no running event loop"));
  std::shared_ptr<EngineRuntime> runtime = _runtime;
  _register_loop_cleanup_callback(
      *loop, [runtime]() -> host::Task<void> { return EngineRuntime::cleanup(runtime); }, _logger);
  runtime->registered = true;
}

host::Task<void> Mem0SDKClient::_cleanup_runtime_resources() {
  if (!_runtime) {
    // Never started: nothing to release.
    _initialized = false;
    co_return;
  }
  co_await EngineRuntime::cleanup(_runtime);
}

}  // namespace vesk_memory::clients
