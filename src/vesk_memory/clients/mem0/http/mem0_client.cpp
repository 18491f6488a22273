#include "vesk_memory/clients/mem0/http/mem0_client.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "host/env.hpp"
#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/value.hpp"
#include "http/errors.hpp"
#include "mem0/memory_client.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/clients/mem0/http/mem0_add_bounds.hpp"
#include "vesk_memory/clients/mem0/http/mem0_hosted_provider.hpp"
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_client.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {

namespace {

using host::Json;

constexpr std::string_view PROJECT_LOOKUP_OPERATION = "memory.project_lookup";

// The "name" of a project answer: nothing when absent or null; otherwise its str() (a text
// as it is).
std::optional<std::string> project_name(const Json& project) {
  auto it = project.find("name");
  if (it == project.end() || it->is_null()) return std::nullopt;
  return host::py_str(*it);
}

// Logs one failed project lookup as its kind says. `limit_passed`: the lookup's time limit
// had passed when it failed. Returns the public error to raise for a lookup refused as
// unauthorised (Mem0AuthError), else nothing: every other failure ends with its log line.
std::exception_ptr report_project_lookup_failure(vesk_core::Logger& logger,
                                                 const std::exception_ptr& failure,
                                                 bool limit_passed) {
  try {
    std::rethrow_exception(failure);
  } catch (const host::TimeoutError&) {
    logger.warning("Failed to get project info: request timed out");
  } catch (const http::TimeoutException& error) {
    // The platform client's per-step limit is the lookup's limit too, so when a request hangs
    // both pass together and either may end the wait first; past the lookup's limit, the
    // time-out is the lookup's.
    if (limit_passed)
      logger.warning("Failed to get project info: request timed out");
    else
      logger.warning("Failed to get project info: HTTP error (%s)", error.class_name());
  } catch (const http::HTTPStatusError& error) {
    std::exception_ptr normalized = resolve_mem0_error(failure, PROJECT_LOOKUP_OPERATION);
    const auto* public_error = dynamic_cast<const BaseMemoryError*>(host::as_base_exception(normalized));
    const std::string code = public_error != nullptr ? public_error->code() : std::string();
    if (dynamic_cast<const Mem0AuthError*>(public_error) != nullptr) {
      logger.error("memory_project_lookup_failed error_code=%s error_type=%s", code,
                   error.class_name());
      // Raised by the caller on its own: the public error keeps no link to the raw one.
      return normalized;
    }
    logger.warning("memory_project_lookup_failed error_code=%s error_type=%s", code,
                   error.class_name());
  } catch (const http::HTTPError& error) {
    logger.warning("Failed to get project info: HTTP error (%s)", error.class_name());
  } catch (const host::OSError& error) {
    logger.warning("Failed to get project info: network error (%s)", error.class_name());
  } catch (const host::Exception& error) {
    logger.warning("Failed to get project info: unexpected error (%s)", error.class_name());
  }
  return nullptr;
}

}  // namespace

Mem0Client::Mem0Client(Options options)
    : Mem0BaseClient("Mem0Client",
                     {.instruction = std::move(options.instruction),
                      .timeout_sec = options.timeout_sec,
                      .operation_timeout_sec = options.operation_timeout_sec}),
      api_key(std::move(options.api_key)),
      host(std::move(options.host)) {}

Mem0Client::~Mem0Client() = default;

host::Task<std::vector<vesk_core::Chunk>> Mem0Client::add(AddArgs args) {
  refuse_unanswerable_add(args);
  co_return co_await Mem0BaseClient::add(std::move(args));
}

// ---- Start-up ------------------------------------------------------------------------------

std::shared_ptr<Mem0Provider> Mem0Client::_create_provider() const {
  // The client's own limit applies to every request, not the REST clients' long default.
  if (host::is_set(host)) {
    return std::make_shared<AsyncSelfHostedMemoryClient>(AsyncSelfHostedMemoryClient::Options{
        .api_key = api_key, .host = host, .timeout = std::chrono::seconds(timeout_sec)});
  }
  return std::make_shared<Mem0HostedProvider>(std::make_shared<mem0::AsyncMemoryClient>(
      api_key, mem0::AsyncMemoryClientOptions{.timeout = std::chrono::seconds(timeout_sec)}));
}

std::string Mem0Client::_failure_endpoint() const {
  return mem0_endpoint_text(host::is_set(host) ? *host : mem0::default_api_host());
}

std::vector<std::string> Mem0Client::_failure_secrets() const { return {api_key}; }

host::Task<void> Mem0Client::_init_client() {
  client = _create_provider();
  co_await _retrieve_app_id();
}

host::Task<void> Mem0Client::_retrieve_app_id() {
  if (!client) co_return;

  auto* lookup = dynamic_cast<Mem0ProjectCapability*>(client.get());
  if (lookup == nullptr) {
    // A provider without a project (a self-hosted server): nothing to look up, and nothing
    // amiss, so no warning on every manager's first operation.
    _logger->debug("memory_project_lookup_skipped cause=the memory service has no project, so no app_id is set");
    app_id = std::nullopt;
    co_return;
  }

  // Keep the provider alive across the wait even if `client` is replaced meanwhile.
  std::shared_ptr<Mem0Provider> provider = client;
  const auto limit = std::chrono::seconds(timeout_sec);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Json project;
  std::exception_ptr failure;
  try {
    project = co_await host::wait_for(lookup->get_project(), limit);
  } catch (const host::Exception&) {
    // Only the ordinary family: cancellation passes through.
    failure = std::current_exception();
  }
  if (failure) {
    const bool limit_passed = std::chrono::steady_clock::now() >= deadline;
    if (std::exception_ptr raised = report_project_lookup_failure(*_logger, failure, limit_passed))
      std::rethrow_exception(raised);
    app_id = std::nullopt;
  } else if (!host::truthy(project)) {
    app_id = std::nullopt;
  } else if (!project.is_object()) {
    // Any other truthy answer has no "name" to read.
    _logger->warning("Failed to get project info: unexpected error (%s)", "AttributeError");
    app_id = std::nullopt;
  } else {
    app_id = project_name(project);
  }
}

// ---- Template hooks ------------------------------------------------------------------------

host::Task<void> Mem0Client::_handle_update(std::string memory_id, Json& update_payload,
                                            std::optional<std::string> new_content) {
  // Keep the provider alive across the fetch even if `client` is replaced meanwhile.
  std::shared_ptr<Mem0Provider> provider = client;
  Mem0UpdateTextSourceCapability* source = provider ? provider->as_update_text_source() : nullptr;
  // Empty text is new content: only an update without any leaves the stored text to fetch.
  if (source == nullptr || new_content.has_value()) co_return;

  _logger->debug("[update] Fetching current content for self-hosted memory " + memory_id);
  const Json current = co_await source->get(memory_id);
  if (!current.is_object())
    throw host::in_own_words(host::AttributeError("'" + std::string(host::py_type_name(current)) + "' object has no attribute 'get'"));
  // The text read back is written into the caller's memory: it must be that memory's.
  if (auto id = current.find("id"); id != current.end() && !(id->is_string() && *id == memory_id))
    throw host::in_own_words(host::ValueError("the stored memory read for the update names another memory"));

  Json text = nullptr;
  if (auto it = current.find("memory"); it != current.end() && host::truthy(*it)) {
    text = *it;
  } else if (auto it = current.find("content"); it != current.end() && host::truthy(*it)) {
    text = *it;
  } else if (auto it = current.find("text"); it != current.end()) {
    text = *it;
  }
  // Set even when null: the key is present either way, replacing any "text" already there.
  update_payload["text"] = std::move(text);
}

bool Mem0Client::_backend_rerank_flag(bool rerank) const {
  if (client && client->reranks_natively()) return rerank;
  return Mem0BaseClient::_backend_rerank_flag(rerank);
}

}  // namespace vesk_memory::clients
