#include "vesk_memory/clients/mem0/errors.hpp"

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "elasticsearch/errors.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "vesk_core/logging.hpp"
#include "host/json.hpp"
#include "host/json_decode_error.hpp"
#include "host/text.hpp"
#include "http/errors.hpp"
#include "mem0/vector_stores/read_back.hpp"
#include "mem0/vector_stores/store_file.hpp"
#include "vesk_core/outside_text.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_errors.hpp"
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

namespace {

// Masks the user information of every URL in `text` ("scheme://user:pass@host" ->
// "scheme://***@host") and leaves out its query ("?user_id=..." -> "?..."): the endpoint and
// the path tell where, the rest is the caller's data.
void mask_url_credentials(std::string& text) {
  std::size_t from = 0;
  while ((from = text.find("://", from)) != std::string::npos) {
    const std::size_t start = from + 3;
    const std::size_t authority_end = text.find_first_of("/ \t\r\n'\"?#", start);
    const std::size_t at = text.rfind('@', authority_end == std::string::npos ? text.size() : authority_end);
    if (at != std::string::npos && at >= start) text.replace(start, at - start, "***");
    const std::size_t url_end = text.find_first_of(" \t\r\n'\"", start);
    const std::size_t query = text.find('?', start);
    if (query != std::string::npos && query < (url_end == std::string::npos ? text.size() : url_end)) {
      text.replace(query + 1, (url_end == std::string::npos ? text.size() : url_end) - query - 1, "...");
    }
    from = start;
  }
}

// Whitespace, as a regex's \s reads it in the "C" locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A character of a credential's value: the value runs up to whitespace or a separator.
bool is_value_char(char c) {
  return !is_space(c) && c != '&' && c != '\'' && c != '"' && c != ',' && c != ';' && c != ')';
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

std::size_t value_end(std::string_view text, std::size_t at) {
  while (at < text.size() && is_value_char(text[at])) ++at;
  return at;
}

// Where the first of `words` (lower case) that `text` holds at `at`, in any ASCII case, ends;
// `at` when none does.
std::size_t after_word(std::string_view text, std::size_t at, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (text.size() - at < word.size()) continue;
    const bool same = std::equal(word.begin(), word.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                                 [](char w, char c) { return w == (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (same) return at + word.size();
  }
  return at;
}

// A credential word and its plural: "key", "tokens", "Password".
std::size_t after_credential_word(std::string_view text, std::size_t at, bool with_authorization) {
  const std::size_t end = with_authorization
                              ? after_word(text, at, {"key", "token", "password", "passwd", "secret", "authorization"})
                              : after_word(text, at, {"key", "token", "password", "passwd", "secret"});
  if (end == at) return at;
  return end < text.size() && (text[end] == 's' || text[end] == 'S') ? end + 1 : end;
}

// Where the value assigned to a credential word at `at` starts ("api_key=abc", "token: abc",
// "Authorization: Bearer abc": the scheme stays), if one is.
std::optional<std::size_t> assigned_value(std::string_view text, std::size_t at) {
  std::size_t i = after_credential_word(text, at, true);
  if (i == at) return std::nullopt;
  i = skip_blanks(text, i);
  if (i == text.size() || (text[i] != ':' && text[i] != '=')) return std::nullopt;
  i = skip_blanks(text, i + 1);
  if (const std::size_t scheme_end = after_word(text, i, {"bearer", "token", "basic"}); scheme_end != i) {
    const std::size_t value = skip_blanks(text, scheme_end);
    if (value != scheme_end && value_end(text, value) != value) return value;
  }
  if (value_end(text, i) != i) return i;
  return std::nullopt;
}

// Where the value spoken of after a credential word at `at` starts ("bad api key sk-1"): a value
// holding a digit, so that prose such as "key in the section" stays.
std::optional<std::size_t> spoken_value(std::string_view text, std::size_t at) {
  const std::size_t word_end = after_credential_word(text, at, false);
  if (word_end == at) return std::nullopt;
  const std::size_t value = skip_blanks(text, word_end);
  if (value == word_end) return std::nullopt;
  const std::size_t end = value_end(text, value);
  const bool has_digit = std::any_of(text.begin() + static_cast<std::ptrdiff_t>(value),
                                     text.begin() + static_cast<std::ptrdiff_t>(end),
                                     [](char c) { return c >= '0' && c <= '9'; });
  if (has_digit) return value;
  return std::nullopt;
}

// `text` with each value that `value_at` finds, scanning from the left and going on after each
// value, replaced with "***".
template <class ValueAt>
std::string mask_values(std::string_view text, ValueAt value_at) {
  std::string masked;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::optional<std::size_t> value = value_at(text, at);
    if (!value) {
      ++at;
      continue;
    }
    masked.append(text.substr(copied, *value - copied)).append("***");
    copied = at = value_end(text, *value);
  }
  return masked.append(text.substr(copied));
}

// Masks the value that follows a word speaking of a credential: "api_key=...", "token: ...",
// "Authorization: Bearer ...", and "bad api key sk-1". The word itself stays: the reader still
// learns what was wrong. Scanned by hand: every failure line passes here, and std::regex
// (icase, with a lookahead) was a few percent of the CPU of a suite of refused filters.
void mask_credential_parameters(std::string& text) {
  text = mask_values(text, assigned_value);
  text = mask_values(text, spoken_value);
}

// `text` on one line, cut (vesk_core::outside_text), with what could be a credential masked.
std::string masked_line(std::string_view text) {
  std::string line = vesk_core::outside_text(text);
  mask_url_credentials(line);
  mask_credential_parameters(line);
  return line;
}

}  // namespace

std::string mem0_failure_text(const std::exception_ptr& error) {
  const host::BaseException* known = host::as_base_exception(error);
  if (known == nullptr) return {};
  return masked_line(host::library_cause(*known));
}

std::string failure_message_field(const std::exception_ptr& error) {
  const std::string text = mem0_failure_text(error);
  return text.empty() ? std::string() : " cause=" + text;
}

std::string mem0_masked_message(const std::exception_ptr& error) {
  const host::BaseException* known = host::as_base_exception(error);
  if (known == nullptr) return {};
  return masked_line(known->message());
}

void log_failure_detail(vesk_core::Logger& logger, std::string_view event, const std::exception_ptr& error) {
  if (!logger.is_enabled_for(vesk_core::LogLevel::debug)) return;
  const std::string message = mem0_masked_message(error);
  if (!message.empty()) logger.debug("%s error_type=%s message=%s", event, error_type_name(error), message);
}

std::optional<int> mem0_failure_status(const std::exception_ptr& error) {
  const host::BaseException* known = host::as_base_exception(error);
  if (const auto* status = dynamic_cast<const http::HTTPStatusError*>(known)) return status->status_code();
  if (const auto* answer = dynamic_cast<const elasticsearch::ApiError*>(known)) return answer->status_code();
  return std::nullopt;
}

std::string mem0_failure_endpoint(const std::exception_ptr& error) {
  const auto* status = dynamic_cast<const http::HTTPStatusError*>(host::as_base_exception(error));
  return status != nullptr ? status->endpoint() : std::string();
}

std::string mem0_endpoint_text(std::string_view url_or_host, std::optional<long long> port) {
  std::string_view rest = url_or_host;
  std::optional<long long> scheme_port;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = rest.substr(0, scheme);
    if (name == "https") scheme_port = 443;
    if (name == "http") scheme_port = 80;
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.empty()) return {};
  std::string endpoint(rest);
  // A port already in the authority wins; a bracketed IPv6 address holds colons of its own.
  const std::size_t colon = endpoint.rfind(':');
  const bool has_port = colon != std::string::npos && endpoint.find(']', colon) == std::string::npos &&
                        (endpoint.front() != '[' || endpoint.rfind(']') < colon);
  if (!has_port) {
    if (port) endpoint += ":" + std::to_string(*port);
    else if (scheme_port) endpoint += ":" + std::to_string(*scheme_port);
  }
  return endpoint;
}

std::string error_type_name(const std::exception_ptr& error) {
  if (!error) return "NoneType";
  if (const host::BaseException* known = host::as_base_exception(error)) return known->class_name();
  return "Exception";
}

std::exception_ptr resolve_mem0_error(const std::exception_ptr& error, std::string_view operation) {
  const host::BaseException* raw = host::as_base_exception(error);
  // The store's file is gone from under the process: the operator's to mend, in the library's
  // own words (the file and what happened to it).
  if (const auto* gone = dynamic_cast<const mem0::StoreFileGoneError*>(raw)) {
    return std::make_exception_ptr(MemoryOperationError({.message = gone->what(),
                                                         .debug_info = {{"class_name", "MemoryOperationError"},
                                                                        {"operation", std::string(operation)},
                                                                        {"constraint", "store_file_in_place"}}}));
  }
  // Its Elasticsearch index gone or replaced under the process: the same, in the store's words
  // (the collection, the index, what was found and what to do).
  if (const auto* changed = dynamic_cast<const MemoryIndexChangedError*>(raw)) {
    return std::make_exception_ptr(MemoryOperationError({.message = changed->what(),
                                                         .debug_info = {{"class_name", "MemoryOperationError"},
                                                                        {"operation", std::string(operation)},
                                                                        {"constraint", "memory_index_in_place"}}}));
  }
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

std::vector<std::string> write_unconfirmed_ids(const MemoryWriteUnconfirmedError& error, std::string_view kind) {
  std::vector<std::string> ids;
  for (const host::Json& id : error.debug_info().value(std::string(kind), host::Json::array()))
    if (id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

std::exception_ptr mem0_write_unconfirmed_error(std::string_view operation, std::string_view cause,
                                                const std::vector<std::string>& applied,
                                                const std::vector<std::string>& unconfirmed,
                                                std::string_view lost_by) {
  const auto named = [](const std::vector<std::string>& ids) {
    host::Json list = host::Json::array();
    for (std::size_t i = 0; i < ids.size() && i < WRITE_UNCONFIRMED_IDS_NAMED; ++i) list.push_back(ids[i]);
    return list;
  };
  host::Json debug_info = host::Json::object();
  debug_info["class_name"] = "MemoryWriteUnconfirmedError";
  debug_info["operation"] = std::string(operation);
  debug_info["cause"] = std::string(cause);
  debug_info["applied"] = named(applied);
  debug_info["unconfirmed"] = named(unconfirmed);
  debug_info["applied_count"] = applied.size();
  debug_info["unconfirmed_count"] = unconfirmed.size();
  if (!lost_by.empty()) debug_info["lost_by"] = std::string(lost_by);
  const std::string why = cause == "operation_timeout" ? "it did not end within its time limit"
                                                        : "the store's answer to a write was lost";
  return std::make_exception_ptr(MemoryWriteUnconfirmedError(
      {.message = std::string(operation) + " may have been applied, in whole or in part: " + why + "; " +
                  std::to_string(applied.size()) + " memory writes are known to stand and " +
                  std::to_string(unconfirmed.size()) +
                  " may or may not have been applied. List the memories before writing them again.",
       .debug_info = std::move(debug_info)}));
}

std::exception_ptr mem0_unconfirmed_write_of(const std::exception_ptr& error, std::string_view operation) {
  const auto* unknown = dynamic_cast<const mem0::WriteOutcomeUnknownError*>(host::as_base_exception(error));
  if (unknown == nullptr) return nullptr;
  return mem0_write_unconfirmed_error(operation, "answer_lost", unknown->progress().applied,
                                      unknown->progress().unconfirmed);
}

}  // namespace vesk_memory::clients
