// The template's page listing and its whole-scope enumeration.
#include <cassert>
#include <iterator>
#include <unordered_set>
#include <utility>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "http/errors.hpp"
#include "mem0/answer_bounds.hpp"
#include "vesk_memory/clients/identifiers.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/schema.hpp"

namespace vesk_memory::clients {

host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::list_memories(ListMemoriesArgs args) {
  return _run_admitted(MEM0_OPERATION_LIST_MEMORIES, std::move(args), ADMIT_IDENTIFIERS,
                       [this](ListMemoriesArgs admitted) { return _list_memories(std::move(admitted)); });
}

// NOTE: the frame stays under the size the loop's frame cache keeps (about 1 KB), or every
// listing pays an aligned allocation for it: the steps around the two waits, whose
// temporaries would take room here, are plain functions.
host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::_list_memories(ListMemoriesArgs args) {
  host::Task<std::optional<std::set<MemoryScope>>> preparing = _start_list_preparation(args);
  const std::optional<std::set<MemoryScope>> scopes = co_await std::move(preparing);
  if (!scopes) co_return std::vector<vesk_core::Chunk>{};

  std::optional<host::Task<std::vector<vesk_core::Chunk>>> reading = _start_list_request(args, *scopes);
  if (!reading) co_return std::vector<vesk_core::Chunk>{};
  std::vector<vesk_core::Chunk> rows = co_await std::move(*reading);
  co_return _list_rows(std::move(rows));
}

[[gnu::noinline]] host::Task<std::optional<std::set<MemoryScope>>> Mem0BaseClient::_start_list_preparation(
    const ListMemoriesArgs& args) {
  return _prepare_scoped_operation({.method_name = "list_memories",
                                    .user_id = args.user_id,
                                    .agent_id = args.agent_id,
                                    .scopes = args.scopes,
                                    .default_scopes = USER_SCOPE_ONLY,
                                    .log_kwargs = {{"page", args.page}, {"page_size", args.page_size},
                                                   {"keywords", args.keywords}}});
}

[[gnu::noinline]] std::optional<host::Task<std::vector<vesk_core::Chunk>>> Mem0BaseClient::_start_list_request(
    const ListMemoriesArgs& args, const std::set<MemoryScope>& scopes) {
  std::optional<FilterDict> filters = _build_filters({.user_id = args.user_id,
                                                      .agent_id = args.agent_id,
                                                      .scopes = scopes,
                                                      .metadata = args.metadata,
                                                      .keywords = args.keywords});
  if (!filters && (args.metadata || args.keywords)) return std::nullopt;

  // A missing tree past this point is refused by the request record (a validation error).
  GetMemoryParams params(filters ? std::move(*filters) : host::Json(nullptr), str(ApiVersion::V2),
                         {.page = args.page, .page_size = args.page_size});
  std::shared_ptr<Mem0Provider> provider = _provider("get_all");
  return _retrieve(std::move(provider), /*search=*/false, std::move(params).model_dump(),
                   _owner_check(args.user_id, args.agent_id, scopes), args.page_size);
}

[[gnu::noinline]] std::vector<vesk_core::Chunk> Mem0BaseClient::_list_rows(std::vector<vesk_core::Chunk> rows) const {
  if (rows.empty()) return {};
  std::vector<vesk_core::Chunk> ordered = Mem0AddImportantPolicy::sort_chunks_by_importance(std::move(rows));
  _log_method_success("list_memories");
  return ordered;
}

host::Task<std::vector<MemoryRecord>> Mem0BaseClient::_get_all_memories_in_scope(
    std::optional<std::string> user_id, std::optional<std::string> agent_id,
    std::set<MemoryScope> scopes, std::optional<host::Json> metadata) {
  assert(_initialized && "the provider must be started before a scope is enumerated");
  std::vector<MemoryRecord> records;
  std::optional<FilterDict> filters = _build_filters(
      {.user_id = user_id, .agent_id = agent_id, .scopes = scopes, .metadata = metadata});
  if (metadata && !filters) co_return records;
  const host::Json tree = filters ? std::move(*filters) : host::Json(nullptr);
  // Whatever the provider answers, only the caller's own rows become targets.
  const Mem0OwnerCheck owner = _owner_check(user_id, agent_id, scopes);

  // Ids already taken, and ids the provider answered. A page that brings no answered id of its
  // own ends the enumeration: a provider that ignores `page` would otherwise be asked forever.
  std::unordered_set<std::string> seen_ids;
  std::unordered_set<std::string> answered_ids;

  // A provider that pages a whole listing itself is asked once (and held across the wait):
  // one that splits the listing into a request per owner must page each owner to its own
  // end, which pages of the merged answer cannot express.
  if (std::shared_ptr<Mem0Provider> provider = _provider("get_all"); provider->as_list_all()) {
    GetMemoryParams params(tree, str(ApiVersion::V2), {.page_size = _memories_page_size});
    const host::Json rows = co_await provider->as_list_all()->list_all(std::move(params).model_dump());
    co_return _owned_records(rows, owner);
  }

  // A listing that never ends (fresh ids on every page, or one more each time) is cut at the
  // walk's caps: the scope was not read whole, so the operation fails rather than act on part
  // of it.
  mem0::ListingWalk walk("get_all");
  const auto within_caps = [&](auto step) {
    try {
      step();
    } catch (const host::ValueError&) {
      _logger->warning("memory_listing_walk_cut pages=%s rows=%s max_pages=%s max_rows=%s", walk.pages(),
                       walk.rows(), mem0::MAX_LISTING_PAGES, mem0::MAX_LISTING_ROWS);
      throw;
    }
  };
  for (int page = 1;; ++page) {
    within_caps([&] { walk.next_page(); });
    const int page_size = _memories_page_size;
    GetMemoryParams params(tree, str(ApiVersion::V2), {.page = page, .page_size = page_size});
    std::shared_ptr<Mem0Provider> provider = _provider("get_all");
    host::Json response;
    bool past_last_page = false;
    try {
      response = co_await provider->get_all(std::move(params).model_dump());
    } catch (const http::HTTPStatusError& e) {
      // Some services answer a page past the end with 404 instead of an empty page.
      if (e.status_code() != 404 || page <= 1) throw;
      _logger->debug("get_all returned HTTP %s on page %s; end of paginated results.",
                     e.status_code(), page);
      past_last_page = true;
    }
    if (past_last_page) break;

    // Read like a listing answer, so a bare list of rows works as well as {"results": [...]}.
    const host::Json rows = _extract_response_items(response);
    if (!host::truthy(rows)) break;
    // A page larger than asked for is a provider that ignores paging: reading on could hold
    // its whole store.
    if (rows.is_array() && rows.size() > static_cast<std::size_t>(page_size)) {
      _logger->warning("memory_listing_page_refused rows=%s page_size=%s", rows.size(), page_size);
      throw host::in_own_words(host::ValueError("get_all answered " + std::to_string(rows.size()) + " rows for a page of " +
                             std::to_string(page_size)));
    }
    within_caps([&] { walk.add_rows(rows.is_array() ? rows.size() : 0); });
    // A page is new when the provider answered an id it had not answered before, the caller's
    // or not: a page holding only the mirrored owner's rows (a service is sent a tree both
    // owners' rows satisfy) is no repeated page.
    bool brought_new_id = false;
    if (rows.is_array()) {
      for (const host::Json& row : rows) {
        const host::Json id = row.is_object() ? row.value("id", host::Json()) : host::Json();
        if (id.is_string() && answered_ids.insert(id.get<std::string>()).second) brought_new_id = true;
      }
    }
    if (page > 1 && !brought_new_id) break;  // a repeated page: nothing of it is new
    std::vector<MemoryRecord> fresh;
    for (MemoryRecord& record : _memory_records_from_results(owner.keep_owned(rows, *_logger))) {
      if (record.memory_id && !seen_ids.insert(*record.memory_id).second) continue;  // already taken
      fresh.push_back(std::move(record));
    }
    records.insert(records.end(), std::make_move_iterator(fresh.begin()),
                   std::make_move_iterator(fresh.end()));
    if (static_cast<long long>(rows.size()) < page_size) break;
  }
  co_return records;
}

std::vector<MemoryRecord> Mem0BaseClient::_owned_records(const host::Json& rows, const Mem0OwnerCheck& owner) const {
  std::vector<MemoryRecord> records;
  std::unordered_set<std::string> seen_ids;
  for (MemoryRecord& record : _memory_records_from_results(owner.keep_owned(rows, *_logger)))
    if (!record.memory_id || seen_ids.insert(*record.memory_id).second) records.push_back(std::move(record));
  return records;
}

host::Task<Mem0BaseClient::ScopeListing> Mem0BaseClient::_list_scope(std::optional<std::string> user_id,
                                                                     std::optional<std::string> agent_id,
                                                                     std::set<MemoryScope> scopes,
                                                                     std::optional<host::Json> metadata) {
  std::shared_ptr<Mem0Provider> provider = _provider("get_all");
  Mem0ListAllCapability* lister = provider->as_list_all();
  if (lister == nullptr)
    co_return ScopeListing{.records = co_await _get_all_memories_in_scope(user_id, agent_id, scopes, metadata)};
  std::optional<FilterDict> filters = _build_filters(
      {.user_id = user_id, .agent_id = agent_id, .scopes = scopes, .metadata = metadata});
  if (metadata && !filters) co_return ScopeListing{};
  GetMemoryParams params(filters ? std::move(*filters) : host::Json(nullptr), str(ApiVersion::V2),
                         {.page_size = _memories_page_size});
  const Mem0Listing listing = co_await lister->list_window(std::move(params).model_dump());
  co_return ScopeListing{.records = _owned_records(listing.rows, _owner_check(user_id, agent_id, scopes)),
                         .cut = listing.cut};
}

}  // namespace vesk_memory::clients
