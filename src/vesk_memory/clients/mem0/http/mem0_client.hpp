// Mem0Client: the memory client for a memory service reached over HTTP: the client template
// over the hosted memory platform's client, or over a self-hosted server's REST client when a
// host is given.
//
//   Mem0Client client({.api_key = "k", .host = "http://127.0.0.1:8000"});   // no I/O yet
//   AddArgs args{.user_id = "u", .agent_id = "a", .messages = msgs};
//   std::vector<vesk_core::Chunk> rows = co_await client.add(std::move(args));
//
// The provider object is built on the first memory operation, followed by a lookup of the
// hosted project's name, which becomes `app_id` (the platform client finds the project its
// key belongs to by itself). A rejected key (401/403 on that lookup)
// surfaces as Mem0AuthError from that first operation; every other lookup failure is logged
// as a warning and leaves `app_id` empty. A self-hosted server has no project, so `app_id`
// stays empty there (after one warning naming AttributeError).
//
// NOTE: construction checks nothing: an empty key is refused only by the provider, at the
// first operation (as the public provider error of "memory.initialize").
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "host/task.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/clients/mem0/core/mem0_provider.hpp"

namespace vesk_memory::clients {

struct Mem0ClientOptions {
  // Handed to the provider object unchanged (empty: the provider falls back to MEM0_API_KEY).
  std::string api_key;
  // Custom instructions sent with every add; absent or empty: the default prompt.
  std::optional<std::string> instruction;
  // Seconds: the limit of each request of either road (each step and the whole request) and
  // the project lookup's limit.
  int timeout_sec = 30;
  // Seconds each operation may take as a whole (Mem0BaseClient::Options::operation_timeout_sec).
  std::optional<int> operation_timeout_sec;
  // The self-hosted server's address; absent or empty selects the hosted platform.
  std::optional<std::string> host;
};

class Mem0Client : public Mem0BaseClient {
 public:
  using Options = Mem0ClientOptions;

  // Stores the options; contacts nothing and checks nothing.
  explicit Mem0Client(Options options);
  ~Mem0Client() override;

  // As the template's add, after refusing with MemoryInputError, before anything is sent, an
  // add whose answer could outgrow what the client reads (refuse_unanswerable_add: more than
  // mem0::MAX_ADD_MESSAGES messages or mem0::MAX_ADD_TEXT_BYTES bytes of content).
  host::Task<std::vector<vesk_core::Chunk>> add(AddArgs args) override;

  // ---- Attributes (set at construction) ------------------------------------------------------

  std::string api_key;
  std::optional<std::string> host;

 protected:
  // Builds the provider object (_create_provider), stores it in `client`, then looks up the
  // application id. A failure of the lookup (only Mem0AuthError is raised) leaves the new
  // provider in `client`; the next operation starts over with a new one.
  host::Task<void> _init_client() override;

  // The memory service's "host:port": `host`'s when set, else the hosted platform's.
  std::string _failure_endpoint() const override;
  // The API key.
  std::vector<std::string> _failure_secrets() const override;

  // A new provider object: the self-hosted REST client (the API key, the host and
  // `timeout_sec` as its request limit) when `host` is set, else the hosted platform's client
  // over the API key, at mem0::default_api_host() (`timeout_sec` as its request limit). Raises what those constructors raise (host::ValueError for a missing key or an
  // unusable address).
  virtual std::shared_ptr<Mem0Provider> _create_provider() const;

  // Sets `app_id` from the provider's project ("name", or nothing), looked up within
  // `timeout_sec` seconds; does nothing without a provider. Raises Mem0AuthError (after one
  // error line "memory_project_lookup_failed error_code=... error_type=HTTPStatusError") for a
  // lookup refused with 401 or 403. Every other ordinary failure is logged as a warning and
  // leaves `app_id` empty:
  //   time limit passed        "Failed to get project info: request timed out" (also when
  //                            an HTTP-layer time-out ends the lookup past that limit)
  //   other status error       "memory_project_lookup_failed error_code=<code> error_type=HTTPStatusError"
  //   other HTTP-layer error   "Failed to get project info: HTTP error (<class>)"
  //   host::OSError            "Failed to get project info: network error (<class>)"
  //   anything else ordinary   "Failed to get project info: unexpected error (<class>)"
  //   a truthy non-mapping     "Failed to get project info: unexpected error (AttributeError)"
  //   answer
  // A provider without a project lookup (a self-hosted server) sends nothing, sets no app_id
  // and logs only the debug line "memory_project_lookup_skipped ...": its normal path.
  // Cancellation and errors outside the ordinary family propagate.
  host::Task<void> _retrieve_app_id();

  // When the provider declares the update-text capability (a self-hosted server), an update
  // without new content (nothing, not empty text) sends the stored text again: "text" of
  // `update_payload` becomes the row's "memory", else its "content", else its "text" (null
  // when absent), fetched with one read through the capability. Otherwise nothing.
  // Raises what the fetch raises, host::AttributeError for an answer that is no mapping, and
  // host::ValueError for a row whose "id" is not `memory_id` (another memory's text is never
  // written into the caller's).
  host::Task<void> _handle_update(std::string memory_id, host::Json& update_payload,
                                  std::optional<std::string> new_content) override;

  // A provider that reranks natively (a self-hosted server) gets the caller's request; any
  // other (the hosted platform) always gets false.
  bool _backend_rerank_flag(bool rerank) const override;
};

}  // namespace vesk_memory::clients
