/*
 * Turns fuzzer bytes into a queue of canned HTTP answers and feeds them to the HTTP layer in place
 * of real connections. parse cuts the text into an operation and its answers, serve puts those
 * answers into one process-wide queue under a mutex, and open_scripted takes the front one for
 * each connection opened. The connection then hands its answer over in a single exchange. The
 * opener has to be installed before the first request, and serve has to run before the requests of
 * its input.
 */
#include "support/answer_script.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "host/no_destructor.hpp"
#include "http/detail/transport.hpp"
#include "http/errors.hpp"

namespace vesk_fuzz {

namespace {

// The trailing space is part of the mark, so a body line such as "===" or "===200" stays body
// text.
constexpr std::string_view ANSWER_MARK = "=== ";

// Strips spaces and carriage returns only, so scripts with CRLF line ends parse alike; tabs stay.
// The result is a view into the caller's text.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

Answer answer_of(std::string_view status_line) {
  Answer answer;
  const std::size_t space = status_line.find(' ');
  const std::string_view code = status_line.substr(0, space);
  int status = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), status);
  // The end check refuses a number with a tail: "20x" parses as 20 but stops early, so the default
  // of 200 stays. An overflowing number sets the error and ends the same way.
  if (error == std::errc() && end == code.data() + code.size() && status >= 100 && status <= 599) {
    answer.status = status;
  }
  // Without this return, npos + 1 would wrap to 0 and the status itself would be read as header
  // text.
  if (space == std::string_view::npos) return answer;
  const std::string_view rest = status_line.substr(space + 1);
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
    answer.header.emplace(std::string(trimmed(rest.substr(0, colon))), std::string(trimmed(rest.substr(colon + 1))));
  }
  return answer;
}

// The answers waiting for requests; requests may come from other threads (the Elasticsearch
// client's I/O thread, the inference bridge's loop thread).
struct Pending {
  std::mutex mutex;
  std::deque<Answer> answers;
};

Pending& pending() {
  static host::NoDestructor<Pending> instance;
  return *instance;
}

// VESK_FUZZ_TRACE=1 prints each request with the status it gets: how to learn which answers
// an operation reads, when writing seeds.
bool tracing() {
  // Read once, and only for presence: the value "0" turns tracing on as well.
  static const bool on = std::getenv("VESK_FUZZ_TRACE") != nullptr;
  return on;
}

class ScriptedConnection final : public http::detail::Connection {
 public:
  ScriptedConnection(http::detail::Origin origin, boost::asio::any_io_executor executor, Answer answer)
      : Connection(std::move(origin), std::move(executor)), _answer(std::move(answer)) {}

  host::Task<http::detail::WireResponse> exchange(const http::detail::WireRequest& request,
                                                  http::detail::TimeLimits,
                                                  std::uint64_t max_body_bytes) override {
    if (tracing()) std::fprintf(stderr, "stand-in: %s %s -> %d\n", request.method.c_str(), request.target.c_str(), _answer.status);
    http::detail::WireResponse response;
    response.status_code = _answer.status;
    // The default goes in first, so a header from the script is applied on top of it.
    response.headers.add("Content-Type", "application/json");
    if (_answer.header) response.headers.set(_answer.header->first, _answer.header->second);
    // A HEAD answer carries no body on the wire.
    if (request.method != "HEAD") {
      // The real transport refuses a body past the caller's cap before buffering it.
      if (_answer.body.size() > max_body_bytes)
        throw http::ProtocolError("Response body exceeds " + std::to_string(max_body_bytes) + " bytes");
      // The body is moved out, so this connection can answer one exchange only; keep_alive = false
      // below tells the client not to reuse it.
      response.body = std::move(_answer.body);
    }
    response.keep_alive = false;
    co_return response;
  }

 private:
  Answer _answer;
};

host::Task<std::unique_ptr<http::detail::Connection>> open_scripted(http::detail::Origin origin) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<Answer> answer;
  {
    // The lock covers just the pop and is released before the throw or co_return; no co_await
    // happens while it is held. An answer is used up when the connection opens, even if no request
    // follows on it.
    std::lock_guard lock(pending().mutex);
    if (!pending().answers.empty()) {
      answer = std::move(pending().answers.front());
      pending().answers.pop_front();
    }
  }
  if (!answer) {
    if (tracing()) std::fprintf(stderr, "stand-in: no answer left for %s\n", origin.host.c_str());
    throw http::ConnectError("Connection to " + origin.host + ":" + origin.port + " failed: no answer left");
  }
  co_return std::make_unique<ScriptedConnection>(std::move(origin), std::move(executor), std::move(*answer));
}

}  // namespace

// Traced on "search\n=== 200\nabc\n=== 404": the operation is "search", the first answer is 200
// with body "abc", and the second is 404 with an empty body.
AnswerScript AnswerScript::parse(std::string_view input) {
  AnswerScript script;
  std::size_t line_end = input.find('\n');
  script.operation = std::string(trimmed(input.substr(0, line_end)));
  if (line_end == std::string_view::npos) return script;
  std::string_view rest = input.substr(line_end + 1);
  // Text before the first answer mark belongs to no answer.
  while (!rest.starts_with(ANSWER_MARK)) {
    // Searching for the line break together with the mark finds marks at a line start only.
    // Skipping that break leaves rest at the mark, so the loop ends after one pass.
    const std::size_t next = rest.find(std::string("\n").append(ANSWER_MARK));
    if (next == std::string_view::npos) return script;
    rest.remove_prefix(next + 1);
  }
  // Each pass starts with rest at a mark, which is why the prefix can be removed unchecked.
  while (!rest.empty()) {
    rest.remove_prefix(ANSWER_MARK.size());
    line_end = rest.find('\n');
    Answer answer = answer_of(trimmed(rest.substr(0, line_end)));
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
    // The body ends at the next mark, which may follow the status line at once.
    std::size_t body_end = 0;
    std::size_t resume = 0;
    // body_end stops before the line break and resume steps over it, so the break belongs to
    // neither the body nor the next mark. For "abc\n=== 404" they are 3 and 4.
    if (!rest.starts_with(ANSWER_MARK)) {
      body_end = rest.find(std::string("\n").append(ANSWER_MARK));
      resume = body_end == std::string_view::npos ? rest.size() : body_end + 1;
    }
    answer.body = std::string(rest.substr(0, body_end));
    rest.remove_prefix(resume);
    script.answers.push_back(std::move(answer));
  }
  return script;
}

void install_stand_in_network() { http::detail::replace_connection_opener(open_scripted); }

void serve(std::deque<Answer> answers) {
  std::lock_guard lock(pending().mutex);
  // Assigning drops answers an earlier input left unread, so they cannot reach this one.
  pending().answers = std::move(answers);
}

}  // namespace vesk_fuzz
