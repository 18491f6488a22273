// The Elasticsearch client layer: the blocking REST client, its index-management calls, its
// error kinds and the bulk helper.
//
//   elasticsearch::Elasticsearch es({.hosts = {"http://127.0.0.1:9200"}});
//   es.indices().refresh({.index = "memories"});
//   elasticsearch::helpers::bulk(es, actions);
#pragma once

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "elasticsearch/helpers.hpp"
#include "elasticsearch/indices.hpp"
