// Internal to the Elasticsearch stand-in (support/elasticsearch_server.hpp); do not include
// elsewhere.
//
// Index privileges of API keys, checked as Elasticsearch's security checks them: each name a
// request gives (an alias as the alias: "Privileges on an index or data stream do not grant
// privileges on its aliases", Granting privileges for data streams and aliases) must be granted
// a privilege that grants the action, else 403 security_exception
//   {"error": {"root_cause": [{"type": "security_exception", "reason": "action [<action>] is
//    unauthorized for API key id [<id>] of user [<user>] on indices [<names>], this action is
//    granted by the index privileges [<privileges>]"}], "type": ..., "reason": ...},
//    "status": 403}
// (the body of the discuss.elastic.co thread "action [indices:data/read/search] is unauthorized
// for user", the reason's form of the index lifecycle troubleshooting page). The privileges each
// API needs are those of its page's Prerequisites: reads `read`; document writes `write` (or
// `index`, `create`, `delete`); a write making a missing index also `auto_configure`,
// `create_index` or `manage` ("To automatically create a data stream or index with an index API
// request"); get index, mapping and alias `view_index_metadata` or `manage`; the aliases API
// `manage` on the alias and its index; put mapping `manage`; refresh `maintenance` or
// `manage`; create index `create_index` or `manage`; delete index `delete_index` or `manage`.
// `all` grants everything. A bulk request's items are each checked on their own index, and a
// refused item fails alone with that error, the others applied (bulk answers item by item).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "host/json.hpp"
#include "support/elasticsearch_server.hpp"
#include "support/elasticsearch_store.hpp"
#include "support/elasticsearch_values.hpp"

namespace test_support::es {

// The refusal of `call` for `key`, or nothing when its privileges grant it. Bulk items are
// screened by screen_bulk.
std::optional<Failure> refusal_of(const ElasticsearchApiKey& key, const Call& call, Store& store);

// A bulk call split by the key's privileges: the call holding the items it may send, and the
// answers of the refused items by their position among all items.
struct ScreenedBulk {
  Call allowed;
  std::map<std::size_t, host::Json> refused;
  std::size_t items = 0;
};
ScreenedBulk screen_bulk(const ElasticsearchApiKey& key, const Call& call, Store& store);

// The answer of the whole bulk: the store's answer to the allowed items (null when none were)
// with the refused items put back in their places.
host::Json merged_bulk_answer(const ScreenedBulk& screened, const host::Json& allowed_answer);

}  // namespace test_support::es
