// OpenAIServer: a loopback stand-in for an OpenAI-compatible API, for tests of anything that
// embeds texts or asks a language model.
//
//   test_support::OpenAIServer openai({.api_key = "sk-test"});
//   openai.push_reply(R"({"facts": ["likes tea"]})");
//   vesk_inference::OpenAILMInvoker lm({.model_name = "m", .api_key = "sk-test",
//                                       .base_url = openai.base_url()});
//   ... co_await lm.invoke("...") ...                 // text: {"facts": ["likes tea"]}
//   openai.chat_request_bodies().at(0)["messages"]
//
// POST /v1/embeddings answers every text with embedding_for(text, dimensions): a unit-length
// bag-of-words vector, so texts sharing words score higher under cosine similarity than
// unrelated texts, and the same text always gets the same vector. The request's "dimensions"
// replaces the server's default width.
// POST /v1/chat/completions answers with the next scripted reply; when none is left, with the
// responder's text; without a responder, with a 500 error.
// Malformed requests get 400 and, when an API key is set, requests without
// "Authorization: Bearer <key>" get 401, each with an OpenAI-style {"error": {...}} body.
//
// NOTE: thread-safe; answers are made on the server's own thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"
#include "support/http_server.hpp"

namespace test_support {

struct OpenAIServerOptions {
  // Width of the embeddings when a request does not ask for "dimensions".
  std::size_t dimensions = 64;
  // When set, every request must carry "Authorization: Bearer <api_key>".
  std::optional<std::string> api_key;
  // How the server ends kept-alive connections on its own (none by default).
  KeepAliveEnd keep_alive;
};

// Makes the answer text of one chat request from its parsed body.
using ChatResponder = std::function<std::string(const host::Json& request)>;

class OpenAIServer {
 public:
  explicit OpenAIServer(OpenAIServerOptions options = {});
  ~OpenAIServer();
  OpenAIServer(const OpenAIServer&) = delete;
  OpenAIServer& operator=(const OpenAIServer&) = delete;

  // "http://127.0.0.1:<port>/v1": the base URL an invoker takes.
  std::string base_url() const;

  // The vector the server gives `text`: words (runs of letters and digits, lower-cased) are
  // hashed into `dimensions` slots with a hashed sign; a text without words gets one slot of
  // its own. Unit length. REQUIRES: dimensions > 0.
  static std::vector<double> embedding_for(std::string_view text, std::size_t dimensions);

  // List the embeddings of a batch last input first (each still with its "index"), as a server
  // is free to do.
  void set_reverse_embeddings(bool reverse);
  // Answers the next embeddings request with `reply` instead (queued, first in first out).
  void push_embedding_reply(HttpReply reply);

  // Queues a successful completion whose message content is `content`.
  void push_reply(std::string content);
  // Queues a reply sent as it is (an error status, a broken body).
  void push_reply(HttpReply reply);
  // Answers chat requests once the queue is empty.
  void set_chat_responder(ChatResponder responder);

  // Holds the next request to `endpoint` ("chat/completions" or "embeddings") after `skip`
  // others, until the hold is released.
  std::shared_ptr<RequestHold> hold(const std::string& endpoint, int skip = 0);

  // A chat completion body with `content` as the first choice's message content.
  static host::Json completion_body(const std::string& model, const std::string& content);
  // An OpenAI-style error reply: {"error": {"message", "type", "param": null, "code"}}.
  static HttpReply error_reply(int status, std::string message,
                               std::string type = "invalid_request_error",
                               std::optional<std::string> code = std::nullopt);

  // Every request so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  // The parsed bodies of the requests to one endpoint so far, in arrival order.
  std::vector<host::Json> embedding_request_bodies() const;
  std::vector<host::Json> chat_request_bodies() const;

  // The underlying server, for extra routes or connection counts.
  HttpServer& http() noexcept;

 private:
  struct State;

  std::shared_ptr<State> _state;  // shared with the handlers running on the server's thread
  HttpServer _server;
};

}  // namespace test_support
