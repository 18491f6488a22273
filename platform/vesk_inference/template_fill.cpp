/*
 * Builds the result in one left-to-right walk, where `at` marks the end of what is already copied;
 * an unclosed brace ends the walk and the rest goes out as written.
 */
#include "vesk_inference/template_fill.hpp"

namespace vesk_inference {

std::string fill_template(const std::string& text,
                          const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('{', at);
    if (open == std::string::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string::npos) break;
    const std::string_view name(text.data() + open + 1, close - open - 1);
    std::optional<std::string> value;
    // In "{a {b}" the first try sees "a {b" and skips the lookup; the next finds "b".
    if (name.find('{') == std::string_view::npos) value = lookup(name);
    if (!value) {
      // Not a placeholder: keep the brace and look again from the next character.
      out.append(text, at, open + 1 - at);
      at = open + 1;
      continue;
    }
    out.append(text, at, open - at);
    out += *value;
    at = close + 1;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace vesk_inference
