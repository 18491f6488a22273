// Construction, transport and the REST operations of the self-hosted client.
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/hash.hpp"
#include "host/json_decode_error.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "host/warnings.hpp"
#include "http/delivery.hpp"
#include "http/url.hpp"
#include "mem0/answer_bounds.hpp"
#include "mem0/setup.hpp"
#include "mem0/telemetry.hpp"
#include "mem0/vector_stores/read_back.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/core/mem0_lost_answer.hpp"
#include "vesk_memory/clients/mem0/errors.hpp"
#include "vesk_memory/clients/mem0/http/mem0_delete_answer.hpp"
#include "vesk_memory/clients/mem0/http/mem0_json_body.hpp"
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_filters.hpp"
#include "vesk_memory/clients/memory_absence.hpp"

namespace vesk_memory::clients {

namespace {

using host::Json;

// A success that carries no body.
constexpr int HTTP_NO_CONTENT = 204;

std::string insecure_redirect_message(const std::string& location) {
  std::string message(AsyncSelfHostedMemoryClient::INSECURE_REDIRECT_ERROR_MESSAGE);
  const std::string placeholder = "{loc}";
  message.replace(message.find(placeholder), placeholder.size(), location);
  return message;
}

// An answer that is no JSON at all (an HTML page from a proxy or a server in front of the
// service, say) is reported as what it is, with the status and the service's address, rather
// than as the parser's first complaint. Only an answer whose declared type is not JSON and
// whose body opens no JSON object or array counts; every other body is the parser's to judge.
// Raises host::JSONDecodeError, the parser's own kind, so the answer is handled as any
// unreadable one.
void refuse_non_self_hosted_json_answer(const http::Response& response) {
  const std::optional<std::string> declared = response.headers.get("content-type");
  if (!declared) return;
  std::string type = declared->substr(0, declared->find(';'));
  type = host::py_strip(type);
  std::string lowered = type;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered.find("json") != std::string::npos) return;
  const std::size_t first = response.text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (response.text[first] == '{' || response.text[first] == '[')) return;
  const std::string endpoint = mem0_endpoint_text(response.url);
  const std::string service = "The memory service" + (endpoint.empty() ? std::string() : " at " + endpoint);
  const std::string status = " (status " + std::to_string(response.status_code) + ")";
  // The declared type is the server's word: the cause says only that the body was no JSON.
  throw host::with_library_cause(
      host::JSONDecodeError(service + " answered " + (type.empty() ? std::string("an untyped body") : type) +
                                ", not JSON" + status,
                            response.text, first == std::string::npos ? 0 : first),
      service + " answered a body that is not JSON" + status);
}

Json self_hosted_json_answer(const http::Response& response) {
  refuse_non_self_hosted_json_answer(response);
  return response.json();
}

}  // namespace

const std::shared_ptr<vesk_core::Logger>& AsyncSelfHostedMemoryClient::_logger() {
  static const auto instance =
      vesk_core::LoggerManager().get_logger("vesk_memory.clients.mem0.http.mem0_self_hosted_client");
  return instance;
}

// ---- Construction ----------------------------------------------------------------------------

AsyncSelfHostedMemoryClient::AsyncSelfHostedMemoryClient(Options options) {
  mem0::ensure_setup();

  const std::optional<std::string> email = host::getenv("MEM0_USER_EMAIL");
  _user_email = host::is_set(email) ? *email : std::string(PLACEHOLDER_USER_EMAIL);
  _default_user_id =
      host::is_set(options.default_user_id) ? options.default_user_id : host::getenv("MEM0_DEFAULT_USER_ID");
  _api_key = mem0::resolve_api_key(options.api_key);
  // Not trimmed: the host is taken exactly as configured.
  const std::string raw_host = host::is_set(options.host) ? *options.host : std::string(DEFAULT_HOST);

  const std::optional<std::string> library_user_id = mem0::get_user_id();
  _user_id = host::is_set(library_user_id) ? *library_user_id : host::md5_hex(_api_key);

  std::string prefix = host::py_strip(options.api_prefix.value_or(""));
  if (!prefix.empty() && prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  std::string base_url = raw_host;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base_url += prefix;

  _org_id = options.org_id;
  _project_id = options.project_id;
  _default_uid = options.default_uid;
  _default_agent_id = options.default_agent_id;

  // Today's server reads X-API-Key (or a Bearer token) and ignores a Token header; older ones
  // read the Token header. Both go, so either kind accepts the key.
  const http::Headers headers{{"Authorization", std::string(AUTH_TOKEN_PREFIX) + _api_key},
                              {std::string(API_KEY_HEADER), _api_key},
                              {std::string(MEM0_USER_ID_HEADER), _user_id}};
  if (!options.client) {
    _async_client = std::make_shared<http::AsyncClient>(http::ClientOptions{
        .base_url = base_url,
        .headers = headers,
        .timeout = options.timeout,
        .total_timeout = options.timeout,
        .follow_redirects = false,
    });
  } else {
    // The caller's client is adopted and changed in place; the caller closes it.
    _async_client = std::move(options.client);
    _async_client->set_base_url(base_url);
    _async_client->update_headers(headers);
  }
  _base_url = std::move(base_url);

  mem0::capture_client_event(
      std::string(TELEMETRY_EVENT_INIT), this,
      Json{{std::string(TELEMETRY_KEY_SYNC_TYPE), std::string(SYNC_TYPE_ASYNC)},
           {std::string(TELEMETRY_KEY_BASE_URL), _base_url}});
}

// ---- Transport ---------------------------------------------------------------------------------

Json AsyncSelfHostedMemoryClient::_prepare_params() const {
  const bool has_org = host::is_set(_org_id);
  const bool has_project = host::is_set(_project_id);
  if (has_org && has_project) return Json{{"org_id", *_org_id}, {"project_id", *_project_id}};
  if (has_org || has_project) throw host::in_own_words(host::ValueError(std::string(ORG_PROJECT_ID_ERROR)));
  return Json::object();
}

host::Task<Json> AsyncSelfHostedMemoryClient::_make_api_request(std::string method,
                                                                std::string endpoint,
                                                                std::optional<Json> body) {
  http::Response response =
      co_await _send(std::move(method), std::move(endpoint), _prepare_params(), std::move(body));
  co_return self_hosted_json_answer(response);
}

Json AsyncSelfHostedMemoryClient::_prepare_payload(Json messages, Json& kwargs) {
  const auto read_again = [](const std::string& key) {
    return key == "scopes" || key == "filters" ||
           std::find(IDENTIFIER_KEYS.begin(), IDENTIFIER_KEYS.end(), key) != IDENTIFIER_KEYS.end();
  };
  Json body = Json::object();
  // Room for every entry up front: a growing mapping moves all its entries on each growth.
  body.get_ref<Json::object_t&>().reserve(kwargs.size() + 1);
  body["messages"] = std::move(messages);
  for (auto& [key, value] : kwargs.items()) {
    if (value.is_null()) continue;
    if (read_again(key)) body[key] = value;
    else body[key] = std::move(value);
  }
  return body;
}

host::Task<http::Response> AsyncSelfHostedMemoryClient::_send(std::string method, std::string path,
                                                              Json params,
                                                              std::optional<Json> json, bool reads_only) {
  // The HTTP client joins `path` below the base URL and drops its leading "/"s itself. The
  // body is written here, where a long text every add repeats is written once. The answer is
  // read within the memory service's bound whichever client carries it.
  http::RequestOptions options{
      .params = std::move(params), .max_response_bytes = mem0::MAX_ANSWER_BYTES, .replay_safe = reads_only};
  if (json) options.json_text = mem0_json_body(*json);
  http::Response response = co_await _async_client->request(std::move(method), std::move(path), std::move(options));

  // Redirects are never followed; one that would leave TLS is refused outright.
  const bool guarded = std::find(REDIRECT_STATUS_CODES.begin(), REDIRECT_STATUS_CODES.end(),
                                 response.status_code) != REDIRECT_STATUS_CODES.end();
  if (guarded) {
    const std::string location = response.headers.get("location").value_or("");
    // The location is the server's text, so the cause names only the rule.
    if (location.starts_with("http://"))
      throw host::with_library_cause(host::RuntimeError(insecure_redirect_message(location)),
                                     "Refusing to follow an insecure redirect to a plain-HTTP location");
  }
  // Every other answer outside 200-299, an unfollowed 3xx included, is a status error.
  response.raise_for_status();
  mem0::check_answer_rows(response.text);
  co_return response;
}

std::string AsyncSelfHostedMemoryClient::_item_path(const Json& memory_id) {
  const std::string text = memory_id.is_null() ? std::string() : host::py_str(memory_id);
  // An empty id would address the collection ("memories/") instead of one memory.
  if (text.empty()) throw host::in_own_words(host::ValueError(std::string(MEMORY_ID_MISSING_ERROR)));
  return std::string(API_ENDPOINT_MEMORIES) + "/" + http::encode_path_segment(text);
}

Json AsyncSelfHostedMemoryClient::_options_of(Json kwargs) {
  // A copy of their own: nothing done to them here reaches the caller.
  return kwargs.is_object() ? std::move(kwargs) : Json::object();
}

const Json& AsyncSelfHostedMemoryClient::_option(const Json& kwargs, std::string_view key) {
  static const Json absent;
  if (!kwargs.is_object()) return absent;
  auto it = kwargs.find(key);
  return it == kwargs.end() ? absent : *it;
}

// ---- Operations ------------------------------------------------------------------------------

host::Task<Json> AsyncSelfHostedMemoryClient::add(Json kwargs) {
  Json options = _options_of(std::move(kwargs));
  Json messages = nullptr;
  if (auto found = options.find("messages"); found != options.end()) {
    messages = std::move(*found);
    options.erase(found);
  }

  auto format = options.find("output_format");
  if (format != options.end() && *format == "v1.0") {
    *format = std::string(DEFAULT_OUTPUT_FORMAT);
    host::warn("DeprecationWarning", std::string(DEPRECATION_WARNING_MESSAGE));
  } else if (format == options.end() || format->is_null()) {
    // An existing null keeps its place; an absent option goes last.
    options["output_format"] = std::string(DEFAULT_OUTPUT_FORMAT);
  }

  // The server reads extraction instructions from "prompt" only.
  if (const Json& prompt = _option(options, "prompt"); prompt.is_null()) {
    if (const Json& instructions = _option(options, "custom_instructions"); !instructions.is_null())
      options["prompt"] = instructions;
  }

  Json body = _prepare_payload(std::move(messages), options);
  _process_scopes(body, options);
  _ensure_identifiers(body, options);
  co_return co_await _make_api_request("POST", std::string(API_ENDPOINT_MEMORIES), std::move(body));
}

host::Task<Json> AsyncSelfHostedMemoryClient::search(Json kwargs) {
  co_return co_await _by_owner(
      &AsyncSelfHostedMemoryClient::_search_once, _options_of(std::move(kwargs)),
      [](const std::vector<Json>& answers, const Json& options) {
        const Json top_k = _option(options, "top_k");
        return _merge_answers(
            answers, true,
            top_k.is_number_integer() ? std::optional(top_k.get<long long>()) : std::nullopt);
      });
}

host::Task<Json> AsyncSelfHostedMemoryClient::_search_once(Json options) {
  const SelfHostedFilters selection = _selection_of(options);
  if (!selection.checks_rows()) co_return self_hosted_json_answer(co_await _search_response(std::move(options)));
  // The server ranks without the clauses applied here (or reads one it was sent otherwise), so
  // its best `top_k` rows may hold fewer than `top_k` matches: it is asked for more, up to its
  // cap, while it answers all it is asked.
  const Json top_k = _option(options, "top_k");
  const std::optional<long long> wanted =
      top_k.is_number_integer() ? std::optional(top_k.get<long long>()) : std::nullopt;
  long long asked = wanted.value_or(0);
  for (;;) {
    Json answer = self_hosted_json_answer(co_await _search_response(options));
    Json& rows = answer.is_object() && answer.contains("results") ? answer["results"] : answer;
    const std::size_t answered = rows.is_array() ? rows.size() : 0;
    rows = selection.keep_selected(std::move(rows));
    if (!wanted || *wanted <= 0 || !rows.is_array()) co_return answer;
    const auto goal = static_cast<std::size_t>(*wanted);
    const bool server_has_more = answered >= static_cast<std::size_t>(asked);
    if (rows.size() < goal && server_has_more && asked < SEARCH_REACH) {
      asked = std::min(SEARCH_REACH, asked * SEARCH_GROWTH);
      options["top_k"] = asked;
      continue;
    }
    if (rows.size() < goal && server_has_more) _warn_search_past_reach(*wanted, rows.size());
    if (rows.size() > goal) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(goal), rows.end());
    co_return answer;
  }
}

void AsyncSelfHostedMemoryClient::_warn_search_past_reach(long long top_k, std::size_t matched) {
  _logger()->warning("memory_search_incomplete top_k=%s matched=%s reach=%s cause=the memory server answers at "
                     "most %s memories to a search and the filters applied here kept fewer than top_k of them; "
                     "matches past them are not in this answer",
                     top_k, matched, SEARCH_REACH, SEARCH_REACH);
}

host::Task<http::Response> AsyncSelfHostedMemoryClient::_search_response(Json options) {
  Json body = Json{{"query", _option(options, "query")}};
  _complete_owner_request(body, options, {"top_k", "threshold", "version", "keyword", "rerank"}, {},
                          SEARCH_IDENTIFIER_ERROR);
  // The identifiers were read from our tree; the server gets it in its own grammar.
  if (auto found = body.find("filters"); found != body.end()) {
    const std::optional<Json> tree = _parse_filters(*found);
    Json server_tree = self_hosted_filters(tree ? *tree : Json()).server_tree;
    if (server_tree.is_null()) body.erase(found);
    else *found = std::move(server_tree);
  }
  co_return co_await _send("POST", std::string(API_ENDPOINT_SEARCH), _prepare_params(), std::move(body),
                           /*reads_only=*/true);
}

SelfHostedFilters AsyncSelfHostedMemoryClient::_selection_of(const Json& options) {
  const std::optional<Json> tree = _parse_filters(_option(options, "filters"));
  return self_hosted_filters(tree ? *tree : Json());
}

host::Task<Json> AsyncSelfHostedMemoryClient::_get_all_once(Json options) {
  co_return self_hosted_json_answer(co_await _get_all_response(std::move(options)));
}

host::Task<http::Response> AsyncSelfHostedMemoryClient::_get_all_response(Json options) {
  Json query = _prepare_params();
  _complete_owner_request(query, options, {"version", "keyword"}, {"top_k", "page", "page_size"},
                          GET_ALL_IDENTIFIER_ERROR);
  // The server reads no filters on a listing: the tree is applied to the rows it answers.
  query.erase("filters");
  co_return co_await _send("GET", std::string(API_ENDPOINT_MEMORIES), std::move(query));
}

host::Task<Mem0Answer> AsyncSelfHostedMemoryClient::search_answer(Json kwargs) {
  Json options = _options_of(std::move(kwargs));
  // Several owners' answers are merged as values, and so is an answer narrowed here; one
  // owner's answer the server selected whole is its body.
  if (!_split_by_owner(_option(options, "filters")).empty() || _selection_of(options).checks_rows())
    co_return Mem0Answer{.value = co_await search(std::move(options))};
  http::Response response = co_await _search_response(std::move(options));
  refuse_non_self_hosted_json_answer(response);
  co_return Mem0Answer{.text = std::move(response.text)};
}

host::Task<Mem0Answer> AsyncSelfHostedMemoryClient::get_all_answer(Json kwargs) {
  // Listings are filtered and paged here, so the answer is always a value.
  co_return Mem0Answer{.value = co_await get_all(std::move(kwargs))};
}

host::Task<Json> AsyncSelfHostedMemoryClient::delete_(std::optional<std::string> memory_id,
                                                      Json kwargs) {
  if (host::is_set(memory_id)) co_return co_await _make_api_request("DELETE", _item_path(*memory_id));

  // Split by owner, the answers stay apart: a list of one answer per owner.
  co_return co_await _by_owner(
      &AsyncSelfHostedMemoryClient::_delete_by_identifiers_once, _options_of(std::move(kwargs)),
      [](const std::vector<Json>& answers, const Json&) { return Json(answers); });
}

host::Task<Json> AsyncSelfHostedMemoryClient::_delete_by_identifiers_once(Json options) {
  Json query = _prepare_params();
  _complete_owner_request(query, options, {"version"}, {}, DELETE_IDENTIFIER_ERROR);
  // The server deletes every memory of the identifiers whatever else is asked: a narrower
  // tree would delete more than it selects.
  if (auto found = query.find("filters"); found != query.end()) {
    const std::optional<Json> tree = _parse_filters(*found);
    if (!names_owner_only(tree ? *tree : Json())) throw host::in_own_words(host::ValueError(std::string(DELETE_FILTERS_ERROR)));
    query.erase(found);
  }
  http::Response response =
      co_await _send("DELETE", std::string(API_ENDPOINT_MEMORIES), std::move(query));
  co_return self_hosted_json_answer(response);
}

void AsyncSelfHostedMemoryClient::_complete_owner_request(
    Json& request, Json& options, std::initializer_list<std::string_view> param_keys,
    std::initializer_list<std::string_view> after_scopes, std::string_view missing_owner_error) const {
  // Room for every entry up front: a growing mapping copies all its entries (the filter tree
  // among them) on each growth.
  request.get_ref<Json::object_t&>().reserve(request.size() + param_keys.size() + after_scopes.size() + 2 +
                                             IDENTIFIER_KEYS.size());
  _extract_common_params(request, param_keys, options);
  _process_scopes(request, options);
  _extract_common_params(request, after_scopes, options);
  // The tree takes its place now and comes over once the identifiers have been read from it.
  Json* filters = nullptr;
  if (auto found = options.is_object() ? options.find("filters") : options.end();
      found != options.end() && !found->is_null()) {
    filters = &*found;
    request["filters"] = nullptr;
  }
  _ensure_identifiers(request, options);
  if (filters != nullptr) request["filters"] = std::move(*filters);
  _validate_identifiers_present(request, missing_owner_error);
}

host::Task<Json> AsyncSelfHostedMemoryClient::batch_delete(Json memory_ids) {
  Json ids = Json::array();
  if (memory_ids.is_array()) {
    for (const Json& item : memory_ids) {
      if (!item.is_object()) continue;
      Json id = _option(item, "memory_id");
      if (host::truthy(id)) ids.push_back(std::move(id));
    }
  }
  if (ids.empty()) co_return Json{{"deleted", 0}, {"ids", Json::array()}};

  int deleted = 0;
  std::vector<std::string> gone;  // deleted or found gone, in order: what a stop leaves applied
  Json errors = Json::array();
  Json failed_ids = Json::array();
  std::map<std::string, std::vector<std::string>> unconfirmed;  // cause: ids
  Json lost = Json::object();                                     // id: mem0_lost_answer_cause
  // The service's refusals (an error status that applied nothing), the first kept whole.
  std::exception_ptr first_refusal;
  std::size_t refusals = 0;
  for (const Json& id : ids) {
    // One request at a time, in order; an ordinary failure is recorded and the loop goes on.
    // A cancellation is not an ordinary failure and ends the call.
    std::optional<std::string> failure;
    std::optional<std::string> lost_by;  // the delete may have been applied all the same
    try {
      const std::string path = _item_path(id);
      http::Response response;
      try {
        response = co_await _send("DELETE", path, _prepare_params());
      } catch (const host::CancelledError&) {
        // Stopped (the operation's limit passed): the deletes before this one stand, this one
        // may have been applied.
        throw mem0::WriteInterruptedError({.applied = gone, .unconfirmed = {host::py_str(id)}});
      }
      // A success status is not enough when the answer says the delete failed.
      std::optional<std::string> defect;
      if (response.status_code != HTTP_NO_CONTENT) defect = mem0_delete_answer_text_defect(response.text);
      if (defect && *defect == DELETE_ANSWER_NOT_JSON) {
        // A success whose body cannot be read: the delete may stand, and is read back.
        failure = "the delete was not acknowledged: " + *defect;
        lost_by = std::string(http::UNREADABLE_ANSWER);
      } else if (defect) {
        unconfirmed[*defect].push_back(host::py_str(id));
        failure = "the delete was not acknowledged: " + *defect;
      } else {
        ++deleted;
        gone.push_back(host::py_str(id));
      }
    } catch (const http::HTTPStatusError& e) {
      // Deleting is idempotent: a memory another client deleted first is gone as asked. Only
      // the service's own "no such memory" says so; a gateway's 404 refused the delete.
      if (memory_service_says_no_memory(e)) {
        _logger()->debug("memory_delete_already_gone memory_id=%s", id);
        ++deleted;
        gone.push_back(host::py_str(id));
      } else {
        failure = e.message();
        lost_by = mem0_lost_answer_cause(std::current_exception());
        if (!lost_by) {
          ++refusals;
          if (!first_refusal) first_refusal = std::current_exception();
        }
      }
    } catch (const host::Exception& e) {
      failure = e.message();
      lost_by = mem0_lost_answer_cause(std::current_exception());
    }
    if (failure) {
      errors.push_back(Json{{"id", id}, {"error", *failure}});
      failed_ids.push_back(host::py_str(id));
    }
    if (lost_by) lost[host::py_str(id)] = *lost_by;
  }

  // Every delete refused, none applied: the batch failed as one request would, with the
  // service's answer (its status, who refused) for the caller's failure policy to tell.
  if (deleted == 0 && refusals == failed_ids.size() && first_refusal) std::rethrow_exception(first_refusal);
  report_unconfirmed_deletes(*_logger(), unconfirmed);
  Json summary{{"deleted", deleted}, {"ids", std::move(ids)}};
  if (!errors.empty()) {
    summary["errors"] = std::move(errors);
    summary["failed_ids"] = std::move(failed_ids);
  }
  if (!lost.empty()) summary["lost"] = std::move(lost);
  co_return summary;
}

host::Task<Json> AsyncSelfHostedMemoryClient::update(Json kwargs) {
  const Json options = _options_of(std::move(kwargs));
  const Json memory_id = _option(options, "memory_id");
  const std::string path = _item_path(memory_id);

  Json payload = Json::object();
  if (Json text = _option(options, "text"); !text.is_null()) {
    payload["text"] = text;
    payload["data"] = std::move(text);
  }
  if (Json metadata = _option(options, "metadata"); !metadata.is_null())
    payload["metadata"] = std::move(metadata);

  mem0::capture_client_event(
      std::string(TELEMETRY_EVENT_UPDATE), this,
      Json{{"memory_id", memory_id},
           {std::string(TELEMETRY_KEY_SYNC_TYPE), std::string(SYNC_TYPE_ASYNC)}});
  Json answer = co_await _make_api_request("PUT", path, std::move(payload));
  // Today's server answers {"message": "Memory updated successfully!"}: the row is read back.
  if (!answer.is_object() || answer.contains("id")) co_return answer;
  std::exception_ptr read_failure;
  try {
    co_return co_await get(host::py_str(memory_id));
  } catch (const host::Exception&) {
    read_failure = std::current_exception();
  }
  // The update stands whatever the read met: its failure must not pass for the update's.
  throw AppliedWriteRowUnreadError(std::move(read_failure));
}

host::Task<Json> AsyncSelfHostedMemoryClient::get(std::string memory_id) {
  co_return co_await _make_api_request("GET", _item_path(memory_id));
}

}  // namespace vesk_memory::clients
