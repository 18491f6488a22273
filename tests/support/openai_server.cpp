/*
 * Answers OpenAI-style embedding and chat requests over a local HTTP server, for tests. Two POST
 * routes forward to handlers on a shared state, which check the bearer key and then produce either
 * a scripted reply or a computed one. Embeddings are computed from the text when nothing is
 * queued; chat has no such fallback and needs a queued reply or a responder beforehand. Test code
 * changes the scripts through setters that take the same mutex as the handlers, and reads back
 * what was sent from the requests the HTTP server recorded.
 */
#include "support/openai_server.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "host/errors.hpp"
#include "host/text.hpp"
#include "vesk_inference/hashing_em_invoker.hpp"

namespace test_support {
namespace {

// Both paths serve to register the routes and to filter recorded requests. base_url() and hold()
// spell the "/v1" prefix themselves, so a change here has to be made there too.
constexpr const char* EMBEDDINGS_ROUTE = "/v1/embeddings";
constexpr const char* CHAT_ROUTE = "/v1/chat/completions";

// Without a configured key every request passes. With key "k" the header must equal "Bearer k"
// exactly, including case and the single space.
bool authorized(const HttpRequest& request, const std::optional<std::string>& api_key) {
  return !api_key || request.headers.get("authorization") == "Bearer " + *api_key;
}

// The request's JSON object body, or the 400 reply to send instead.
std::variant<host::Json, HttpReply> read_body(const HttpRequest& request) {
  try {
    host::Json body = request.json();
    // Valid JSON that is not an object, such as [1], falls through to the same 400 as text that
    // does not parse.
    if (body.is_object()) return body;
  } catch (const host::ValueError&) {
  }
  return OpenAIServer::error_reply(400, "We could not parse the JSON body of your request.");
}

}  // namespace

// Held by shared_ptr from both the server object and the route handlers, so it lives as long as
// either. The options are written once in the constructor, before the routes exist, and are read
// without the lock.
struct OpenAIServer::State {
  // Set at construction.
  OpenAIServerOptions options;

  // Guarded by mutex.
  mutable std::mutex mutex;
  bool reverse_embeddings = false;
  std::deque<HttpReply> embedding_replies;
  // A string is wrapped in a normal completion body; an HttpReply is sent as it stands, which
  // allows error statuses or odd bodies.
  std::deque<std::variant<std::string, HttpReply>> chat_replies;
  // Consulted only while chat_replies is empty.
  ChatResponder responder;

  HttpReply embeddings(const HttpRequest& request) {
    if (!authorized(request, options.api_key)) return unauthorized();
    {
      // A queued reply is used up before the body is looked at, so even a malformed request
      // receives it. Only a failed key check leaves the queue untouched. The lock ends with this
      // block, so vectors are computed without holding it.
      std::lock_guard lock(mutex);
      if (!embedding_replies.empty()) {
        HttpReply reply = std::move(embedding_replies.front());
        embedding_replies.pop_front();
        return reply;
      }
    }
    auto parsed = read_body(request);
    if (auto* reply = std::get_if<HttpReply>(&parsed)) return *reply;
    const host::Json& body = std::get<host::Json>(parsed);

    if (!body.contains("model") || !body["model"].is_string()) {
      return error_reply(400, "you must provide a model parameter");
    }
    std::vector<std::string> inputs;
    // A missing input becomes null and ends in the 400 below, as does an empty array. An empty
    // string is accepted as one input.
    const host::Json input = body.value("input", host::Json());
    if (input.is_string()) {
      inputs.push_back(input.get<std::string>());
    } else if (input.is_array() && !input.empty()) {
      for (const auto& item : input) {
        if (!item.is_string()) return error_reply(400, "'$.input' is invalid.");
        inputs.push_back(item.get<std::string>());
      }
    } else {
      return error_reply(400, "'$.input' is invalid.");
    }
    // The request's own value wins over the configured one: with 8 configured and "dimensions": 3
    // asked, each vector is computed for 3.
    std::size_t dimensions = options.dimensions;
    if (body.contains("dimensions")) {
      const host::Json& asked = body["dimensions"];
      if (!asked.is_number_integer() || asked.get<long long>() < 1) {
        return error_reply(400, "'dimensions' must be a positive integer.");
      }
      dimensions = asked.get<std::size_t>();
    }
    // Leaving the field out is accepted; any value other than "float" is refused, because vectors
    // are written as plain JSON arrays of numbers.
    if (body.contains("encoding_format") && body["encoding_format"] != "float") {
      return error_reply(400, "this server only writes 'encoding_format' float.");
    }

    host::Json data = host::Json::array();
    std::size_t tokens = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      data.push_back({{"object", "embedding"},
                      {"index", i},
                      {"embedding", embedding_for(inputs[i], dimensions)}});
      // Usage is the sum of word counts over the inputs: texts counted as 3 and 2 words report 5
      // for both prompt_tokens and total_tokens.
      tokens += vesk_inference::HashingEMInvoker::words_of(inputs[i]).size();
    }
    {
      std::lock_guard lock(mutex);
      // Only the order of the entries changes; each keeps the index given above. Three inputs come
      // back as indexes 2, 1, 0, so a client must match vectors by index, not position.
      if (reverse_embeddings) std::reverse(data.begin(), data.end());
    }
    return HttpReply::json({{"object", "list"},
                            {"data", std::move(data)},
                            {"model", body["model"]},
                            {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}});
  }

  HttpReply chat(const HttpRequest& request) {
    // Unlike embeddings, the body is validated before the queue is touched, so a request refused
    // with 401 or 400 leaves the next scripted reply for a later one.
    if (!authorized(request, options.api_key)) return unauthorized();
    auto parsed = read_body(request);
    if (auto* reply = std::get_if<HttpReply>(&parsed)) return *reply;
    const host::Json& body = std::get<host::Json>(parsed);

    if (!body.contains("model") || !body["model"].is_string()) {
      return error_reply(400, "you must provide a model parameter");
    }
    const host::Json messages = body.value("messages", host::Json());
    if (!messages.is_array() || messages.empty()) {
      return error_reply(400, "'messages' must be a non-empty list.");
    }
    for (const auto& message : messages) {
      if (!message.is_object() || !message.contains("role") || !message["role"].is_string()) {
        return error_reply(400, "each message needs a 'role'.");
      }
    }

    std::string content;
    {
      std::unique_lock lock(mutex);
      if (!chat_replies.empty()) {
        auto next = std::move(chat_replies.front());
        chat_replies.pop_front();
        if (auto* reply = std::get_if<HttpReply>(&next)) return std::move(*reply);
        content = std::move(std::get<std::string>(next));
      } else if (responder) {
        // Copied under the lock, so set_chat_responder() can replace the stored one while this
        // call is still running.
        ChatResponder respond = responder;
        lock.unlock();  // the responder may take its time or call back into the server
        content = respond(body);
      } else {
        return error_reply(500, "The stand-in server has no scripted reply left.", "server_error");
      }
    }
    return HttpReply::json(completion_body(body["model"].get<std::string>(), content));
  }

  static HttpReply unauthorized() {
    return error_reply(401, "Incorrect API key provided.", "invalid_request_error", "invalid_api_key");
  }
};

// keep_alive is read in the initializer list, before the body moves options into the state.
OpenAIServer::OpenAIServer(OpenAIServerOptions options)
    : _state(std::make_shared<State>()), _server({.keep_alive = options.keep_alive}) {
  _state->options = std::move(options);
  // The handlers capture this shared_ptr rather than the server object, so they do not depend on
  // its address.
  std::shared_ptr<State> state = _state;
  _server.route("POST", EMBEDDINGS_ROUTE, [state](const HttpRequest& r) { return state->embeddings(r); });
  _server.route("POST", CHAT_ROUTE, [state](const HttpRequest& r) { return state->chat(r); });
}

OpenAIServer::~OpenAIServer() = default;

std::string OpenAIServer::base_url() const { return _server.base_url() + "/v1"; }

// Takes the endpoint without the prefix: "embeddings" holds "/v1/embeddings".
std::shared_ptr<RequestHold> OpenAIServer::hold(const std::string& endpoint, int skip) {
  return _server.hold("POST", "/v1/" + endpoint, skip);
}

std::vector<double> OpenAIServer::embedding_for(std::string_view text, std::size_t dimensions) {
  // The library's own local embedding, so a stand-in-backed road and the embedded default
  // rank texts alike.
  return vesk_inference::HashingEMInvoker::embed(text, dimensions);
}

void OpenAIServer::set_reverse_embeddings(bool reverse) {
  std::lock_guard lock(_state->mutex);
  _state->reverse_embeddings = reverse;
}

void OpenAIServer::push_embedding_reply(HttpReply reply) {
  std::lock_guard lock(_state->mutex);
  _state->embedding_replies.push_back(std::move(reply));
}

void OpenAIServer::push_reply(std::string content) {
  std::lock_guard lock(_state->mutex);
  // The index names the variant alternative outright: 0 is message text, 1 in the overload below
  // is a whole reply.
  _state->chat_replies.emplace_back(std::in_place_index<0>, std::move(content));
}

void OpenAIServer::push_reply(HttpReply reply) {
  std::lock_guard lock(_state->mutex);
  _state->chat_replies.emplace_back(std::in_place_index<1>, std::move(reply));
}

void OpenAIServer::set_chat_responder(ChatResponder responder) {
  std::lock_guard lock(_state->mutex);
  _state->responder = std::move(responder);
}

// The id, timestamp and zero usage are fixed, so equal model and content give equal bodies.
host::Json OpenAIServer::completion_body(const std::string& model, const std::string& content) {
  return {{"id", "chatcmpl-stand-in"},
          {"object", "chat.completion"},
          {"created", 0},
          {"model", model},
          {"choices",
           host::Json::array(
               {{{"index", 0},
                 {"message", {{"role", "assistant"}, {"content", content}, {"refusal", nullptr}}},
                 {"finish_reason", "stop"}}})},
          {"usage", {{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}}}};
}

HttpReply OpenAIServer::error_reply(int status, std::string message, std::string type,
                                    std::optional<std::string> code) {
  host::Json error = {{"message", std::move(message)}, {"type", std::move(type)}, {"param", nullptr}};
  // The "code" key is always present, null when no code is given.
  error["code"] = code ? host::Json(*code) : host::Json(nullptr);
  return HttpReply::json({{"error", std::move(error)}}, status);
}

std::vector<HttpRequest> OpenAIServer::requests() const { return _server.requests(); }

namespace {

// Keeps the recorded order and includes requests that were answered with an error. Each matching
// body is parsed again here, and a parse failure reaches the caller.
std::vector<host::Json> bodies_to(const std::vector<HttpRequest>& requests, std::string_view path) {
  std::vector<host::Json> bodies;
  for (const auto& request : requests) {
    if (request.path == path) bodies.push_back(request.json());
  }
  return bodies;
}

}  // namespace

std::vector<host::Json> OpenAIServer::embedding_request_bodies() const {
  return bodies_to(_server.requests(), EMBEDDINGS_ROUTE);
}

std::vector<host::Json> OpenAIServer::chat_request_bodies() const {
  return bodies_to(_server.requests(), CHAT_ROUTE);
}

HttpServer& OpenAIServer::http() noexcept { return _server; }

}  // namespace test_support
