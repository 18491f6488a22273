// Both scopes of a user and agent pair against the stand-in memory server, over loopback: the
// server filters by one owner per request, so the user's lane (u1 to a1) and the assistant's
// lane (a1 to u1) are two owners. Listing pages, whole-scope deletes and failures of one owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/task.hpp"
#include "http/errors.hpp"
#include "mem0_self_hosted_client_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/memory_server.hpp"
#include "support/run_task.hpp"
#include "vesk_memory/clients/mem0/core/mem0_filter_builder.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/enums.hpp"
#include "vesk_memory/errors.hpp"

namespace vesk_memory::clients {
namespace {

using host::Json;
using self_hosted_test::CleanEnv;
using self_hosted_test::Client;
using test_support::MemoryServer;
using test_support::OwnerFailure;
using test_support::run_task;

using Ids = std::vector<std::string>;

// The memory client with its own page size for whole-scope reads.
class PagedMem0Client : public Mem0Client {
 public:
  PagedMem0Client(Options options, int page_size) : Mem0Client(std::move(options)) {
    _memories_page_size = page_size;
  }
};

Json lane_row(const std::string& id, const std::string& from, const std::string& to) {
  return Json{{"id", id},
              {"memory", "memory " + id},
              {"user_id", from},
              {"agent_id", to},
              {"metadata", {{"source", from}, {"target", to}}}};
}

// Seeds the rows of several lanes interleaved, as they would be stored over time; returns the
// ids of each lane in stored order.
std::vector<Ids> seed_interleaved(MemoryServer& server,
                                  const std::vector<std::pair<std::string, int>>& lanes) {
  std::vector<Ids> ids(lanes.size());
  for (int index = 0;; ++index) {
    bool seeded = false;
    for (std::size_t lane = 0; lane < lanes.size(); ++lane) {
      const auto& [name, count] = lanes[lane];
      if (index >= count) continue;
      const std::string id = name + "-" + std::to_string(index);
      const bool assistant = name == "assistant";
      const std::string from = name == "other" ? "u2" : assistant ? "a1" : "u1";
      const std::string to = assistant ? "u1" : "a1";
      server.seed(lane_row(id, from, to));
      ids[lane].push_back(id);
      seeded = true;
    }
    if (!seeded) return ids;
  }
}

Ids ids_of(const Json& rows) {
  Ids out;
  for (const Json& row : rows) out.push_back(row.at("id").get<std::string>());
  return out;
}

// Every page of a listing until an empty one, or until a page fails.
struct Walk {
  std::vector<Ids> pages;
  std::optional<int> failed_status;
};

host::Task<Walk> walk_pages(Client& client, Json tree, int page_size, int max_pages) {
  Walk walk;
  for (int page = 1; page <= max_pages; ++page) {
    Json answer;
    std::optional<int> failed;
    try {
      answer = co_await client.get_all(
          {{"page", page}, {"page_size", page_size}, {"filters", tree}, {"version", "v2"}});
    } catch (const http::HTTPStatusError& e) {
      failed = e.status_code();
    }
    if (failed) {
      walk.failed_status = failed;
      break;
    }
    Ids ids = ids_of(answer.at("results"));
    if (ids.empty()) break;
    walk.pages.push_back(std::move(ids));
  }
  co_return walk;
}

// The server as published (no offset: a listing is one request of at most 1,000 rows), or an
// older one that reads page and page_size, answering past its last page with an empty page or
// with a 404.
enum class Served { published, older, older_not_found_past_end };

struct PagingCase {
  const char* name;
  int user_rows;
  int assistant_rows;
  int page_size;
  Served served = Served::published;
  // The lane whose requests fail (503), from its `failing_from_listing`-th listing request on.
  std::optional<MemoryScope> failing;
  int failing_from_listing = 1;
};

// The listing requests that read a lane of `rows` to its end: a page of 1,000 rows asks for
// the next.
std::size_t reads_to_end(int rows) { return static_cast<std::size_t>(rows / 1000 + 1); }

class SelfHostedOwnerPaging : public CleanEnv, public ::testing::TestWithParam<PagingCase> {
 protected:
  SelfHostedOwnerPaging()
      : server({.legacy = GetParam().served != Served::published,
                .not_found_past_last_page = GetParam().served == Served::older_not_found_past_end}) {
    const PagingCase& c = GetParam();
    std::vector<Ids> lanes =
        seed_interleaved(server, {{"user", c.user_rows}, {"assistant", c.assistant_rows}, {"other", 4}});
    user_ids = std::move(lanes[0]);
    assistant_ids = std::move(lanes[1]);
    other_ids = std::move(lanes[2]);
    if (c.failing) {
      const Json owner = *c.failing == MemoryScope::USER ? Json{{"user_id", "u1"}}
                                                         : Json{{"user_id", "a1"}, {"agent_id", "u1"}};
      server.fail_owner({.owner = owner, .from_listing = c.failing_from_listing});
    }
  }

  // The merged order of a both-scopes listing: the user's lane, then the assistant's.
  Ids merged_order() const {
    Ids out = user_ids;
    out.insert(out.end(), assistant_ids.begin(), assistant_ids.end());
    return out;
  }

  std::size_t listing_requests() const {
    std::size_t count = 0;
    for (const auto& request : server.http().requests())
      if (request.method == "GET" && request.path == "/memories") ++count;
    return count;
  }

  MemoryServer server;
  Ids user_ids;
  Ids assistant_ids;
  Ids other_ids;
};

TEST_P(SelfHostedOwnerPaging, ConsecutivePagesCoverEveryRowOnceOrTheListingFails) {
  const PagingCase& c = GetParam();
  Client client({.api_key = "k", .host = server.host()});
  const Json tree = *Mem0FilterBuilder().build_search_filters(
      {.user_id = "u1", .agent_id = "a1", .scopes = BOTH_SCOPES_SET});
  const Ids expected = merged_order();
  const int max_pages = static_cast<int>(expected.size()) / c.page_size + 3;

  const Walk walk = run_task(walk_pages(client, tree, c.page_size, max_pages));

  // Each page is its own slice of the merged order: at most page_size rows, none twice, and
  // no row skipped or repeated between pages.
  for (std::size_t page = 0; page < walk.pages.size(); ++page) {
    SCOPED_TRACE("page " + std::to_string(page + 1));
    const std::size_t first = page * c.page_size;
    ASSERT_LT(first, expected.size());
    const std::size_t last = std::min(expected.size(), first + c.page_size);
    EXPECT_EQ(walk.pages[page], Ids(expected.begin() + first, expected.begin() + last));
  }
  if (c.failing) {
    // The owner that fails makes the listing fail; no page came back without its rows.
    EXPECT_EQ(walk.failed_status, 503);
    EXPECT_LT(walk.pages.size() * c.page_size, expected.size());
  } else {
    EXPECT_EQ(walk.failed_status, std::nullopt);
    EXPECT_EQ(walk.pages.size(), (expected.size() + c.page_size - 1) / c.page_size);
  }
}

TEST_P(SelfHostedOwnerPaging, ABothScopesDeleteRemovesEveryRowOrReportsTheFailure) {
  const PagingCase& c = GetParam();
  PagedMem0Client client({.api_key = "k", .timeout_sec = 10, .host = server.host()}, c.page_size);
  auto remove = [&]() -> host::Task<std::vector<vesk_core::Chunk>> {
    co_return co_await client.delete_({.user_id = "u1", .agent_id = "a1"});
  };

  const Ids expected = merged_order();
  const int failing_rows = !c.failing ? 0 : *c.failing == MemoryScope::USER ? c.user_rows : c.assistant_rows;
  if (c.failing && static_cast<std::size_t>(c.failing_from_listing) <= reads_to_end(failing_rows)) {
    // The targets were never all known, so nothing was deleted, and the delete failed.
    EXPECT_THROW(run_task(remove()), Mem0UnavailableError);
    EXPECT_EQ(server.memories().size(), expected.size() + other_ids.size());
    return;
  }
  test_support::LogCapture logs;
  const std::vector<vesk_core::Chunk> deleted = run_task(remove());
  std::multiset<std::string> deleted_ids;
  for (const vesk_core::Chunk& row : deleted) deleted_ids.insert(row.id);
  EXPECT_EQ(deleted_ids, std::multiset<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(ids_of(Json(server.memories())), other_ids);
  if (c.failing) {
    // Every target was known and deleted, but the listing that would find nothing left failed:
    // the delete answers what it deleted, and a warning names the listing that failed.
    const std::string stands = "memory_write_stands change=DELETE failed_step=listing error_type=";
    const std::string count = " memory_count=" + std::to_string(expected.size()) + " ";
    const std::vector<std::string> warnings = logs.texts(vesk_core::LogLevel::warning);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& line) {
                              return line.starts_with(stands) && line.find(count) != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(warnings);
    return;
  }
  // Each owner is read to its end (top_k, or an older server's pages), and once more to find
  // nothing of it left.
  EXPECT_EQ(listing_requests(), reads_to_end(c.user_rows) + reads_to_end(c.assistant_rows) + 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelfHostedOwnerPaging,
    ::testing::ValuesIn(std::vector<PagingCase>{
        {"small_user_lane_page_2", 3, 250, 2},
        {"small_user_lane_page_100", 3, 250, 100},
        {"small_assistant_lane_page_2", 250, 3, 2},
        {"small_assistant_lane_page_100", 250, 3, 100},
        {"small_user_lane_page_2_older_server", 3, 250, 2, Served::older},
        {"small_user_lane_page_100_not_found_past_end", 3, 250, 100, Served::older_not_found_past_end},
        {"small_assistant_lane_page_2_not_found_past_end", 250, 3, 2, Served::older_not_found_past_end},
        {"small_assistant_lane_page_100_older_server", 250, 3, 100, Served::older},
        // A lane of exactly one server page: the page after it is empty, or a 404.
        {"full_user_lane_older_server", 1000, 3, 100, Served::older},
        {"full_assistant_lane_not_found_past_end", 3, 1000, 100, Served::older_not_found_past_end},
        {"small_user_lane_fails", 3, 250, 100, Served::published, MemoryScope::USER},
        {"small_assistant_lane_fails", 250, 3, 2, Served::published, MemoryScope::ASSISTANT},
        // The first listing of the lane succeeds; the next one (a later page of the walk, or
        // the delete's listing that finds nothing left) fails.
        {"assistant_lane_fails_from_its_second_listing", 3, 250, 100, Served::published, MemoryScope::ASSISTANT, 2},
        {"user_lane_fails_from_its_second_listing", 250, 3, 2, Served::published, MemoryScope::USER, 2},
        {"full_user_lane_fails_from_page_2", 1000, 3, 100, Served::older_not_found_past_end, MemoryScope::USER, 2},
        {"full_assistant_lane_fails_from_page_2", 3, 1000, 100, Served::older, MemoryScope::ASSISTANT, 2},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Server API: one listing answers at most 1,000 memories of an owner and has no offset. The
// user's lane past that reach: its first 1,000 rows page as usual; the assistant's rows would
// come after rows nobody can list, so no page shows them in a wrong place.
TEST(SelfHostedOwnerReach, AnOwnerPastTheReachEndsABothScopesListing) {
  CleanEnv clean;
  MemoryServer server;
  const std::vector<Ids> lanes = seed_interleaved(server, {{"user", 1200}, {"assistant", 3}});
  Client client({.api_key = "k", .host = server.host()});
  const Json tree = *Mem0FilterBuilder().build_search_filters(
      {.user_id = "u1", .agent_id = "a1", .scopes = BOTH_SCOPES_SET});
  auto page = [&](int number) {
    return run_task(client.get_all({{"page", number}, {"page_size", 300}, {"filters", tree}}));
  };
  EXPECT_EQ(ids_of(page(3).at("results")), Ids(lanes[0].begin() + 600, lanes[0].begin() + 900));
  // Across the reach: the user's rows up to it, none of the assistant's.
  EXPECT_EQ(ids_of(page(4).at("results")), Ids(lanes[0].begin() + 900, lanes[0].begin() + 1000));
  EXPECT_THROW(page(5), host::ValueError);
}

// ---- Owners that can share a row ----------------------------------------------------------------

// Both scopes of user u1 alone: rows with u1 as agent, then rows with u1 as user. A row whose
// user and agent are both u1 belongs to both owners and is listed once, under the first.
class SelfHostedSharedRow : public CleanEnv, public ::testing::Test {
 protected:
  SelfHostedSharedRow() {
    for (const char* id : {"as-0", "user-0", "as-1", "shared", "user-1", "as-2", "user-2"}) {
      const std::string name(id);
      const std::string from = name.starts_with("as") ? "a1" : "u1";
      const std::string to = name.starts_with("user") ? "a1" : "u1";
      server.seed(lane_row(name, from, to));
    }
  }

  MemoryServer server;
  // The assistant bucket {"agent_id": "u1"} first (the tree's order), the shared row in it.
  const Ids expected{"as-0", "as-1", "shared", "as-2", "user-0", "user-1", "user-2"};
  const Json tree = *Mem0FilterBuilder().build_search_filters(
      {.user_id = "u1", .scopes = BOTH_SCOPES_SET});
};

TEST_F(SelfHostedSharedRow, PagesListTheSharedRowOnce) {
  Client client({.api_key = "k", .host = server.host()});
  for (int page_size : {1, 2, 3, 100}) {
    SCOPED_TRACE(page_size);
    const Walk walk = run_task(walk_pages(client, tree, page_size, 10));
    Ids listed;
    for (const Ids& page : walk.pages) {
      EXPECT_LE(page.size(), static_cast<std::size_t>(page_size));
      listed.insert(listed.end(), page.begin(), page.end());
    }
    EXPECT_EQ(walk.failed_status, std::nullopt);
    EXPECT_EQ(listed, expected);
  }
}

TEST_F(SelfHostedSharedRow, AWholeListingAndADeleteTakeTheSharedRowOnce) {
  Client client({.api_key = "k", .host = server.host()});
  const Json rows = run_task(client.list_all({{"page_size", 2}, {"filters", tree}}));
  EXPECT_EQ(ids_of(rows), expected);

  PagedMem0Client memory({.api_key = "k", .timeout_sec = 10, .host = server.host()}, 2);
  auto remove = [&]() -> host::Task<std::vector<vesk_core::Chunk>> {
    co_return co_await memory.delete_({.user_id = "u1"});
  };
  Ids deleted;
  for (const vesk_core::Chunk& row : run_task(remove())) deleted.push_back(row.id);
  EXPECT_EQ(deleted, expected);
  EXPECT_TRUE(server.memories().empty());
}

// ---- Through the memory client ------------------------------------------------------------------

TEST(SelfHostedOwnerListing, AListingOfBothScopesHoldsOnePageOfTheMergedOrder) {
  CleanEnv clean;
  MemoryServer server;
  const std::vector<Ids> lanes = seed_interleaved(server, {{"user", 3}, {"assistant", 250}});
  Mem0Client client({.api_key = "k", .timeout_sec = 10, .host = server.host()});
  auto list = [&](int page) -> host::Task<std::vector<vesk_core::Chunk>> {
    co_return co_await client.list_memories({.user_id = "u1",
                                             .agent_id = "a1",
                                             .scopes = BOTH_SCOPES_SET,
                                             .page = page,
                                             .page_size = 2});
  };
  // The rows come back ordered by importance; which rows a page holds is the merged order's.
  const std::vector<std::set<std::string>> expected{
      {"user-0", "user-1"}, {"user-2", "assistant-0"}, {"assistant-1", "assistant-2"}};
  for (int page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    std::set<std::string> ids;
    for (const vesk_core::Chunk& row : run_task(list(page))) ids.insert(row.id);
    EXPECT_EQ(ids, expected[page - 1]);
  }
}

}  // namespace
}  // namespace vesk_memory::clients
