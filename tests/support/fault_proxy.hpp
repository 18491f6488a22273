// FaultProxy: a loopback HTTP/1.1 proxy in front of a stand-in's port that fails chosen
// requests the way real servers fail: an answer lost after the server applied the write, a 503
// or 429 in its place, a refusal that applied nothing, a server that never answers, answers
// slowly or trickles its answer, a server restarted every few seconds.
//
//   test_support::MemoryServer server;
//   test_support::FaultProxy proxy(server.host());
//   std::size_t rule = proxy.add_rule({.method = "POST", .path = "/memories",
//                                      .fault = test_support::Fault::cut_after_applied});
//   ... a client of proxy.base_url() adds; the server stores it, the client hears nothing ...
//   EXPECT_EQ(proxy.fired(rule), 1);
//   proxy.restart_every(std::chrono::seconds(2), std::chrono::milliseconds(300));
//   proxy.restart_every_requests(50, std::chrono::milliseconds(100));  // paced by the traffic
//   proxy.go_down();   // nothing listens until come_up()
//
// Requests are read whole (Content-Length or chunked) before they go on, and each is matched
// against the rules in the order added: the first rule with firings left whose `method` is the
// request's (empty: any), whose `path` is a substring of its target and whose `body` a
// substring of its body acts on it, once it has let its `skip` first matches through. Any other
// request, and its answer, pass unchanged.
//
//   proxy.add_rule({.fault = test_support::Fault::interim, .times = test_support::FaultRule::ALWAYS,
//                   .interim = {"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"}});
//
// One thread polls every socket, woken through a pipe; the restarts run on that thread's timer.
// The destructor closes every connection and joins it. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/proxy_sockets.hpp"

namespace test_support {

enum class Fault {
  // Forwarded; the server's whole answer is dropped and the client's connection closed.
  cut_after_applied,
  // Forwarded; the server's whole answer is dropped and the client answered `status` instead.
  replace_after_applied,
  // Never forwarded, never answered: the connection stays open until the client closes it.
  silent,
  // Forwarded, and the server's answer held for ever.
  silent_after_applied,
  // Never forwarded: the client answered `status` in the server's place, as a gateway or a
  // server that refused the request before acting on it answers.
  refuse,
  // Forwarded, and the client's connection cut at once, as a gateway that drops its client
  // does: the server goes on with the request, and its answer is dropped.
  cut_while_applying,
  // Forwarded; the server's whole answer relayed `delay` after it came.
  slow,
  // Forwarded; the server's answer relayed one byte every `delay`, from its first byte on.
  // NOTE: both need an answer framed by its length or chunks; one that only the server's close
  // ends is lost with that close.
  trickle,
  // Forwarded; the server's answer relayed after the interim answers `interim` (a "100
  // Continue", a "103 Early Hints" with its Link fields, ...), `delay` between two writes, as
  // a server or a gateway in front of it may send any number of them before the final answer
  // (RFC 9110 section 15.2; 103: RFC 8297). `split_interim`: each interim head goes in two
  // writes; `slow_body`: the final answer's body goes in a write after its head.
  interim,
  // Forwarded; the server's answer relayed announcing that it is the connection's last
  // ("Connection: keep-alive" and "Keep-Alive: timeout=5, max=1" in place of the server's own
  // fields), and the connection closed `delay` after it, as a server that serves one request a
  // connection does. A request the client sends on it meanwhile is never forwarded: the
  // connection closes unanswered, as the server had said it takes no more.
  last_answer,
};

struct FaultRule {
  static constexpr int ALWAYS = -1;

  std::string method;  // empty: any
  std::string path;    // a substring of the request target
  std::string body;    // a substring of the request body; empty: any
  Fault fault = Fault::cut_after_applied;
  // Fault::replace_after_applied and Fault::refuse: the status, its "Retry-After" seconds, and
  // the JSON body (empty: {"detail": "<the status's reason>"}).
  int status = 503;
  std::optional<int> retry_after;
  std::string reply_body;
  // Fault::slow: how long the answer waits; Fault::trickle: the time between two of its bytes.
  std::chrono::milliseconds delay{0};
  // Matching requests let through before it acts, then how many it acts on: a count, or ALWAYS.
  int skip = 0;
  int times = 1;
  // Fault::interim: the interim heads, each whole ("HTTP/1.1 100 Continue\r\n\r\n"), and how
  // they and the answer are cut into writes.
  std::vector<std::string> interim;
  bool split_interim = false;
  bool slow_body = false;
};

class FaultProxy {
 public:
  // In front of "http://127.0.0.1:<port>" (a stand-in's base URL; any path after it is ignored).
  explicit FaultProxy(const std::string& target_url);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string base_url() const;
  std::uint16_t port() const noexcept { return _port; }

  // Adds a rule after the others; returns its number, for fired().
  std::size_t add_rule(FaultRule rule);
  // Every rule stops acting (their counts stay); requests already held stay held.
  void clear_rules();
  // How many times rule `rule` has acted: for the faults after applying, once the server's
  // whole answer arrived and was dropped (or, slow or trickling, began to be relayed); for the
  // silent ones, refuse and cut_while_applying, once the request arrived.
  int fired(std::size_t rule) const;
  // Waits until rule `rule` has acted `count` times; false after `timeout`.
  bool wait_fired(std::size_t rule, int count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // From now on, `every` after the last start, the proxy goes down as a restarted server
  // does: every open connection closed and new ones refused (nothing listens on the port) for
  // `down_for`, then it listens on the same port again. REQUIRES: down_for < every.
  void restart_every(std::chrono::milliseconds every, std::chrono::milliseconds down_for);
  // The same paced by the requests instead of the clock: each time `every` requests have been
  // forwarded since it last came up, it goes down right after forwarding the last of them (so
  // the server applies it and its answer is lost with the connection), and listens again
  // `down_for` later. `abrupt`: every connection is dropped at once, as a gateway in front of
  // the server drops them, so the client sees its connection end while the server may still be
  // working on what it was sent. REQUIRES: every > 0.
  void restart_every_requests(int every, std::chrono::milliseconds down_for, bool abrupt = false);
  void stop_restarts();
  // Goes down now, as a restart does, and stays down until come_up(): nothing listens on the
  // port. Returns once every connection it held is closed.
  void go_down();
  void come_up();
  // Restarts so far (counted when the proxy goes down).
  int restarts() const;
  bool wait_restarts(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until the proxy listens (is up); false after `timeout`.
  bool wait_listening(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Requests that reached the server through the proxy so far.
  std::size_t forwarded() const;
  // Waits until no connection a rule acts on is open (held silent, or its answer collected,
  // delayed or trickled): its client closed it, or the answer went through; false after
  // `timeout`.
  bool wait_no_rule_acting(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits until no more than `count` client connections are open (each closed by its client,
  // or by the proxy); false after `timeout`.
  bool wait_connections_at_most(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Link;
  struct Rule {
    FaultRule rule;
    int skip = 0;   // matching requests still to let through
    int left = 0;   // firings left, or FaultRule::ALWAYS
    int fired = 0;
  };
  struct Restarts {
    std::chrono::milliseconds every;
    std::chrono::milliseconds down_for;
    int every_requests = 0;  // paced by the requests forwarded instead of `every`, when set
    bool abrupt = false;
  };

  void _loop();
  // The rule acting on `request` (taking one of its firings), or nothing.
  std::optional<std::size_t> _match(const std::string& method, const std::string& target, const std::string& body);
  void _count_fired(std::size_t rule);
  // Reads what `link`'s client sent and forwards or holds its whole requests.
  void _from_client(Link& link);
  // Reads what `link`'s server answered and relays, collects or drops it.
  void _from_server(Link& link);
  // The collected answer of a request ruled after applying is whole (or the server closed).
  void _answer_collected(Link& link);
  // Relays what a slow, trickling or interim rule lets through now.
  void _send_paced(Link& link);
  // Relays the answer that announces itself the connection's last, and lets the connection end.
  void _send_last(Link& link);
  // Closes the listener and lets the server end each connection (its client side closing with
  // it, or at once when `abrupt`), as a stopped server does.
  void _go_down(std::vector<Link>& links, bool abrupt = false);
  // Cuts `link`'s client at once and drops what the server answers, once it has.
  static void _cut_client(Link& link);
  // Listens on the same port again (left down when the port is not free yet).
  void _come_up();

  std::uint16_t _target_port = 0;
  std::uint16_t _port = 0;
  std::optional<LoopbackListener> _listener;  // the loop thread's; absent while down
  WakePipe _wake_pipe;

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<Rule> _rules;              // guarded by _mutex
  std::optional<Restarts> _restarts;     // guarded by _mutex
  long _restart_generation = 0;          // guarded by _mutex: bumped by each restart_every()
  int _restart_count = 0;                // guarded by _mutex
  bool _listening = true;                // guarded by _mutex
  std::size_t _forwarded = 0;            // guarded by _mutex
  std::size_t _links_open = 0;           // guarded by _mutex
  std::size_t _acting_open = 0;          // guarded by _mutex: links a rule acts on
  // go_down() and come_up(): the state asked for, until the loop takes it.
  std::optional<bool> _asked_down;       // guarded by _mutex
  // The loop thread's: requests forwarded since the proxy last came up, and whether a restart
  // paced by them is due.
  int _forwarded_since_up = 0;
  bool _down_due = false;
  bool _stopping = false;                // guarded by _mutex
  std::thread _thread;
};

}  // namespace test_support
