// fill_template: one pass over a prompt template that replaces each "{name}" for which `lookup`
// has a text and keeps every other brace as written.
//
//   std::string prompt = fill_template("Q: {question}", [&](std::string_view name) {
//     return name == "question" ? std::optional<std::string>("why?") : std::nullopt;
//   });
//
// What is inserted is never scanned again, so a value holding "{other}" reaches the model as
// written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk_inference {

std::string fill_template(const std::string& text,
                          const std::function<std::optional<std::string>(std::string_view)>& lookup);

}  // namespace vesk_inference
