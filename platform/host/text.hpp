// Python's text rules, in one place.
#pragma once

#include <string>
#include <string_view>

namespace host {

// Python's repr() of a str: 'text' in single quotes unless the text holds a single quote
// and no double quote; backslash, quotes and control characters escaped.
std::string py_repr_text(std::string_view text);

}  // namespace host
