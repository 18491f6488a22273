// The one JSON type of the project: an insertion-ordered mapping, like a Python dict.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace host {

using Json = nlohmann::ordered_json;

}  // namespace host

// The JSON type's class templates are compiled once, in json_instances.cpp, instead of in every
// file that uses them. The mutable iterator is left out: its conversions from the const one do
// not compile when every member is instantiated.
namespace nlohmann {
extern template class basic_json<ordered_map>;
extern template class detail::iter_impl<const ordered_json>;
extern template class detail::serializer<ordered_json>;
extern template class detail::json_sax_dom_parser<ordered_json>;
extern template class detail::json_sax_dom_callback_parser<ordered_json>;
extern template class detail::lexer<ordered_json, detail::iterator_input_adapter<const char*>>;
extern template class detail::lexer<ordered_json, detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class detail::parser<ordered_json, detail::iterator_input_adapter<const char*>>;
extern template class detail::parser<ordered_json, detail::iterator_input_adapter<std::string::const_iterator>>;
}  // namespace nlohmann
extern template class std::vector<nlohmann::ordered_json>;
