/*
 * Decides whether a memory add or update may be written, by running the guardrail's check and
 * turning its outcome into a bool. Each gate packs its check into a callable and hands it, with
 * the facts for the log line, to one shared coroutine that awaits it. Updates first pass through a
 * step that lets empty text go and measures the rest. Nothing is kept between calls.
 */
#include "vesk_memory/guardrails/write_gates.hpp"

#include <exception>
#include <functional>
#include <new>
#include <utility>

#include "host/errors.hpp"
#include "host/text.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/guardrails/detail/guardrail_log.hpp"
#include "vesk_memory/guardrails/guardrail.hpp"

namespace vesk_memory::guardrails {

namespace {

// Starts one check when called; called at most once.
using DecisionProducer = std::function<host::Task<MemoryInputGuardrailDecision>()>;

// What identifies a write in its line.
struct WriteRequest {
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::string request_kind;
  std::optional<std::size_t> content_length;
  // Set for adds, where 0 stands for absent messages as well as an empty list; left unset for
  // updates.
  std::optional<std::size_t> message_count;
};

void log_refusal(const WriteRequest& request, std::string level, std::string event_kind,
                 std::optional<std::string> reason_or_error) {
  detail::_log_guardrail_event({.level = std::move(level),
                                .event_kind = std::move(event_kind),
                                .user_id = request.user_id,
                                .agent_id = request.agent_id,
                                .request_kind = request.request_kind,
                                .content_length = request.content_length,
                                .message_count = request.message_count,
                                .reason_or_error = std::move(reason_or_error)});
}

// Both parameters are taken by value, so the text or messages captured in the producer stay alive
// in this coroutine while the check is suspended.
host::Task<bool> _allow_memory_write_decision(DecisionProducer decision_producer, WriteRequest request) {
  std::optional<MemoryInputGuardrailDecision> decision;
  std::exception_ptr failure;
  try {
    // The producer is called inside the try, so an error thrown before its task even exists is
    // handled like one thrown while waiting.
    decision = co_await decision_producer();
  } catch (const host::Exception&) {
    failure = std::current_exception();
  } catch (const host::BaseException&) {
    throw;  // cancellation: the write is abandoned, not refused
  } catch (const std::bad_alloc&) {
    // Must stand before the std::exception handler, which would otherwise catch it and turn it
    // into a refusal.
    throw;  // out of memory: the caller's failure, not a refusal it would take for the check's
  } catch (const std::exception&) {
    failure = std::current_exception();  // a foreign error fails closed too
  }
  if (failure) {
    // Only the class name: an error's message may quote the checked content.
    log_refusal(request, "error", "error", clients::error_type_name(failure));
    co_return false;
  }
  // The decision is set here: every path that left it empty has already returned or rethrown.
  if (decision->is_safe) co_return true;
  log_refusal(request, "warning", "blocked", decision->reason);
  co_return false;
}

host::Task<bool> _allow_memory_write(std::shared_ptr<const MemoryInputGuardrail> guardrail,
                                     WriteRequest request, std::string content) {
  if (content.empty()) co_return true;
  // Counted before the text is moved into the producer. Code points, not bytes: "update: é" gives
  // 9, though it takes 10 bytes in UTF-8.
  request.content_length = host::code_point_length(content);
  DecisionProducer producer = [guardrail, content = std::move(content)] { return guardrail->check_text(content); };
  co_return co_await _allow_memory_write_decision(std::move(producer), std::move(request));
}

}  // namespace

host::Task<bool> allow_memory_add(AllowMemoryAddArgs args) {
  if (!args.guardrail) co_return true;
  // Has to be read before the messages are moved into the producer below.
  const std::size_t message_count = args.messages ? args.messages->size() : 0;
  // Absent or empty messages still go to the guardrail; unlike an update's empty text, they are
  // not waved through here.
  DecisionProducer producer = [guardrail = args.guardrail, messages = std::move(args.messages)] {
    return guardrail->check_messages(messages);
  };
  co_return co_await _allow_memory_write_decision(
      std::move(producer), {.user_id = std::move(args.user_id),
                            .agent_id = std::move(args.agent_id),
                            .request_kind = "add",
                            .content_length = std::nullopt,
                            .message_count = message_count});
}

host::Task<bool> allow_memory_update(AllowMemoryUpdateArgs args) {
  if (!args.guardrail) co_return true;
  std::string content = build_guardrail_update_text(args.new_content);
  co_return co_await _allow_memory_write(std::move(args.guardrail),
                                         {.user_id = std::move(args.user_id),
                                          .agent_id = std::move(args.agent_id),
                                          .request_kind = "update",
                                          .content_length = std::nullopt,
                                          .message_count = std::nullopt},
                                         std::move(content));
}

}  // namespace vesk_memory::guardrails
