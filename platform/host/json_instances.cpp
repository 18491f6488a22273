// The one copy of the JSON type's class templates that host/json.hpp declares extern.
#include "host/json.hpp"

namespace nlohmann {
// These instances pair with the extern declarations in host/json.hpp; one declared there but not
// made here can leave its users failing to link.
template class basic_json<ordered_map>;
template class detail::iter_impl<const ordered_json>;
template class detail::serializer<ordered_json>;
template class detail::json_sax_dom_parser<ordered_json>;
template class detail::json_sax_dom_callback_parser<ordered_json>;
template class detail::lexer<ordered_json, detail::iterator_input_adapter<const char*>>;
template class detail::lexer<ordered_json, detail::iterator_input_adapter<std::string::const_iterator>>;
template class detail::parser<ordered_json, detail::iterator_input_adapter<const char*>>;
template class detail::parser<ordered_json, detail::iterator_input_adapter<std::string::const_iterator>>;
}  // namespace nlohmann
// Placed outside the nlohmann block because an explicit instantiation must stand in a namespace
// that encloses its template.
template class std::vector<nlohmann::ordered_json>;
