// add_equal_pair: one owner's memory written twice through a client, without inference: the
// pair of equal memories of which a dedupe run keeps one and deletes the other.
//
//   const std::vector<std::string> written =
//       loop.run_until_complete(test_support::add_equal_pair(*client, "dora", "bot", TEXT));
//   ASSERT_EQ(written.size(), 2u);
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/task.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/clients/memory_client.hpp"

namespace test_support {

// The ids of the rows stored, in the order written: two when each add stored its one row. The
// memory is the user's own words, in the user scope. `client` must outlive the task.
inline host::Task<std::vector<std::string>> add_equal_pair(vesk_memory::clients::BaseMemoryClient& client,
                                                           std::string user_id, std::string agent_id,
                                                           std::string text) {
  std::vector<std::string> written;
  for (int i = 0; i < 2; ++i) {
    vesk_memory::clients::AddArgs add{.user_id = user_id,
                                      .agent_id = agent_id,
                                      .messages = std::vector{vesk_inference::Message::user(text)},
                                      .scopes = std::set<vesk_memory::MemoryScope>{vesk_memory::MemoryScope::USER},
                                      .infer = false};
    for (const vesk_core::Chunk& row : co_await client.add(std::move(add))) written.push_back(row.id);
  }
  co_return written;
}

}  // namespace test_support
