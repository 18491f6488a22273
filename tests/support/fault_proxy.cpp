#include "support/fault_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// ---- HTTP/1.1 framing, as far as telling where a message ends -------------------------------

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Where the head (start line and header lines) of the message at the start of `bytes` ends,
// past its blank line; nothing while it is not whole.
std::optional<std::size_t> head_end(std::string_view bytes) {
  const std::size_t at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

struct Framing {
  bool chunked = false;
  std::optional<std::size_t> length;
};

Framing framing_of(std::string_view head) {
  Framing framing;
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    at = head.find("\r\n", start);
    const std::string_view line = head.substr(start, (at == std::string_view::npos ? head.size() : at) - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lowered(line.substr(0, colon));
    const std::string value = lowered(line.substr(colon + 1));
    if (name == "content-length") framing.length = std::strtoull(value.c_str(), nullptr, 10);
    if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) framing.chunked = true;
  }
  return framing;
}

// Where a chunked body that starts at `from` ends, its trailer included; nothing while it is
// not whole.
std::optional<std::size_t> chunked_end(std::string_view bytes, std::size_t from) {
  std::size_t at = from;
  while (true) {
    const std::size_t line_end = bytes.find("\r\n", at);
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::size_t size = std::strtoull(std::string(bytes.substr(at, line_end - at)).c_str(), nullptr, 16);
    at = line_end + 2;
    if (size == 0) break;
    if (bytes.size() < at + size + 2) return std::nullopt;
    at += size + 2;
  }
  // The trailer: header lines up to a blank one.
  while (true) {
    const std::size_t line_end = bytes.find("\r\n", at);
    if (line_end == std::string_view::npos) return std::nullopt;
    if (line_end == at) return at + 2;
    at = line_end + 2;
  }
}

int status_of(std::string_view answer) {
  const std::size_t space = answer.find(' ');
  return space == std::string_view::npos ? 0 : std::atoi(std::string(answer.substr(space + 1, 3)).c_str());
}

// The length of the whole message at the start of `bytes`; nothing while it is not whole. An
// answer framed by neither a length nor chunks ends with its connection, so it is never whole
// here.
std::optional<std::size_t> message_length(std::string_view bytes, bool answer, bool to_head) {
  const std::optional<std::size_t> end = head_end(bytes);
  if (!end) return std::nullopt;
  if (answer) {
    const int status = status_of(bytes);
    if (to_head || status / 100 == 1 || status == 204 || status == 304) return end;
  }
  const Framing framing = framing_of(bytes.substr(0, *end));
  if (framing.chunked) return chunked_end(bytes, *end);
  if (framing.length) {
    if (bytes.size() < *end + *framing.length) return std::nullopt;
    return *end + *framing.length;
  }
  if (answer) return std::nullopt;
  return end;
}

std::string reason_of(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

std::string replacement_answer(const FaultRule& rule) {
  const std::string reason = reason_of(rule.status);
  const std::string body = rule.reply_body.empty() ? "{\"detail\": \"" + reason + "\"}" : rule.reply_body;
  std::string answer = "HTTP/1.1 " + std::to_string(rule.status) + " " + reason +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (rule.retry_after) answer += "Retry-After: " + std::to_string(*rule.retry_after) + "\r\n";
  return answer + "\r\n" + body;
}

// The interim heads and the answer as one text, and where each write of it ends.
std::pair<std::string, std::vector<std::size_t>> interim_writes(const FaultRule& rule, const std::string& answer) {
  std::string text;
  std::vector<std::size_t> cuts;
  for (const std::string& head : rule.interim) {
    if (rule.split_interim) cuts.push_back(text.size() + head.size() / 2);
    text += head;
    cuts.push_back(text.size());
  }
  if (rule.slow_body) {
    if (const std::optional<std::size_t> end = head_end(answer); end && *end < answer.size()) cuts.push_back(text.size() + *end);
  }
  text += answer;
  cuts.push_back(text.size());
  return {std::move(text), std::move(cuts)};
}

// `answer` with its connection fields replaced by those of a server's last answer on it.
std::string announced_last(const std::string& answer) {
  const std::optional<std::size_t> end = head_end(answer);
  if (!end) return answer;
  const std::size_t status_end = answer.find("\r\n");
  std::string head = answer.substr(0, status_end + 2);
  std::size_t at = status_end + 2;
  while (at + 2 < *end) {
    const std::size_t line_end = answer.find("\r\n", at);
    const std::string line = answer.substr(at, line_end + 2 - at);
    const std::string name = lowered(line.substr(0, line.find(':')));
    if (name != "connection" && name != "keep-alive") head += line;
    at = line_end + 2;
  }
  return head + "Connection: keep-alive\r\nKeep-Alive: timeout=5, max=1\r\n\r\n" + answer.substr(*end);
}

std::uint16_t port_of(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t colon = url.find(':', host);
  if (colon == std::string::npos) throw std::invalid_argument("no port in " + url);
  return static_cast<std::uint16_t>(std::atoi(url.c_str() + colon + 1));
}

int milliseconds_until(Clock::time_point when, Clock::time_point now) {
  if (when <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
}

}  // namespace

struct FaultProxy::Link {
  enum class Mode {
    relay,    // answers go to the client as they come
    collect,  // the answer of a request ruled after applying is collected until whole
    held,     // a silent rule acts: nothing reaches the client
    draining, // going down, or its client cut: the server finishes what it was sent, then closes
    paced,    // a slow, trickling or interim rule relays the collected answer, `pending`, on its timer
    spent,    // a last answer went out: the connection closes at `next_send`, or when the client sends
  };

  ProxyLink sockets;
  std::string from_client;  // bytes of requests not yet whole
  std::string answer;       // Mode::collect: the answer so far
  Mode mode = Mode::relay;
  std::size_t rule = 0;     // the rule acting, outside Mode::relay
  FaultRule acting;
  bool to_head = false;     // the request in flight is a HEAD
  std::string pending;      // Mode::paced: what the client has still to get
  std::vector<std::size_t> cuts;  // Mode::paced, Fault::interim: where in `pending` one write ends
  Clock::time_point next_send;  // Mode::paced: when it gets the next of it
};

FaultProxy::FaultProxy(const std::string& target_url) : _target_port(port_of(target_url)) {
  _listener.emplace();
  _port = _listener->port();
  _thread = std::thread([this] { _loop(); });
}

FaultProxy::~FaultProxy() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _wake_pipe.wake();
  _thread.join();
}

std::string FaultProxy::base_url() const { return "http://127.0.0.1:" + std::to_string(_port); }

std::size_t FaultProxy::add_rule(FaultRule rule) {
  std::lock_guard lock(_mutex);
  const int skip = rule.skip;
  const int left = rule.times;
  _rules.push_back({std::move(rule), skip, left, 0});
  return _rules.size() - 1;
}

void FaultProxy::clear_rules() {
  std::lock_guard lock(_mutex);
  for (Rule& rule : _rules) rule.left = 0;
}

int FaultProxy::fired(std::size_t rule) const {
  std::lock_guard lock(_mutex);
  return _rules.at(rule).fired;
}

bool FaultProxy::wait_fired(std::size_t rule, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, timeout, [&] { return _rules.at(rule).fired >= count; });
}

void FaultProxy::restart_every(std::chrono::milliseconds every, std::chrono::milliseconds down_for) {
  if (down_for >= every) throw std::invalid_argument("a restarted proxy must be up between its restarts");
  {
    std::lock_guard lock(_mutex);
    _restarts = Restarts{every, down_for};
    ++_restart_generation;
  }
  _wake_pipe.wake();
}

void FaultProxy::restart_every_requests(int every, std::chrono::milliseconds down_for, bool abrupt) {
  if (every <= 0) throw std::invalid_argument("a proxy restarted by its requests needs a positive count");
  {
    std::lock_guard lock(_mutex);
    _restarts = Restarts{std::chrono::milliseconds(0), down_for, every, abrupt};
    ++_restart_generation;
  }
  _wake_pipe.wake();
}

void FaultProxy::go_down() {
  std::unique_lock lock(_mutex);
  _asked_down = true;
  _wake_pipe.wake();
  // A server that never ends a request it holds would keep its connection open for ever.
  if (!_changed.wait_for(lock, std::chrono::seconds(30),
                         [&] { return !_asked_down && !_listening && _links_open == 0; }))
    throw std::runtime_error("the proxy did not close its connections within 30 s");
}

void FaultProxy::come_up() {
  std::unique_lock lock(_mutex);
  _asked_down = false;
  _wake_pipe.wake();
  if (!_changed.wait_for(lock, std::chrono::seconds(30), [&] { return !_asked_down && _listening; }))
    throw std::runtime_error("the proxy did not listen again within 30 s");
}

void FaultProxy::stop_restarts() {
  {
    std::lock_guard lock(_mutex);
    _restarts.reset();
    ++_restart_generation;
  }
  _wake_pipe.wake();
}

int FaultProxy::restarts() const {
  std::lock_guard lock(_mutex);
  return _restart_count;
}

bool FaultProxy::wait_restarts(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, timeout, [&] { return _restart_count >= count; });
}

bool FaultProxy::wait_listening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, timeout, [&] { return _listening; });
}

std::size_t FaultProxy::forwarded() const {
  std::lock_guard lock(_mutex);
  return _forwarded;
}

bool FaultProxy::wait_no_rule_acting(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, timeout, [&] { return _acting_open == 0; });
}

bool FaultProxy::wait_connections_at_most(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, timeout, [&] { return _links_open <= count; });
}

std::optional<std::size_t> FaultProxy::_match(const std::string& method, const std::string& target,
                                              const std::string& body) {
  std::lock_guard lock(_mutex);
  for (std::size_t i = 0; i < _rules.size(); ++i) {
    Rule& rule = _rules[i];
    if (rule.left == 0) continue;
    if (!rule.rule.method.empty() && rule.rule.method != method) continue;
    if (target.find(rule.rule.path) == std::string::npos) continue;
    if (!rule.rule.body.empty() && body.find(rule.rule.body) == std::string::npos) continue;
    if (rule.skip > 0) {
      --rule.skip;
      continue;
    }
    if (rule.left != FaultRule::ALWAYS) --rule.left;
    return i;
  }
  return std::nullopt;
}

void FaultProxy::_count_fired(std::size_t rule) {
  {
    std::lock_guard lock(_mutex);
    ++_rules.at(rule).fired;
  }
  _changed.notify_all();
}

void FaultProxy::_from_client(Link& link) {
  char buffer[65536];
  const ssize_t got = ::recv(link.sockets.client, buffer, sizeof buffer, 0);
  if (got <= 0) {
    link.sockets.close();
    return;
  }
  if (link.mode == Link::Mode::spent) {
    // The server said it takes no more on this connection.
    ::shutdown(link.sockets.client, SHUT_RDWR);
    link.sockets.close();
    return;
  }
  link.from_client.append(buffer, static_cast<std::size_t>(got));
  // A request waiting on its answer keeps what the client sends next until it is answered; once
  // a restart is due, nothing more goes on.
  while (link.mode == Link::Mode::relay && !_down_due) {
    const std::optional<std::size_t> length = message_length(link.from_client, false, false);
    if (!length) return;
    const std::string request = link.from_client.substr(0, *length);
    link.from_client.erase(0, *length);
    const std::size_t method_end = request.find(' ');
    const std::size_t target_end = request.find(' ', method_end + 1);
    const std::string method = request.substr(0, method_end);
    const std::string target = request.substr(method_end + 1, target_end - method_end - 1);
    const std::optional<std::size_t> rule = _match(method, target, request.substr(*head_end(request)));
    link.to_head = method == "HEAD";
    if (rule) {
      std::lock_guard lock(_mutex);
      link.rule = *rule;
      link.acting = _rules[*rule].rule;
    }
    if (rule && link.acting.fault == Fault::silent) {
      link.mode = Link::Mode::held;
      _count_fired(*rule);
      return;
    }
    if (rule && link.acting.fault == Fault::refuse) {
      _count_fired(*rule);
      if (!send_all(link.sockets.client, replacement_answer(link.acting))) {
        link.sockets.close();
        return;
      }
      continue;
    }
    if (!send_all(link.sockets.server, request)) {
      link.sockets.close();
      return;
    }
    {
      std::lock_guard lock(_mutex);
      ++_forwarded;
      if (_restarts && _restarts->every_requests > 0 && ++_forwarded_since_up >= _restarts->every_requests)
        _down_due = true;
    }
    if (!rule) continue;
    if (link.acting.fault == Fault::silent_after_applied) {
      link.mode = Link::Mode::held;
      _count_fired(*rule);
      return;
    }
    if (link.acting.fault == Fault::cut_while_applying) {
      _count_fired(*rule);
      _cut_client(link);
      return;
    }
    link.mode = Link::Mode::collect;
  }
}

void FaultProxy::_from_server(Link& link) {
  char buffer[65536];
  const ssize_t got = ::recv(link.sockets.server, buffer, sizeof buffer, 0);
  if (link.mode == Link::Mode::draining) {
    // Answers of a stopped server are lost; its end is the connection's end for the client.
    if (got <= 0) {
      ::shutdown(link.sockets.client, SHUT_RDWR);
      link.sockets.close();
    }
    return;
  }
  if (got <= 0) {
    // An answer framed by the connection's end is whole now; any other is lost with it.
    if (link.mode == Link::Mode::collect) _answer_collected(link);
    link.sockets.close();
    return;
  }
  const std::string_view chunk(buffer, static_cast<std::size_t>(got));
  switch (link.mode) {
    case Link::Mode::relay:
      if (!send_all(link.sockets.client, chunk)) link.sockets.close();
      return;
    case Link::Mode::held:
    case Link::Mode::draining:
    case Link::Mode::paced:
    case Link::Mode::spent:
      return;
    case Link::Mode::collect:
      link.answer.append(chunk);
      while (const std::optional<std::size_t> length = message_length(link.answer, true, link.to_head)) {
        if (status_of(link.answer) / 100 == 1) {  // an interim answer: the final one follows
          link.answer.erase(0, *length);
          continue;
        }
        link.answer.resize(*length);
        _answer_collected(link);
        return;
      }
      return;
  }
}

void FaultProxy::_answer_collected(Link& link) {
  // Counted before the client hears anything: it may read fired() as soon as it wakes.
  _count_fired(link.rule);
  if (link.acting.fault == Fault::slow || link.acting.fault == Fault::trickle) {
    link.pending = std::move(link.answer);
    link.answer.clear();
    link.mode = Link::Mode::paced;
    link.next_send = Clock::now() + link.acting.delay;
    return;
  }
  if (link.acting.fault == Fault::interim) {
    std::tie(link.pending, link.cuts) = interim_writes(link.acting, link.answer);
    link.answer.clear();
    link.mode = Link::Mode::paced;
    _send_paced(link);  // the first write at once
    return;
  }
  if (link.acting.fault == Fault::last_answer) {
    _send_last(link);
    return;
  }
  link.answer.clear();
  link.mode = Link::Mode::relay;
  if (link.acting.fault == Fault::cut_after_applied) {
    ::shutdown(link.sockets.client, SHUT_RDWR);
    link.sockets.close();
    return;
  }
  if (!send_all(link.sockets.client, replacement_answer(link.acting))) link.sockets.close();
}

void FaultProxy::_cut_client(Link& link) {
  // The server is told no more comes, so it ends the connection once it has answered.
  ::shutdown(link.sockets.client, SHUT_RDWR);
  ::shutdown(link.sockets.server, SHUT_WR);
  link.mode = Link::Mode::draining;
  link.from_client.clear();
}

void FaultProxy::_send_paced(Link& link) {
  // A slow answer goes whole; a trickling one a byte at a time; an interim rule's in its writes.
  std::size_t count = link.acting.fault == Fault::slow ? link.pending.size() : 1;
  if (link.acting.fault == Fault::interim) {
    count = link.cuts.front();
    link.cuts.erase(link.cuts.begin());
    for (std::size_t& cut : link.cuts) cut -= count;
  }
  if (!send_all(link.sockets.client, std::string_view(link.pending).substr(0, count))) {
    link.sockets.close();
    return;
  }
  link.pending.erase(0, count);
  link.next_send = Clock::now() + link.acting.delay;
  if (link.pending.empty()) link.mode = Link::Mode::relay;
}

void FaultProxy::_send_last(Link& link) {
  const std::string answer = announced_last(link.answer);
  link.answer.clear();
  if (!send_all(link.sockets.client, answer) || link.acting.delay <= std::chrono::milliseconds::zero()) {
    ::shutdown(link.sockets.client, SHUT_RDWR);
    link.sockets.close();
    return;
  }
  link.mode = Link::Mode::spent;
  link.next_send = Clock::now() + link.acting.delay;
}

void FaultProxy::_go_down(std::vector<Link>& links, bool abrupt) {
  // A stopped server has applied what it took before it stopped and nothing after: the server
  // is told no more comes (it then ends the request it holds and closes), and the client's side
  // closes only with it, so no write lands after the client saw the connection end. Dropped
  // abruptly, the client's side closes first.
  for (Link& link : links) {
    if (abrupt) {
      _cut_client(link);
      continue;
    }
    if (::shutdown(link.sockets.server, SHUT_WR) != 0) {
      link.sockets.close();
      continue;
    }
    link.mode = Link::Mode::draining;
    link.from_client.clear();
  }
  _listener.reset();
  {
    std::lock_guard lock(_mutex);
    ++_restart_count;
    _listening = false;
  }
  _changed.notify_all();
}

void FaultProxy::_come_up() {
  try {
    _listener.emplace(_port);
  } catch (const std::runtime_error&) {
    // The port is not free yet: the loop tries again shortly.
    return;
  }
  {
    std::lock_guard lock(_mutex);
    _listening = true;
  }
  _changed.notify_all();
}

void FaultProxy::_loop() {
  // A port that cannot be bound again at once is tried again this often.
  constexpr auto RETRY_LISTEN = std::chrono::milliseconds(10);
  std::vector<Link> links;
  long generation_seen = 0;
  std::optional<Clock::time_point> next_down;  // while up, with restarts paced by the clock on
  std::optional<Clock::time_point> up_at;      // while down
  bool held_down = false;                      // down by go_down(), until come_up()
  while (true) {
    std::optional<Restarts> restarts;
    std::optional<bool> asked_down;
    {
      std::lock_guard lock(_mutex);
      if (_stopping) break;
      restarts = _restarts;
      asked_down = _asked_down;
      if (generation_seen != _restart_generation) {
        generation_seen = _restart_generation;
        next_down.reset();
        _down_due = false;
        _forwarded_since_up = 0;
        if (restarts && restarts->every_requests == 0 && !up_at && !held_down)
          next_down = Clock::now() + restarts->every;
      }
    }
    Clock::time_point now = Clock::now();
    if (asked_down && *asked_down && !held_down) {
      if (_listener) _go_down(links);
      held_down = true;
      next_down.reset();
      up_at.reset();
    }
    if (asked_down && !*asked_down && held_down) {
      held_down = false;
      up_at = now;
    }
    if (asked_down && held_down == *asked_down) {
      {
        std::lock_guard lock(_mutex);
        if (_asked_down == asked_down) _asked_down.reset();
      }
      _changed.notify_all();
    }
    if (_down_due || (next_down && now >= *next_down)) {
      _down_due = false;
      if (_listener && restarts) {
        _go_down(links, restarts->abrupt);
        up_at = now + restarts->down_for;
      }
      next_down.reset();
    }
    if (up_at && now >= *up_at) {
      _come_up();
      if (_listener) {
        up_at.reset();
        _forwarded_since_up = 0;
        if (restarts && restarts->every_requests == 0) next_down = now + restarts->every;
      } else {
        up_at = now + RETRY_LISTEN;
      }
    }
    int timeout = -1;
    if (next_down) timeout = milliseconds_until(*next_down, now);
    if (up_at) timeout = milliseconds_until(*up_at, now);
    for (Link& link : links) {
      if (link.mode == Link::Mode::spent && link.next_send <= now) {
        ::shutdown(link.sockets.client, SHUT_RDWR);
        link.sockets.close();
        continue;
      }
      if (link.mode != Link::Mode::paced && link.mode != Link::Mode::spent) continue;
      if (link.mode == Link::Mode::paced && link.next_send <= now) _send_paced(link);
      if (link.sockets.open() && (link.mode == Link::Mode::paced || link.mode == Link::Mode::spent)) {
        const int until = milliseconds_until(link.next_send, now);
        timeout = timeout < 0 ? until : std::min(timeout, until);
      }
    }
    std::erase_if(links, [](const Link& link) { return !link.sockets.open(); });

    std::vector<pollfd> fds{{_wake_pipe.read_fd(), POLLIN, 0}};
    if (_listener) fds.push_back({_listener->fd(), POLLIN, 0});
    const std::size_t first_link = fds.size();
    for (const Link& link : links) {
      // A draining link no longer listens to its client (poll skips a negative descriptor).
      fds.push_back({link.mode == Link::Mode::draining ? -1 : link.sockets.client, POLLIN, 0});
      fds.push_back({link.sockets.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[0].revents) _wake_pipe.drain();
    for (std::size_t i = 0; i < links.size(); ++i) {
      constexpr short READY = POLLIN | POLLHUP | POLLERR;
      if (links[i].sockets.open() && (fds[first_link + 2 * i].revents & READY)) _from_client(links[i]);
      if (links[i].sockets.open() && (fds[first_link + 2 * i + 1].revents & READY)) _from_server(links[i]);
    }
    std::erase_if(links, [](const Link& link) { return !link.sockets.open(); });
    // Not while a restart is due: the request that made it due is the last one the server gets.
    if (_listener && !_down_due && first_link == 2 && (fds[1].revents & POLLIN)) {
      const int client = _listener->accept();
      if (client >= 0) {
        const int server = connect_loopback(_target_port);
        if (server < 0) {
          ::close(client);
        } else {
          links.emplace_back();
          links.back().sockets = {client, server};
        }
      }
    }
    const auto acting = static_cast<std::size_t>(std::count_if(links.begin(), links.end(), [](const Link& link) {
      return link.mode != Link::Mode::relay && link.mode != Link::Mode::draining;
    }));
    bool changed = false;
    {
      std::lock_guard lock(_mutex);
      changed = _links_open != links.size() || _acting_open != acting;
      _links_open = links.size();
      _acting_open = acting;
    }
    if (changed) _changed.notify_all();
  }
  for (Link& link : links) link.sockets.close();
}

}  // namespace test_support
