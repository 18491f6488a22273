// Translate Mem0 integration failures into normalized SDK errors.
//
//   std::exception_ptr failure;
//   try { co_await provider.search(...); } catch (...) { failure = std::current_exception(); }
//   std::exception_ptr normalized = resolve_mem0_error(failure, "memory.search");
//   std::rethrow_exception(normalized);   // a Mem0UnavailableError for a 503, say
//
// The public error tells only what kind of failure it was: its message is its class's
// default message and its debug_info is {"class_name", "provider": "mem0", "operation",
// "error_type"} in that order. Nothing of the raw failure's message, request, URL or body is
// read or copied; of a status error only the status code (to choose the class) and, for 429,
// the "Retry-After" header are read (an HTTP status error's, or an Elasticsearch error answer's).
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/errors.hpp"
#include "vesk_core/logging.hpp"

namespace vesk_memory {
class MemoryWriteUnconfirmedError;
}

namespace vesk_memory::clients {

// Whether `error` is a failure of the service or store behind a provider: any error of the
// HTTP layer (http::HTTPError), and the Elasticsearch client's errors (elasticsearch::ApiError,
// an error answer; elasticsearch::TransportError, no usable answer). A memory service's
// operations report the former as the public provider error, as a failed start-up does
// either; the in-process engine's operations count its store's failures as their own ordinary
// errors (Mem0OperationLogging::_store_failures_are_ordinary).
bool is_mem0_provider_failure(const host::BaseException& error) noexcept;

// A new, unraised error of one of the six concrete BaseMem0Error classes for the raw failure
// `error`, the first rule that holds deciding:
//   http::TimeoutException (any of connect, read, write, pool),
//   elasticsearch::ConnectionTimeout                             -> Mem0TimeoutError
//   any other http::TransportError, elasticsearch::ConnectionError
//                                                                -> Mem0UnavailableError
//   http::HTTPStatusError or elasticsearch::ApiError, by status:
//                         401 or 403                             -> Mem0AuthError
//                         429                                    -> Mem0RateLimitError
//                         500 and above                          -> Mem0UnavailableError
//                         400 to 499                             -> Mem0ResponseError
//                         below 400, or none                     -> Mem0OperationError
//   anything else (other HTTP errors, an undecodable Elasticsearch answer, a host kind, an
//   empty or foreign exception)                                  -> Mem0OperationError
// A rate-limit error built from a "Retry-After" header holding a base-10 integer gets its own
// recovery record: the class record plus retry_after_seconds, negative values read as 0 and
// values beyond int read as INT_MAX; any other header value gives no delay.
// `operation` is recorded as given ("memory.add"). Never throws for any `error` (short of
// memory exhaustion) and writes no log line. The result holds no link to `error`: of it only
// its class name survives, in debug_info "error_type".
std::exception_ptr resolve_mem0_error(const std::exception_ptr& error, std::string_view operation);

// How many ids of each kind a MemoryWriteUnconfirmedError names in its debug_info; the counts
// are always whole.
inline constexpr std::size_t WRITE_UNCONFIRMED_IDS_NAMED = 1000;

// A new, unraised MemoryWriteUnconfirmedError for the operation labelled `operation` ("memory.add")
// whose writes may have been applied: `cause` is "answer_lost" (an answer lost and no read-back
// could tell) or "operation_timeout" (the operation's limit passed with a write in flight), and
// `applied` / `unconfirmed` are the memory ids known to stand and those whose outcome is not
// known (a service add's mark, where its ids are not known). debug_info: {"class_name", "operation", "cause", "applied", "unconfirmed",
// "applied_count", "unconfirmed_count"} and, when given, "lost_by" (how an answer was lost:
// "no_answer", "request_timeout", "status_<n>"); the lists hold at most WRITE_UNCONFIRMED_IDS_NAMED ids
// each. Ids are the library's own: nothing of the raw failure is copied.
std::exception_ptr mem0_write_unconfirmed_error(std::string_view operation, std::string_view cause,
                                                const std::vector<std::string>& applied,
                                                const std::vector<std::string>& unconfirmed,
                                                std::string_view lost_by = {});

// The ids a MemoryWriteUnconfirmedError made by mem0_write_unconfirmed_error names as "applied"
// or "unconfirmed": at most WRITE_UNCONFIRMED_IDS_NAMED, so past that cap some are not named.
std::vector<std::string> write_unconfirmed_ids(const MemoryWriteUnconfirmedError& error, std::string_view kind);

// The MemoryWriteUnconfirmedError of raw failure `error` of the operation labelled `operation`
// when it is a write whose outcome is not known (mem0::WriteOutcomeUnknownError: cause
// "answer_lost"), else nothing.
std::exception_ptr mem0_unconfirmed_write_of(const std::exception_ptr& error, std::string_view operation);

// What a default-level line tells of a raw failure: its cause as the library composed it
// (host::BaseException::library_cause: the field, the rule or limit broken), one line, cut, with
// what could be a credential masked. Empty when the raiser gave none (a server's or a driver's
// failure, whose words are theirs: its class, status and endpoint tell), and for an empty pointer
// or a foreign exception.
std::string mem0_failure_text(const std::exception_ptr& error);
// " cause=<mem0_failure_text>" for a log line's end, or nothing when that text is empty.
std::string failure_message_field(const std::exception_ptr& error);
// Any failure's message, which may hold texts from outside the library, made fit for a debug
// line: one line, cut (vesk_core::outside_text), credentials masked ("http://***@host",
// "api_key=***", "Authorization: ***", a URL's query left out). Empty for an empty pointer or a
// foreign exception.
std::string mem0_masked_message(const std::exception_ptr& error);
// The debug line "<event> error_type=<class> message=<mem0_masked_message>" beside a
// default-level line about `error`; nothing when the message is empty.
void log_failure_detail(vesk_core::Logger& logger, std::string_view event, const std::exception_ptr& error);
// The status of the error answer behind a raw failure (an HTTP status error's, an
// Elasticsearch error answer's), or nothing when no answer came.
std::optional<int> mem0_failure_status(const std::exception_ptr& error);
// "host:port" of the server whose error answer is behind a raw failure (an HTTP status error
// names it), or empty when the failure does not name one.
std::string mem0_failure_endpoint(const std::exception_ptr& error);
// "host:port" of a base URL or a bare host ("http://u:p@es.local:9200/x" -> "es.local:9200";
// "es.local" with `port` 9200 -> "es.local:9200"); credentials and path are left out, and the
// scheme's port is added when none is given ("https://h" -> "h:443"). Empty for empty text.
std::string mem0_endpoint_text(std::string_view url_or_host, std::optional<long long> port = std::nullopt);

// The class name recorded as error_type for a raw failure: class_name() of a project error,
// "NoneType" for an empty pointer, "Exception" for a foreign exception.
std::string error_type_name(const std::exception_ptr& error);

}  // namespace vesk_memory::clients
