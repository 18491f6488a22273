#include "vesk_memory/clients/mem0/core/mem0_operation_logging.hpp"

#include <cassert>
#include <string>
#include <vector>

#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "http/errors.hpp"
#include "mem0/vector_stores/store_file.hpp"
#include "vesk_inference/embedding_answer_error.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_errors.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/utils/ids_for_log.hpp"

namespace vesk_memory::clients {

std::string mem0_chunk_log_text(const vesk_core::Chunk& chunk) {
  return "id=" + host::py_repr_text(chunk.id) +
         " content=" + (chunk.content ? host::py_repr_text(*chunk.content) : "None") +
         " metadata=" + host::py_repr(chunk.metadata) +
         " score=" + (chunk.score ? host::py_str(*chunk.score) : "None");
}

bool is_mem0_base_client_exception(const host::BaseException& error) noexcept {
  // KeyError and IndexError are LookupErrors, ValidationError a ValueError and
  // NotImplementedError a RuntimeError; they are listed for the reader.
  const host::BaseException* e = &error;
  return dynamic_cast<const host::AttributeError*>(e) || dynamic_cast<const host::ImportError*>(e) ||
         dynamic_cast<const host::KeyError*>(e) || dynamic_cast<const host::LookupError*>(e) ||
         dynamic_cast<const host::RuntimeError*>(e) || dynamic_cast<const host::TypeError*>(e) ||
         dynamic_cast<const host::ValidationError*>(e) || dynamic_cast<const host::ValueError*>(e);
}

bool is_mem0_operation_fallback_failure(const host::BaseException& error, bool store_in_process) noexcept {
  if (is_mem0_base_client_exception(error)) return true;
  if (!store_in_process) return false;
  // The engine's own failures: every ordinary error but the library's public ones, which
  // keep their meaning (a failed start-up, a caller's input).
  return dynamic_cast<const host::Exception*>(&error) != nullptr &&
         dynamic_cast<const BaseMemoryError*>(&error) == nullptr;
}

bool is_mem0_base_client_exception(const std::exception_ptr& error) noexcept {
  const host::BaseException* known = host::as_base_exception(error);
  return known && is_mem0_base_client_exception(*known);
}

namespace detail {

std::optional<std::string> mem0_log_text(MemoryScope scope) { return str(scope); }

std::optional<std::string> mem0_log_text(const std::set<MemoryScope>& scopes) {
  if (scopes.empty()) return "set()";
  std::string text = "{";
  for (MemoryScope scope : scopes) {  // std::set keeps USER before ASSISTANT
    if (text.size() > 1) text += ", ";
    text += host::py_repr_text(str(scope));
  }
  return text + "}";
}

std::optional<std::string> mem0_log_text(const std::vector<std::string>& texts) {
  std::string text = "[";
  for (const std::string& item : texts) {
    if (text.size() > 1) text += ", ";
    text += host::py_repr_text(item);
  }
  return text + "]";
}

std::optional<std::string> mem0_log_text(const host::Json& value) {
  if (value.is_null()) return std::nullopt;
  return host::py_str(value);
}

std::optional<std::string> mem0_log_text(const host::Value& value) {
  if (value.is_null()) return std::nullopt;
  return host::py_str(value);
}

}  // namespace detail

std::exception_ptr Mem0OperationLogging::_normalize_provider_error(
    std::string_view operation, const std::exception_ptr& error) const {
  std::exception_ptr normalized_error = resolve_mem0_error(error, operation);
  const auto* normalized =
      dynamic_cast<const vesk_core::BaseError*>(host::as_base_exception(normalized_error));
  _logger->error("memory_provider_operation_failed operation=%s error_code=%s error_type=%s",
                 operation, normalized ? normalized->code() : std::string(),
                 error_type_name(error));
  _log_failure_cause(operation, error);
  return normalized_error;
}

void Mem0OperationLogging::_raise_normalized_error(const std::exception_ptr& normalized_error) {
  if (!normalized_error)
    throw host::in_own_words(host::AssertionError("Normalized provider error must be set after exception handling."));
  std::rethrow_exception(normalized_error);
}

bool Mem0OperationLogging::_logs_method_start() const {
  return _logger->is_enabled_for(vesk_core::LogLevel::debug);
}

void Mem0OperationLogging::_log_method_start(std::string_view method_name,
                                             const std::vector<Mem0LogField>& kwargs) const {
  if (!_logs_method_start()) return;  // nobody listens: no text to build
  std::string params;
  for (const Mem0LogField& field : kwargs) {
    if (!field.text) continue;  // None is left out, not rendered
    if (!params.empty()) params += ", ";
    params += field.name + "=" + *field.text;
  }
  // A finished text: written as is, so a '%' in a value stays a '%'.
  _logger->debug("[" + std::string(method_name) + "] Starting with: " + params);
}

void Mem0OperationLogging::_log_method_success(std::string_view method_name) const {
  _logger->info("[%s] Completed successfully", method_name);
}

void Mem0OperationLogging::_log_method_error(std::string_view method_name,
                                             const std::exception_ptr& error) const {
  _logger->warning("[%s] Failed with error_type=%s", method_name, error_type_name(error));
  if (dynamic_cast<const BaseMemoryError*>(host::as_base_exception(error)) != nullptr) return;
  // The cause line names the operation by its label, as the provider errors do.
  std::string label = "memory." + std::string(method_name);
  for (const Mem0Operation& operation : {MEM0_OPERATION_ADD, MEM0_OPERATION_SEARCH, MEM0_OPERATION_LIST_MEMORIES,
                                         MEM0_OPERATION_DELETE, MEM0_OPERATION_DELETE_BY_USER_QUERY,
                                         MEM0_OPERATION_UPDATE, MEM0_OPERATION_RESTORE,
                                         MEM0_OPERATION_HISTORY}) {
    if (operation.method_name == method_name) label = std::string(operation.label);
  }
  _log_failure_cause(label, error);
}

std::string Mem0OperationLogging::_without_secrets(std::string text) const {
  for (const std::string& secret : _failure_secrets()) {
    if (secret.size() < 4) continue;  // too short to tell from ordinary text
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

std::string Mem0OperationLogging::_failure_endpoint_of(const std::exception_ptr& error, std::string_view label) const {
  // An error answer names the server that gave it.
  if (std::string answered_by = mem0_failure_endpoint(error); !answered_by.empty()) return answered_by;
  // An embedder's answer refused is the model's fault, never the store's.
  if (dynamic_cast<const vesk_inference::EmbeddingAnswerError*>(host::as_base_exception(error)) != nullptr) return {};
  // An engine in process speaks to its store through the store's own client and to its models
  // over HTTP: an HTTP failure is a model's, and a stop at the limit may have been waiting on
  // either. Neither is the store's to be named by.
  if (_store_failures_are_ordinary() &&
      (dynamic_cast<const http::HTTPError*>(host::as_base_exception(error)) != nullptr ||
       mem0_operation_limit_passed(error, label)))
    return {};
  return _failure_endpoint();
}

void Mem0OperationLogging::_log_failure_cause(std::string_view label, const std::exception_ptr& error) const {
  std::string line = "memory_operation_failure_cause operation=" + std::string(label) +
                     " error_type=" + error_type_name(error);
  if (const std::optional<int> status = mem0_failure_status(error)) line += " status=" + std::to_string(*status);
  if (const std::string endpoint = _failure_endpoint_of(error, label); !endpoint.empty())
    line += " endpoint=" + endpoint;
  // The operation's own limit: the library's error, whose cause is the limit itself.
  if (const std::optional<std::chrono::seconds> limit = mem0_operation_limit_passed(error, label)) {
    _logger->warning(line + " cause=operation_timeout limit_sec=" + std::to_string(limit->count()));
    return;
  }
  // A finished text: written as is, so a '%' in the cause stays a '%'.
  _logger->warning(line + _without_secrets(failure_message_field(error)));
  // The failure's own words may quote a server's answer or the caller's data: debug only.
  if (!_logger->is_enabled_for(vesk_core::LogLevel::debug)) return;
  if (const std::string message = mem0_masked_message(error); !message.empty())
    _logger->debug("memory_operation_failure_detail operation=" + std::string(label) +
                   " message=" + _without_secrets(message));
}

void Mem0OperationLogging::_raise_write_unconfirmed(const Mem0Operation& operation,
                                                    const std::exception_ptr& unconfirmed) const {
  const auto* error = dynamic_cast<const MemoryWriteUnconfirmedError*>(host::as_base_exception(unconfirmed));
  assert(error != nullptr && "only a MemoryWriteUnconfirmedError is raised here");
  const host::Json& info = error->debug_info();
  // An operation made of another (a delete by query deletes through delete) passes the inner
  // one's error on: it was told where it was raised.
  if (info.value("operation", "") != operation.label) std::rethrow_exception(unconfirmed);
  const std::string lost_by = info.value("lost_by", "");
  std::vector<std::string> unconfirmed_ids;
  for (const host::Json& id : info.value("unconfirmed", host::Json::array())) unconfirmed_ids.push_back(id.get<std::string>());
  _logger->warning(
      "memory_write_unconfirmed operation=%s cause=%s%s applied_count=%s unconfirmed_count=%s unconfirmed_ids=%s; "
      "the write may have been applied: list the memories before writing them again",
      info.value("operation", ""), info.value("cause", ""), lost_by.empty() ? "" : " lost_by=" + lost_by,
      info.value("applied_count", 0), info.value("unconfirmed_count", 0),
      utils::ids_for_log(unconfirmed_ids));
  std::rethrow_exception(unconfirmed);
}

void Mem0OperationLogging::_apply_failure_policy(const Mem0Operation& operation,
                                                 const std::exception_ptr& failure) const {
  assert(failure && "the failure policy needs the caught failure");
  // 0. A thread the library could not start: the host's to mend, never an empty answer.
  raise_if_thread_start_failure(failure, operation.label);
  // 0b. A write whose outcome is not known: never an empty answer, which a caller would read
  //     as nothing written and repeat.
  if (const std::exception_ptr unconfirmed = mem0_unconfirmed_write_of(failure, operation.label))
    _raise_write_unconfirmed(operation, unconfirmed);
  const host::BaseException* error = host::as_base_exception(failure);
  if (dynamic_cast<const MemoryWriteUnconfirmedError*>(error)) _raise_write_unconfirmed(operation, failure);
  // 0c. Stopped by its own limit: the cause line says so here, once, whichever step below then
  //     answers it (the fallback of an in-process listing, delete or update) or raises it.
  if (mem0_operation_limit_passed(failure, operation.label)) _log_failure_cause(operation.label, failure);
  // 1. add and update: the input error is the caller's to see, not a fallback.
  if (operation.reraise_input_errors && dynamic_cast<const MemoryInputError*>(error))
    std::rethrow_exception(failure);
  // 1b. Every operation: a configuration the store cannot serve (it records another embedder)
  //     is the host's to mend, never an empty answer.
  if (dynamic_cast<const MemoryConfigurationError*>(error)) std::rethrow_exception(failure);
  // 1c. Every operation: the store's file, or its Elasticsearch index, removed or replaced under
  //     the process is the operator's to mend, and an empty answer would hide a write that was
  //     not made (or one a dedupe run would take for a memory gone).
  if (dynamic_cast<const mem0::StoreFileGoneError*>(error) || dynamic_cast<const MemoryIndexChangedError*>(error)) {
    _log_failure_cause(operation.label, failure);
    _raise_normalized_error(resolve_mem0_error(failure, operation.label));
  }
  // 3. The ordinary set: the caller answers with its fallback. Tried first for an in-process
  //    engine, whose store failures belong to it.
  if (error && is_mem0_operation_fallback_failure(*error, _store_failures_are_ordinary())) return;
  if (error && _store_failures_are_ordinary() && operation.engine_start_failure_falls_back &&
      dynamic_cast<const BaseMem0Error*>(error))
    return;
  // 2. A memory service's failure becomes the public provider error, raised from here,
  //    outside the handler that caught the raw one.
  if (error && is_mem0_provider_failure(*error))
    _raise_normalized_error(_normalize_provider_error(operation.label, failure));
  // 4. Everything else, unchanged.
  std::rethrow_exception(failure);
}

}  // namespace vesk_memory::clients
