// Mem0Provider: what the memory-client template needs of the object that really talks to a
// memory service (the hosted platform's client, a self-hosted server's REST client, or the
// in-process engine). A concrete client builds one in its start-up hook and stores it as the
// template's `client`.
//
//   host::Json kwargs = {{"page", 1}, {"page_size", 100}, {"filters", tree}, {"version", "v2"}};
//   host::Json page = co_await provider.get_all(std::move(kwargs));
//   if (auto* deleter = provider.as_delete_all()) co_await deleter->delete_all(pair);
//   if (auto* lister = provider.as_list_all()) rows = co_await lister->list_all(kwargs);
//   bool forward = provider.reranks_natively();
//   if (auto* source = provider.as_update_text_source()) row = co_await source->get(memory_id);
//   if (auto* reader = provider.as_get()) row = co_await reader->get(memory_id);
//   if (auto* texts = provider.as_answer_text()) answer = co_await texts->search_answer(kwargs);
//
// What a provider supports beyond the five operations it declares here, in one place: the
// optional capabilities (as_*) and the flags below; the clients never test a provider's type.
//
// Every operation takes its keyword arguments as one mapping, in the order the template
// writes them (the order of the request record it dumps); a key the template leaves out is
// absent, a "nothing" value is JSON null. Answers are JSON values of any kind; the template
// reads them as each operation below states.
//
// Failure is reported by raising: the HTTP layer's errors (http::HTTPError and kinds), the
// ordinary host kinds, or the public provider errors. The template's failure policy decides
// what each becomes.
//
// NOTE: operations of one client may overlap (a search runs its query and its
// important-memories listing at once, and callers may run several operations together), so
// an implementation must accept concurrent calls from one event loop.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "host/json.hpp"
#include "host/task.hpp"

namespace vesk_memory::clients {

// The optional delete-all capability: removes everything of one user and agent pair.
class Mem0DeleteAllCapability {
 public:
  virtual ~Mem0DeleteAllCapability() = default;

  // `kwargs`: {"user_id", "agent_id"}, either of them null or empty text. The answer is an
  // acknowledgement (see Mem0ResponseProcessor::process_delete_ack_response).
  virtual host::Task<host::Json> delete_all(host::Json kwargs) = 0;
};

// What one whole listing reached: its rows, and whether the service held more of an owner than
// it lists (`cut`: those past its reach are not among the rows, and may be any of them).
struct Mem0Listing {
  host::Json rows = host::Json::array();
  bool cut = false;
};

// The optional whole-listing capability: every row a filter tree selects, paged to the end by
// the provider itself. A provider that answers one listing with several requests (one per
// owner) offers it, because only it can page each of those requests to its own end.
class Mem0ListAllCapability {
 public:
  virtual ~Mem0ListAllCapability() = default;

  // `kwargs`: as get_all's, "page" null ("page_size" is the size of the pages it reads).
  // Answers the list of every row selected, each "id" once. An empty or short page, or a 404
  // after the first page, ends the reading; any other failure is raised. The reading is
  // bounded: past mem0::MAX_LISTING_PAGES pages or mem0::MAX_LISTING_ROWS rows
  // (mem0/answer_bounds.hpp) it raises host::ValueError naming the cap.
  virtual host::Task<host::Json> list_all(host::Json kwargs) = 0;

  // As list_all, but a listing cut at the service's reach answers what it reached and says it
  // was cut (list_all raises where it reached none of the rows asked for): the one answer to
  // "was this listing whole" for a reader that goes on past the reach by other means.
  virtual host::Task<Mem0Listing> list_window(host::Json kwargs) = 0;

  // The most rows one listing of an owner reaches, for a service without offsets (whose
  // list_all answers only the rows within it); nothing when a listing reaches every row. A
  // delete of a whole scope over such a provider lists and deletes again until nothing of the
  // owner is left.
  virtual std::optional<std::size_t> listing_reach() const noexcept { return std::nullopt; }
};

// The optional read-one capability: one memory by its id, so a write finds its target without
// listing the owner's whole scope.
class Mem0GetCapability {
 public:
  virtual ~Mem0GetCapability() = default;

  // The stored memory as a row mapping, whoever owns it (the caller checks the owner). Raises
  // http::HTTPStatusError 404 for an id the service does not know.
  virtual host::Task<host::Json> get(std::string memory_id) = 0;
};

// The optional update-text capability: the provider's update replaces a memory's text whole,
// so an update without new content must send the stored text again, read through it.
class Mem0UpdateTextSourceCapability {
 public:
  virtual ~Mem0UpdateTextSourceCapability() = default;

  // The stored memory as a mapping ("memory", "content" or "text" holds its text).
  virtual host::Task<host::Json> get(std::string memory_id) = 0;
};

// A search or listing answer as the answer-text capability hands it over: the body text the
// service sent (not yet read), or, for an answer the provider made of several, its value.
struct Mem0Answer {
  std::optional<std::string> text;
  host::Json value;
};

// The optional answer-text capability: search and get_all answered as the service's body text
// when one request answers them, so the client reads its rows straight from the text instead
// of from a value read whole first.
class Mem0AnswerTextCapability {
 public:
  virtual ~Mem0AnswerTextCapability() = default;

  // As search() and get_all(), raising the same errors, but a single request's answer comes
  // back as its text: text that is not JSON is left to the reader (host::json_loads raises
  // for it what search() would have raised).
  virtual host::Task<Mem0Answer> search_answer(host::Json kwargs) = 0;
  virtual host::Task<Mem0Answer> get_all_answer(host::Json kwargs) = 0;
};

class Mem0Provider {
 public:
  virtual ~Mem0Provider() = default;

  // One add for one scope. `kwargs`: "messages", "version", "output_format", "infer",
  // "prompt", "async_mode", "custom_instructions", "metadata", then "user_id" and/or
  // "agent_id", then "app_id" when the client has one. Any answer counts as the scope's
  // response; null or an empty value means nothing was stored.
  virtual host::Task<host::Json> add(host::Json kwargs) = 0;

  // One semantic search. `kwargs`: "query", "version", "top_k", "threshold", "filters",
  // "rerank". Answers a list of row mappings or a mapping whose "results" holds that list.
  virtual host::Task<host::Json> search(host::Json kwargs) = 0;

  // One listing page. `kwargs`: "page", "page_size", "filters", "version". Answers as
  // search(). May raise http::HTTPStatusError 404 for a page past the last one.
  virtual host::Task<host::Json> get_all(host::Json kwargs) = 0;

  // One update. `kwargs`: "memory_id", then the update's entries ("text", "metadata", or what
  // a client's update hook made of them). Answers the updated row as a mapping. A provider that
  // reads the row after the service applied the update raises AppliedWriteRowUnreadError
  // (mem0_lost_answer.hpp) when that read fails, so the update is not taken for refused.
  virtual host::Task<host::Json> update(host::Json kwargs) = 0;

  // Deletes the listed memories in one request. `memories`: a list of {"memory_id": <id>},
  // in target order. An answer that reports identifiers it could not delete does so as a
  // mapping with a "failed_ids" list of those identifiers (texts); the client reports no
  // deleted row for them (a client may read another shape through its
  // `_batch_delete_failed_ids` hook). Any other answer confirms every identifier.
  virtual host::Task<host::Json> batch_delete(host::Json memories) = 0;

  // The delete-all capability, or null when this provider has none (the default).
  virtual Mem0DeleteAllCapability* as_delete_all() noexcept { return nullptr; }

  // The whole-listing capability, or null when this provider has none (the default).
  virtual Mem0ListAllCapability* as_list_all() noexcept { return nullptr; }

  // The answer-text capability, or null when this provider has none (the default).
  virtual Mem0AnswerTextCapability* as_answer_text() noexcept { return nullptr; }

  // The read-one capability, or null when this provider has none (the default).
  virtual Mem0GetCapability* as_get() noexcept { return nullptr; }

  // The update-text capability, or null when the provider keeps the stored text on an update
  // without new content (the default).
  virtual Mem0UpdateTextSourceCapability* as_update_text_source() noexcept { return nullptr; }

  // Whether the provider reranks results itself, so a caller's rerank request is sent to it
  // (default false: the request is then the retrieval layer's alone).
  virtual bool reranks_natively() const noexcept { return false; }
};

}  // namespace vesk_memory::clients
