// Mem0SDKClient's write path: one engine add per scope ("lane"), with the assistant lane filed
// under the swapped identifier pair and its raw-storage fallback.
#include <algorithm>
#include <array>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/vector_stores/read_back.hpp"
#include "mem0/vector_stores/store_file.hpp"
#include "vesk_memory/clients/mem0/core/mem0_operation_logging.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client_detail.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_errors.hpp"

namespace vesk_memory::clients {

namespace mem0_sdk_detail {

namespace {

// The roles each lane hands the engine. Every lane takes the system turns, of which the engine
// stores and reads nothing.
constexpr std::string_view SYSTEM_MESSAGE_ROLE = "system";
constexpr std::array<std::string_view, 2> USER_LANE_MESSAGE_ROLES{"user", SYSTEM_MESSAGE_ROLE};
constexpr std::array<std::string_view, 2> ASSISTANT_LANE_MESSAGE_ROLES{"assistant", SYSTEM_MESSAGE_ROLE};

// The text role of `message`, or nothing when it is no mapping or has none.
const std::string* message_role(const host::Json& message) {
  if (!message.is_object()) return nullptr;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string()) return nullptr;
  return &role->get_ref<const std::string&>();
}

template <std::size_t N>
bool role_among(const std::string& role, const std::array<std::string_view, N>& roles) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// The elements of `messages` that are mappings whose "role" is one of `roles`, in order, as a
// list of keyword-argument values.
template <std::size_t N>
host::Value messages_with_roles(const host::Json& messages, const std::array<std::string_view, N>& roles) {
  host::Value::List kept;
  if (!messages.is_array()) return host::Value(std::move(kept));
  for (const host::Json& message : messages) {
    const std::string* role = message_role(message);
    if (role != nullptr && role_among(*role, roles)) kept.push_back(host::Value::from_json(message));
  }
  return host::Value(std::move(kept));
}

// Whether the lane of `scope` stores a message of `role`.
bool lane_takes(MemoryScope scope, const std::string& role) {
  return scope == MemoryScope::USER ? role_among(role, USER_LANE_MESSAGE_ROLES)
                                    : role_among(role, ASSISTANT_LANE_MESSAGE_ROLES);
}

}  // namespace

host::Value _user_scope_messages(const host::Json& messages) {
  return messages_with_roles(messages, USER_LANE_MESSAGE_ROLES);
}

host::Value _assistant_scope_messages(const host::Json& messages) {
  return messages_with_roles(messages, ASSISTANT_LANE_MESSAGE_ROLES);
}

SkippedAddMessages _sdk_add_skipped_messages(const std::set<MemoryScope>& scopes, const host::Json& messages) {
  SkippedAddMessages result;
  if (!messages.is_array()) return result;
  for (const host::Json& message : messages) {
    const std::string* role = message_role(message);
    const bool taken = role != nullptr && std::any_of(scopes.begin(), scopes.end(), [&](MemoryScope scope) {
      return lane_takes(scope, *role);
    });
    if (taken) {
      if (*role == SYSTEM_MESSAGE_ROLE) continue;
      ++result.kept;
      const auto content = message.find("content");
      if (content != message.end() && content->is_string() && !content->get_ref<const std::string&>().empty())
        ++result.with_text;
      continue;
    }
    ++result.skipped;
    if (role != nullptr && std::find(result.roles.begin(), result.roles.end(), *role) == result.roles.end())
      result.roles.push_back(*role);
  }
  return result;
}

host::Value _assistant_scope_raw_messages(const host::Json& messages) {
  return messages_with_roles(messages, std::array<std::string_view, 1>{"assistant"});
}

host::Value _sdk_add_messages_for_scope(MemoryScope scope, const host::Json& messages) {
  if (scope == MemoryScope::USER) return _user_scope_messages(messages);
  if (scope == MemoryScope::ASSISTANT) return _assistant_scope_messages(messages);
  return host::Value::from_json(messages);
}

void _sdk_add_identity_fields(host::Value::Map& params, MemoryScope scope, const std::string& user_id,
                              const std::string& agent_id) {
  if (scope == MemoryScope::USER) {
    params.insert_or_assign("user_id", user_id);
    params.insert_or_assign("agent_id", agent_id);
  } else {
    // The agent's identifier reaches the row through the metadata's "user_id".
    params.insert_or_assign("agent_id", user_id);
  }
}

host::Value::Map _sdk_add_metadata_for_scope(MemoryScope scope, const std::string& agent_id,
                                             const host::Json& call_metadata) {
  host::Value::Map metadata;
  if (call_metadata.is_object()) metadata = std::move(host::Value::from_json(call_metadata).as_map());
  if (scope == MemoryScope::ASSISTANT) metadata.insert_or_assign("user_id", agent_id);
  return metadata;
}

const host::Json* _effective_add_prompt_from_base(const host::Json& base_params) {
  if (!base_params.is_object()) return nullptr;
  if (auto it = base_params.find("custom_instructions"); it != base_params.end()) return &*it;
  if (auto it = base_params.find("prompt"); it != base_params.end()) return &*it;
  return nullptr;
}

bool _should_forward_sdk_add_prompt(const host::Json* effective_prompt, const ShouldForwardPromptArgs& args) {
  if (effective_prompt == nullptr || effective_prompt->is_null()) return false;
  if (args.has_custom_instruction) return true;
  return !(effective_prompt->is_string() &&
           effective_prompt->get_ref<const std::string&>() == args.default_instruction);
}

host::Json _sdk_memory_api_result_items(host::Json result) {
  if (result.is_object()) {
    auto it = result.find("results");
    return it != result.end() ? std::move(*it) : host::Json::array();
  }
  return host::truthy(result) ? std::move(result) : host::Json::array();
}

}  // namespace mem0_sdk_detail

using namespace mem0_sdk_detail;

namespace {

// The base parameters' "messages"; host::KeyError when there are none.
const host::Json& base_messages(const host::Json& base_params) {
  if (base_params.is_object()) {
    if (auto it = base_params.find("messages"); it != base_params.end()) return *it;
  }
  throw host::in_own_words(host::KeyError("'messages'"));
}

}  // namespace

void Mem0SDKClient::_log_skipped_messages(const std::set<MemoryScope>& scopes, const host::Json& base_params) const {
  const host::Json* messages = nullptr;
  if (base_params.is_object()) {
    if (auto it = base_params.find("messages"); it != base_params.end()) messages = &*it;
  }
  if (messages == nullptr) return;
  const SkippedAddMessages skipped = _sdk_add_skipped_messages(scopes, *messages);
  if (skipped.skipped == 0) {
    // Every message reached a lane, yet the only text is in system turns (instructions to the
    // model), which the engine never stores. (No text at all is told where messages are mapped.)
    const bool holds_text = std::any_of(messages->begin(), messages->end(), [](const host::Json& message) {
      const auto content = message.is_object() ? message.find("content") : message.end();
      return content != message.end() && content->is_string() && !content->get_ref<const std::string&>().empty();
    });
    if (skipped.with_text == 0 && holds_text) {
      _logger->warning("memory_add_stores_nothing message_count=%s kept_count=0 cause=only system messages hold "
                       "text, and system messages (instructions to the model) are never stored; an add stores the "
                       "user's and the assistant's messages, so give the conversation's own turns",
                       messages->size());
    }
    return;
  }
  // Roles and counts only, never a message's text. An add that keeps nothing at all is the
  // caller's mistake to hear of; a conversation whose other side is left out is the ordinary
  // case with the default scopes, told below the default level.
  constexpr const char* LINE =
      "memory_add_messages_skipped scopes=%s skipped_roles=%s skipped_count=%s kept_count=%s "
      "cause=no scope of the add keeps messages of these roles";
  const std::string scope_text = detail::mem0_log_text(scopes).value_or("None");
  const std::string role_text = detail::mem0_log_text(skipped.roles).value_or("None");
  if (skipped.kept == 0) {
    _logger->warning(LINE, scope_text, role_text, skipped.skipped, skipped.kept);
  } else {
    _logger->info(LINE, scope_text, role_text, skipped.skipped, skipped.kept);
  }
}

// The engine's keyword arguments are built directly: a JSON mapping converted afterwards would
// copy every message and metadata entry a second time.
host::Value Mem0SDKClient::_build_sdk_add_params(MemoryScope scope, const std::string& user_id,
                                                 const std::string& agent_id, const host::Json& base_params,
                                                 const host::Json& call_metadata) const {
  host::Value::Map params;
  params.insert_or_assign("messages", _sdk_add_messages_for_scope(scope, base_messages(base_params)));
  _sdk_add_identity_fields(params, scope, user_id, agent_id);
  host::Value::Map metadata = _sdk_add_metadata_for_scope(scope, agent_id, call_metadata);
  if (!metadata.empty()) params.insert_or_assign("metadata", std::move(metadata));
  if (auto it = base_params.find("infer"); it != base_params.end()) {
    params.insert_or_assign("infer", host::Value::from_json(*it));
  }
  const host::Json* prompt = _effective_add_prompt_from_base(base_params);
  if (_should_forward_sdk_add_prompt(prompt, {.has_custom_instruction = _has_custom_instruction,
                                              .default_instruction = instruction})) {
    params.insert_or_assign("prompt", host::Value::from_json(*prompt));
  }
  return host::Value(std::move(params));
}

std::optional<host::Value> Mem0SDKClient::_build_sdk_assistant_raw_fallback_params(
    const std::string& user_id, const std::string& agent_id, const host::Json& base_params,
    const host::Json& call_metadata) const {
  host::Value messages = _assistant_scope_raw_messages(base_messages(base_params));
  if (messages.as_list().empty()) return std::nullopt;
  host::Value::Map params;
  params.insert_or_assign("messages", std::move(messages));
  // Stored verbatim: inference already found nothing worth keeping.
  params.insert_or_assign("infer", false);
  _sdk_add_identity_fields(params, MemoryScope::ASSISTANT, user_id, agent_id);
  host::Value::Map metadata = _sdk_add_metadata_for_scope(MemoryScope::ASSISTANT, agent_id, call_metadata);
  if (!metadata.empty()) params.insert_or_assign("metadata", std::move(metadata));
  return host::Value(std::move(params));
}

host::Task<std::vector<host::Json>> Mem0SDKClient::_add_helper(AddHelperArgs args) {
  std::vector<host::Json> answers;
  if (!args.scopes) co_return answers;
  _log_skipped_messages(*args.scopes, args.base_params);
  // One warning per cause: lanes failing alike are named together, after the loop.
  struct LaneFailure {
    std::string scopes;
    std::string class_name;
    std::string cause;           // mem0_failure_text: lanes failing alike share one line
    std::exception_ptr failure;  // the first lane's, for the line of its cause
  };
  std::vector<LaneFailure> lane_failures;
  // A lane whose write may have been applied: the add raises, after the other lanes ran,
  // naming what they stored (answering those alone would name fewer memories than may stand).
  std::exception_ptr unconfirmed;
  const auto stored_so_far = [&answers] {
    mem0::WriteProgress done;
    for (const host::Json& answer : answers)
      for (const host::Json& row : _sdk_memory_api_result_items(answer))
        if (row.is_object() && row.contains("id") && row["id"].is_string())
          done.applied.push_back(row["id"].get<std::string>());
    return done;
  };
  for (MemoryScope scope : *args.scopes) {  // USER first
    std::exception_ptr failure;
    try {
      host::Json call_metadata = _build_call_metadata(scope, args.user_id, args.agent_id, args.metadata);
      Mem0AddImportantPolicy::enrich_metadata(call_metadata, args.is_important, _clock);
      // Stored as the engine compares it, on every store (and within its arguments' range).
      widen_unsigned_numbers(call_metadata);

      std::shared_ptr<mem0::AsyncMemory> engine = _require_engine("add");
      host::Value params = _build_sdk_add_params(scope, args.user_id, args.agent_id, args.base_params,
                                                 call_metadata);
      host::Json answer = co_await engine->add(std::move(params));

      if (scope == MemoryScope::ASSISTANT && answer.is_object() && answer.contains("results") &&
          !host::truthy(_sdk_memory_api_result_items(answer))) {
        if (std::optional<host::Value> fallback = _build_sdk_assistant_raw_fallback_params(
                args.user_id, args.agent_id, args.base_params, call_metadata)) {
          answer = co_await engine->add(std::move(*fallback));
        }
      }
      if (host::truthy(answer)) answers.push_back(std::move(answer));
    } catch (const host::CancelledError&) {
      mem0::rethrow_with_progress(std::current_exception(), stored_so_far());
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    const host::BaseException* error = host::as_base_exception(failure);
    if (error == nullptr) std::rethrow_exception(failure);
    if (dynamic_cast<const host::Exception*>(error) == nullptr) std::rethrow_exception(failure);
    if (dynamic_cast<const mem0::WriteOutcomeUnknownError*>(error) != nullptr) {
      if (!unconfirmed) unconfirmed = failure;
      continue;
    }
    // The store's file (or Elasticsearch index) is gone from under the process: every later
    // lane would fail alike, and an answer without rows would not say why.
    if (dynamic_cast<const mem0::StoreFileGoneError*>(error) != nullptr ||
        dynamic_cast<const MemoryIndexChangedError*>(error) != nullptr) {
      _log_failure_cause(MEM0_OPERATION_ADD.label, failure);
      std::rethrow_exception(resolve_mem0_error(failure, MEM0_OPERATION_ADD.label));
    }
    // The other lanes still run: one lane's failure must not lose the rest of the add.
    std::string cause = mem0_failure_text(failure);
    auto same = std::find_if(lane_failures.begin(), lane_failures.end(), [&](const LaneFailure& earlier) {
      return earlier.class_name == error->class_name() && earlier.cause == cause;
    });
    if (same != lane_failures.end()) {
      same->scopes += ", " + str(scope);
    } else {
      lane_failures.push_back({str(scope), error->class_name(), std::move(cause), failure});
    }
  }
  // Which lanes were skipped, then once per cause the line that tells it in the library's words
  // (what refused, its status and endpoint); the message, which may quote the store's or a
  // model's answer or the caller's data, goes to debug with it.
  for (const LaneFailure& lane : lane_failures) {
    _logger->warning("[add] Mem0 SDK add failed for scope=%s (%s): the scope is skipped, the others still run",
                     lane.scopes, lane.class_name);
    _log_failure_cause(MEM0_OPERATION_ADD.label, lane.failure);
  }
  if (unconfirmed) mem0::rethrow_with_progress(unconfirmed, stored_so_far());
  co_return answers;
}

}  // namespace vesk_memory::clients
