// The template's semantic search, optionally merged with the caller's important memories.
#include <utility>

#include "host/async.hpp"
#include "host/text.hpp"
#include "vesk_memory/clients/identifiers.hpp"
#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/schema.hpp"

namespace vesk_memory::clients {

// Finds memories by a query within the caller's scopes. Admitted arguments pass the owner and
// query checks, then the provider is started, and then either one query retrieval runs or that
// retrieval runs beside a listing of important memories and the two row sets are merged. Each
// branch builds its own filter tree and ends in _retrieve with an owner check for the same user,
// agent and scopes. A missing owner, a blank query or an absent filter tree gives empty rows, not
// an error.
host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::search(SearchArgs args) {
  return _run_admitted(MEM0_OPERATION_SEARCH, std::move(args), ADMIT_IDENTIFIERS,
                       [this](SearchArgs admitted) { return _search(std::move(admitted)); });
}

// NOTE: the frame stays under the size the loop's frame cache keeps (about 1 KB), or every
// search pays an aligned allocation for it: the start line and the branch tasks, whose
// temporaries would take room here, are made in plain functions.
host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::_search(SearchArgs args) {
  // One identifier is enough; with neither, the search ends before the provider is started.
  if (!has_identifier(args.user_id) && !has_identifier(args.agent_id)) {
    _warn_no_owner("search");
    co_return std::vector<vesk_core::Chunk>{};
  }
  // A query of spaces alone strips to nothing and ends here too, without a warning.
  if (args.query.empty() || host::py_strip(args.query).empty()) co_return std::vector<vesk_core::Chunk>{};
  const std::set<MemoryScope> scopes = resolve_scopes(args.scopes, USER_SCOPE_ONLY);

  // Must come before the branches, which ask for the provider; it follows the checks so that a
  // call with nothing to search starts nothing.
  co_await _ensure_initialized();
  // Logged before the next line moves the arguments away.
  _log_search_start(args, scopes);
  host::Task<std::vector<vesk_core::Chunk>> searching = _start_search(std::move(args), scopes);
  std::vector<vesk_core::Chunk> result = co_await std::move(searching);
  // Reached only when no branch threw; an empty result is logged as a success too.
  _log_method_success("search");
  co_return result;
}

[[gnu::noinline]] void Mem0BaseClient::_log_search_start(const SearchArgs& args,
                                                         const std::set<MemoryScope>& scopes) const {
  // Asked first, so the values are not copied into a map for a line nobody writes.
  if (_logs_method_start())
    _log_method_start("search", {{"query", args.query},
                                 {"user_id", args.user_id},
                                 {"agent_id", args.agent_id},
                                 {"scopes", scopes},
                                 {"threshold", args.threshold},
                                 {"top_k", args.top_k},
                                 {"include_important", args.include_important},
                                 {"rerank", args.rerank}});
}

// Only picks the branch and hands back its task. The branches take scopes by value, so the task
// does not depend on the caller's reference.
[[gnu::noinline]] host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::_start_search(
    SearchArgs&& args, const std::set<MemoryScope>& scopes) {
  if (args.include_important) return _search_with_important(std::move(args), scopes);
  return _search_by_query(std::move(args.query), scopes, std::move(args.user_id), std::move(args.agent_id),
                          std::move(args.metadata), args.threshold, args.top_k, args.rerank);
}

host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::_search_with_important(SearchArgs args,
                                                                                 std::set<MemoryScope> scopes) {
  // Both branches at once; a failure of either ends the search (the other is not
  // cancelled, its outcome is dropped).
  std::vector<host::Task<std::vector<vesk_core::Chunk>>> branches;
  // Copied, not moved: the second branch needs the same owner, scopes and metadata.
  branches.push_back(_search_by_query(args.query, scopes, args.user_id, args.agent_id, args.metadata,
                                      args.threshold, args.top_k, args.rerank));
  // Takes no query, threshold or top_k, so these rows do not depend on how well they match the
  // query.
  branches.push_back(_get_important_memories(args.user_id, args.agent_id, scopes, args.metadata));
  std::vector<std::vector<vesk_core::Chunk>> rows = co_await host::gather(std::move(branches));
  co_return _merge_query_and_important_chunks(rows[0], rows[1]);
}

// With this answer, a search asked with rerank = true sends false in its parameters, while the
// start line still logs true.
bool Mem0BaseClient::_backend_rerank_flag(bool /*rerank*/) const { return false; }

host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::_search_by_query(
    std::string query, std::set<MemoryScope> scopes, std::optional<std::string> user_id,
    std::optional<std::string> agent_id, std::optional<host::Json> metadata,
    std::optional<double> threshold, std::optional<int> top_k, bool rerank) {
  rerank = _backend_rerank_flag(rerank);
  // The owner fields are copied because the owner check below needs them again.
  std::optional<FilterDict> filters = _build_filters(
      {.user_id = user_id, .agent_id = agent_id, .scopes = scopes, .metadata = metadata});
  // Without a tree nothing would narrow the request to the owner, so none is sent.
  if (!filters) co_return std::vector<vesk_core::Chunk>{};

  SearchParams params(std::move(query), str(ApiVersion::V2), std::move(*filters),
                      {.top_k = top_k, .threshold = threshold, .rerank = rerank});
  std::shared_ptr<Mem0Provider> provider = _provider("search");
  co_return co_await _retrieve(std::move(provider), /*search=*/true, std::move(params).model_dump(),
                               _owner_check(std::move(user_id), std::move(agent_id), std::move(scopes)), top_k);
}

host::Task<std::vector<vesk_core::Chunk>> Mem0BaseClient::_get_important_memories(
    std::optional<std::string> user_id, std::optional<std::string> agent_id,
    std::set<MemoryScope> scopes, std::optional<host::Json> metadata) {
  // A copy: the caller's mapping (and the query branch's filters) stay as given.
  host::Json important_metadata = important_memories_metadata(metadata);
  // The narrowed metadata goes only into this tree, so the query branch is not limited to
  // important memories.
  std::optional<FilterDict> filters =
      _build_filters({.user_id = user_id,
                      .agent_id = agent_id,
                      .scopes = scopes,
                      .metadata = std::move(important_metadata),
                      .error_context = "Filter validation failed for important memories"});
  if (!filters) co_return std::vector<vesk_core::Chunk>{};

  // Only page 1 is read, so this branch asks for at most one page of important memories.
  GetMemoryParams params(std::move(*filters), str(ApiVersion::V2),
                         {.page = 1, .page_size = _important_memories_page_size});
  std::shared_ptr<Mem0Provider> provider = _provider("get_all");
  co_return co_await _retrieve(std::move(provider), /*search=*/false, std::move(params).model_dump(),
                               _owner_check(std::move(user_id), std::move(agent_id), std::move(scopes)),
                               _important_memories_page_size);
}

}  // namespace vesk_memory::clients
