#include "vesk_memory/clients/mem0/errors.hpp"

#include <climits>
#include <optional>
#include <utility>

#include "elasticsearch/errors.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/text.hpp"
#include "http/errors.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {

namespace {

// The six public classes a raw failure can become.
enum class Mem0ErrorClass { TIMEOUT, UNAVAILABLE, AUTH, RATE_LIMIT, RESPONSE, OPERATION };

std::string_view class_name_of(Mem0ErrorClass error_class) {
  switch (error_class) {
    case Mem0ErrorClass::TIMEOUT: return "Mem0TimeoutError";
    case Mem0ErrorClass::UNAVAILABLE: return "Mem0UnavailableError";
    case Mem0ErrorClass::AUTH: return "Mem0AuthError";
    case Mem0ErrorClass::RATE_LIMIT: return "Mem0RateLimitError";
    case Mem0ErrorClass::RESPONSE: return "Mem0ResponseError";
    case Mem0ErrorClass::OPERATION: break;
  }
  return "Mem0OperationError";
}

Mem0ErrorClass _resolve_http_status_error_type(int status_code) {
  if (status_code == 401 || status_code == 403) return Mem0ErrorClass::AUTH;
  if (status_code == 429) return Mem0ErrorClass::RATE_LIMIT;
  if (status_code >= 500) return Mem0ErrorClass::UNAVAILABLE;
  // 408 is a client error like any other 4xx here: the server gave up, not our transport.
  if (status_code >= 400) return Mem0ErrorClass::RESPONSE;
  return Mem0ErrorClass::OPERATION;
}

Mem0ErrorClass _resolve_mem0_error_type(const host::BaseException* error) {
  // Timeouts first: they are transport errors too.
  if (dynamic_cast<const http::TimeoutException*>(error) ||
      dynamic_cast<const elasticsearch::ConnectionTimeout*>(error))
    return Mem0ErrorClass::TIMEOUT;
  if (dynamic_cast<const http::TransportError*>(error) || dynamic_cast<const elasticsearch::ConnectionError*>(error))
    return Mem0ErrorClass::UNAVAILABLE;
  if (const auto* status = dynamic_cast<const http::HTTPStatusError*>(error))
    return _resolve_http_status_error_type(status->status_code());
  if (const auto* answer = dynamic_cast<const elasticsearch::ApiError*>(error))
    return answer->status_code() ? _resolve_http_status_error_type(*answer->status_code()) : Mem0ErrorClass::OPERATION;
  return Mem0ErrorClass::OPERATION;
}

// The headers of the error answer behind `error`, or null when it carries none.
const http::Headers* answer_headers(const host::BaseException* error) {
  if (const auto* status = dynamic_cast<const http::HTTPStatusError*>(error)) return &status->headers();
  if (const auto* answer = dynamic_cast<const elasticsearch::ApiError*>(error)) return &answer->headers();
  return nullptr;
}

// Whole seconds from an error answer's "Retry-After" header, or nothing. Only the integer form
// is honoured; an HTTP date, a fraction or an empty value gives no delay.
std::optional<int> _resolve_retry_after_seconds(const host::BaseException* error) {
  const http::Headers* headers = answer_headers(error);
  if (!headers) return std::nullopt;
  const std::optional<std::string> value = headers->get("Retry-After");
  if (!value) return std::nullopt;
  long long seconds = 0;
  try {
    seconds = host::py_int(*value);
  } catch (const host::OverflowError&) {
    // A valid integer too wide for 64 bits: clamp by its sign like any other out-of-range one.
    const std::string trimmed = host::py_strip(*value);
    seconds = (!trimmed.empty() && trimmed.front() == '-') ? 0 : LLONG_MAX;
  } catch (const host::ValueError&) {
    return std::nullopt;
  }
  if (seconds < 0) return 0;
  if (seconds > INT_MAX) return INT_MAX;
  return static_cast<int>(seconds);
}

template <class E>
std::exception_ptr build(host::Json debug_info, std::optional<int> retry_after_seconds = {}) {
  E error({.debug_info = std::move(debug_info)});
  if (retry_after_seconds) {
    // The instance gets its own record; the class record stays as it is for later errors.
    RecoveryInfo recovery = error.recovery();
    recovery.retry_after_seconds = retry_after_seconds;
    error.set_recovery(std::move(recovery));
  }
  return std::make_exception_ptr(std::move(error));
}

}  // namespace

bool is_mem0_provider_failure(const host::BaseException& error) noexcept {
  const host::BaseException* e = &error;
  return dynamic_cast<const http::HTTPError*>(e) || dynamic_cast<const elasticsearch::ApiError*>(e) ||
         dynamic_cast<const elasticsearch::TransportError*>(e);
}

std::string error_type_name(const std::exception_ptr& error) {
  if (!error) return "NoneType";
  if (const host::BaseException* known = host::as_base_exception(error)) return known->class_name();
  return "Exception";
}

std::exception_ptr resolve_mem0_error(const std::exception_ptr& error, std::string_view operation) {
  const host::BaseException* raw = host::as_base_exception(error);
  const Mem0ErrorClass error_class = _resolve_mem0_error_type(raw);

  host::Json debug_info = host::Json::object();
  debug_info["class_name"] = std::string(class_name_of(error_class));
  debug_info["provider"] = std::string(BaseMem0Error::PROVIDER);
  debug_info["operation"] = std::string(operation);
  debug_info["error_type"] = error_type_name(error);

  switch (error_class) {
    case Mem0ErrorClass::TIMEOUT: return build<Mem0TimeoutError>(std::move(debug_info));
    case Mem0ErrorClass::UNAVAILABLE: return build<Mem0UnavailableError>(std::move(debug_info));
    case Mem0ErrorClass::AUTH: return build<Mem0AuthError>(std::move(debug_info));
    case Mem0ErrorClass::RATE_LIMIT:
      // Only a rate-limit answer's header is read.
      return build<Mem0RateLimitError>(std::move(debug_info), _resolve_retry_after_seconds(raw));
    case Mem0ErrorClass::RESPONSE: return build<Mem0ResponseError>(std::move(debug_info));
    case Mem0ErrorClass::OPERATION: break;
  }
  return build<Mem0OperationError>(std::move(debug_info));
}

}  // namespace vesk_memory::clients
