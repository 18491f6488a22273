// The one rule of a write to a memory service whose answer was lost: the answer was cut or never
// came, it was a server or gateway failure (500, 502, 504), its success body could not be read,
// or the request's time ran out, any of them possibly after the service applied the write. The writer then finds out what the service holds (reads the memory
// back by id, lists the owner's scope) and answers what was done, with one warning; where that
// cannot be known, it raises MemoryWriteUnconfirmedError, which says the write may have been
// applied. Nothing is sent again where the service would make new ids for it.
//
//   std::optional<std::string> lost = mem0_lost_answer_cause(failure);
//   if (!lost) std::rethrow_exception(failure);             // refused: nothing was applied
//   ... read back ...
//   warn_lost_answer_settled(logger, "memory.delete", *lost, "read_back", gone_ids);
//   raise_write_unconfirmed("memory.delete", *lost, applied_ids, unknown_ids);
//
// A write the service answered as done, without the row it wrote, and whose row the provider
// then failed to read (AppliedWriteRowUnreadError) stands: its lost_by is "row_unread", and what
// cannot be read back is answered as it was written, never as refused.
//
// The lines, at warning level, in the library's own words (never a server's):
//   memory_write_answer_lost operation=<label> lost_by=<cause> settled_by=<how> memory_count=<n>
//   memory_ids=[...]
//   memory_write_unconfirmed operation=<label> cause=answer_lost lost_by=<cause> applied_count=<n>
//   unconfirmed_count=<n> unconfirmed_ids=[...] (written by the failure policy, which raises it)
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"

namespace vesk_core {
class Logger;
}

namespace vesk_memory::clients {

// What one write request answered, or the ordinary failure it raised instead (cancellation
// passes through), kept for the writer to settle.
struct WriteAttempt {
  host::Json answer;
  std::exception_ptr failure;
};
host::Task<WriteAttempt> attempt_write(host::Task<host::Json> request);

// The cause of a write that stands but whose row could not be read after it.
inline constexpr std::string_view ROW_UNREAD = "row_unread";

// Raised by a provider whose write the service answered as done, with no row in the answer, when
// the read of that row that follows fails: the write stands whatever the read met. The read's
// failure is its cause() (a gateway's 404, a 502, a cut connection, a body that is no JSON), for
// a writer that finds the memory gone to answer as that read would.
class AppliedWriteRowUnreadError : public virtual host::RuntimeError {
 public:
  // `read_failure`: what the read raised (not empty).
  explicit AppliedWriteRowUnreadError(std::exception_ptr read_failure);
  std::string class_name() const override { return "AppliedWriteRowUnreadError"; }
  std::string module_name() const override { return "vesk_memory.clients.mem0.core.mem0_lost_answer"; }
};

// How a failed request may still have been applied (http/delivery.hpp's rule, shared by every
// road): "no_answer", "request_timeout", "status_<n>" for a 500, 502, 504 and the like,
// "unreadable_answer" for a success whose body could not be read. Nothing for a failure that
// applied nothing: the request never left whole, a status that says it was not processed
// (4xx, 429 included, 501, 503, 505), or a failure that is no memory service's. ROW_UNREAD for
// an AppliedWriteRowUnreadError, whose write is known to stand.
std::optional<std::string> mem0_lost_answer_cause(const std::exception_ptr& failure);

// The warning of a lost answer settled by reading the service: `ids` are the memories the
// write is now known to have changed (`settled_by`: "read_back" or "listing", or "as_written"
// for a write known to stand whose row is answered as it was sent).
void warn_lost_answer_settled(vesk_core::Logger& logger, std::string_view operation, std::string_view lost_by,
                              std::string_view settled_by, const std::vector<std::string>& ids);

// Raises MemoryWriteUnconfirmedError for `operation` ("memory.add"), cause "answer_lost", with
// `lost_by` and the ids known written (`applied`) and those whose outcome is unknown
// (`unconfirmed`). Every id is the service's or the library's own, never an outside text. The
// failure policy writes its one warning.
[[noreturn]] void raise_write_unconfirmed(std::string_view operation, std::string_view lost_by,
                                          const std::vector<std::string>& applied,
                                          const std::vector<std::string>& unconfirmed);

// When `failure` is a MemoryWriteUnconfirmedError, raises it again with `applied` (the writes of
// the same operation that went before, known done) added to its "applied" ids; else nothing.
void rethrow_if_write_unconfirmed(const std::exception_ptr& failure, const std::vector<std::string>& applied);

}  // namespace vesk_memory::clients
