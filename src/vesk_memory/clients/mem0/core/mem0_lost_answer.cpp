/*
 * Turns the failure of a write request into a value, names how its answer was lost, and reports
 * the outcome as a warning or an unconfirmed-write error. A writer awaits attempt_write,
 * classifies the kept failure with mem0_lost_answer_cause, and passes that text on as lost_by when
 * it reports. rethrow_if_write_unconfirmed lets an operation made of several writes add its
 * earlier ids to an error raised by a later one.
 */
#include "vesk_memory/clients/mem0/core/mem0_lost_answer.hpp"

#include <string>
#include <utility>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "http/delivery.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/utils/ids_for_log.hpp"

namespace vesk_memory::clients {

host::Task<WriteAttempt> attempt_write(host::Task<host::Json> request) {
  WriteAttempt attempt;
  try {
    attempt.answer = co_await std::move(request);
  } catch (const host::Exception&) {
    // A non-null failure marks the attempt as failed; answer then stays default-constructed and
    // holds nothing from the service.
    attempt.failure = std::current_exception();
  }
  co_return attempt;
}

AppliedWriteRowUnreadError::AppliedWriteRowUnreadError(std::exception_ptr read_failure) {
  set_message("the write was applied; reading its row back failed");
  set_cause(std::move(read_failure));
}

std::optional<std::string> mem0_lost_answer_cause(const std::exception_ptr& failure) {
  const host::BaseException* error = host::as_base_exception(failure);
  if (error == nullptr) return std::nullopt;
  // Tested before the general delivery rule, because this type alone settles the cause, whatever
  // read failure it carries.
  if (dynamic_cast<const AppliedWriteRowUnreadError*>(error) != nullptr) return std::string(ROW_UNREAD);
  return http::applied_despite_failure(*error);
}

void warn_lost_answer_settled(vesk_core::Logger& logger, std::string_view operation, std::string_view lost_by,
                              std::string_view settled_by, const std::vector<std::string>& ids) {
  logger.warning("memory_write_answer_lost operation=%s lost_by=%s settled_by=%s memory_count=%s memory_ids=%s",
                 operation, lost_by, settled_by, ids.size(), utils::ids_for_log(ids));
}

void raise_write_unconfirmed(std::string_view operation, std::string_view lost_by,
                             const std::vector<std::string>& applied, const std::vector<std::string>& unconfirmed) {
  std::rethrow_exception(mem0_write_unconfirmed_error(operation, "answer_lost", applied, unconfirmed, lost_by));
}

void rethrow_if_write_unconfirmed(const std::exception_ptr& failure, const std::vector<std::string>& applied) {
  const auto* unconfirmed = dynamic_cast<const MemoryWriteUnconfirmedError*>(host::as_base_exception(failure));
  if (unconfirmed == nullptr) return;
  const host::Json& info = unconfirmed->debug_info();
  std::vector<std::string> known = applied;
  // Earlier writes come first and duplicates stay: applied {"a"} with an error holding {"b"} gives
  // {"a", "b"}.
  for (std::string& id : write_unconfirmed_ids(*unconfirmed, "applied")) known.push_back(std::move(id));
  const std::vector<std::string> unknown = write_unconfirmed_ids(*unconfirmed, "unconfirmed");
  // Raises a newly built error; a text key absent from the old debug_info is passed on as empty.
  std::rethrow_exception(mem0_write_unconfirmed_error(info.value("operation", ""), info.value("cause", ""), known,
                                                      unknown, info.value("lost_by", "")));
}

}  // namespace vesk_memory::clients
