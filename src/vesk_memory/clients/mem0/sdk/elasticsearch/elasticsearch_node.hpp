// The one rule by which a store's "host" and "port" become the URL of the Elasticsearch node the
// library dials: the store's own client, the maintenance scanner's, and the endpoint a failure's
// cause line names all read it here, so they can never disagree.
//
//   elasticsearch_node_url("http://127.0.0.1/es", "9200", false)   == "http://127.0.0.1:9200/es"
//   elasticsearch_node_url("es.example.com", std::nullopt, true)    == "https://es.example.com"
//
// - A host without a scheme gets "http://" ("https://" with use_ssl).
// - A path (an Elasticsearch behind a reverse proxy, "http://proxy/es") is kept: every request
//   goes under it. The port goes into the authority, before the path, never after it.
// - A port in the host and the same port given beside it are one port.
// Raises host::ValueError naming the host (and why) for a blank host, a port in the host other
// than the one given, a port that is not a number from 1 to 65535, and a host carrying a query
// or a fragment ("?...", "#..."), which no request could keep.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk_memory::clients {

std::string elasticsearch_node_url(std::string_view host, std::optional<std::string_view> port, bool use_ssl);

}  // namespace vesk_memory::clients
