// Precompiled with the shared headers (see vesk.cmake): an unused inline function that makes
// the operations most files perform on host::Json instantiate inside the precompiled header,
// so each file reuses them instead of instantiating them again. Not part of the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/json.hpp"

namespace vesk_pch_detail {

// Puts one set of JSON values through parsing, building, typed reads, lookup, iteration, dumping,
// erasing and comparison, so that the compiler generates the template code behind each step. What
// counts is which overloads and types appear, not what they compute: parsed is read by key and
// also by index, which no single JSON value supports, so the body is there to be compiled, not
// called. Results are gathered into out and the two flags, which the return statement uses.
inline std::string instantiate_common_json_uses(const std::string& text, std::string_view view, const char* chars) {
  // The three parse calls differ in input type (string, string_view, C string), and each type is
  // an instantiation of its own.
  host::Json parsed = host::Json::parse(text);
  host::Json from_view = host::Json::parse(view);
  host::Json from_chars = host::Json::parse(chars, nullptr, false);
  host::Json object = host::Json::object();
  // Each assignment stores a different C++ type, because the conversion into JSON is generated per
  // source type. Dropping a line drops that conversion from the set.
  object["int"] = 1;
  object["int64"] = std::int64_t{2};
  object["uint64"] = std::uint64_t{3};
  object["size"] = std::size_t{4};
  object["double"] = 0.5;
  object["bool"] = true;
  object["null"] = nullptr;
  object["text"] = text;
  object["chars"] = "chars";
  object["view"] = view;
  object[text] = host::Json::array({1, "two", 3.0, false, nullptr});
  object["nested"] = {{"key", "value"}, {"list", {1, 2}}};
  host::Json list = host::Json::array();
  list.push_back(object);
  list.push_back("text");
  list.emplace_back(text);
  list.emplace_back(1);
  std::string out = parsed.at("key").get<std::string>() + parsed.at(0).get_ref<const std::string&>();
  out += std::to_string(parsed.at("double").get<double>() + parsed.at("int").get<int>() +
                        static_cast<double>(parsed.at("int64").get<std::int64_t>()) +
                        static_cast<double>(parsed.at("uint64").get<std::uint64_t>()) +
                        static_cast<double>(parsed.at("size").get<std::size_t>()) + parsed.at("bool").get<bool>());
  out += parsed.value("text", std::string()) + parsed.value("chars", "default") +
         std::to_string(parsed.value("int", 0) + parsed.value("double", 0.0) + parsed.value("bool", false));
  if (parsed.contains("key") && parsed.contains(text) && parsed.count("key") == 1) out += "contains";
  if (auto found = parsed.find("key"); found != parsed.end()) out += found.key() + found.value().dump();
  // The iterator from a mutable object is compared with cend(), which covers the mixed comparison
  // of mutable and const iterators.
  if (auto found = object.find(text); found != object.cend()) out += found->dump();
  for (const auto& [key, value] : parsed.items()) out += key + value.dump();
  for (auto& item : object.items()) item.value() = item.key();
  for (const host::Json& value : list) out += value.type_name();
  for (host::Json& value : list) value = nullptr;
  out += object.dump() + object.dump(2) + list.front().dump() + list.back().dump();
  object.erase("int");
  list.erase(list.begin());
  object.update(from_view);
  object.insert(from_chars.begin(), from_chars.end());
  // The tests exclude one another, so the result is false for any value. At run time && would stop
  // at the first false, but the compiler still has to generate every call.
  bool kinds = parsed.is_object() && parsed.is_array() && parsed.is_string() && parsed.is_null() &&
               parsed.is_number() && parsed.is_number_integer() && parsed.is_number_unsigned() &&
               parsed.is_number_float() && parsed.is_boolean() && parsed.is_discarded();
  bool equal = parsed == object && parsed != list && parsed == "text" && parsed == 1 && parsed.empty();
  // The two flags count as 0 or 1 in the sum with the size, so both of them are used.
  return out + std::to_string(kinds + equal + parsed.size()) + host::Json(text).get<std::string>();
}

}  // namespace vesk_pch_detail
