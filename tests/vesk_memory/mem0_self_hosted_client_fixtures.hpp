// What the self-hosted client's test files share: the environment they start from and the
// filter trees the client template builds.
#pragma once

#include <optional>

#include "host/json.hpp"
#include "support/env.hpp"
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_client.hpp"

namespace vesk_memory::clients::self_hosted_test {

using Client = AsyncSelfHostedMemoryClient;

// The client's environment variables, unset unless a test sets them.
class CleanEnv {
 protected:
  test_support::ScopedEnv env{{"MEM0_API_KEY", std::nullopt},
                              {"MEM0_DEFAULT_USER_ID", std::nullopt},
                              {"MEM0_USER_EMAIL", std::nullopt}};
};

// One user's own scope, with caller metadata that names another user.
inline const host::Json USER_TREE_WITH_METADATA_USER = host::Json::parse(R"(
  {"AND": [{"user_id": "u1"}, {"metadata": {"source": "u1"}}, {"metadata": {"user_id": "u2"}}]})");
// Both scopes of the pair (u1, a1): the user's lane, then the assistant's swapped lane.
inline const host::Json BOTH_SCOPES_PAIR_TREE = host::Json::parse(R"(
  {"OR": [{"AND": [{"user_id": "u1"}, {"metadata": {"source": "u1"}}, {"metadata": {"target": "a1"}}]},
          {"AND": [{"user_id": "a1"}, {"agent_id": "u1"}, {"metadata": {"source": "a1"}},
                   {"metadata": {"target": "u1"}}]}]})");
// Both scopes of user u1 alone, enhanced with caller metadata.
inline const host::Json BOTH_SCOPES_USER_TREE_ENHANCED = host::Json::parse(R"(
  {"AND": [{"OR": [{"agent_id": "u1"}, {"user_id": "u1"}]}, {"metadata": {"user_id": "u2"}}]})");

}  // namespace vesk_memory::clients::self_hosted_test
