// The body of a target whose input is an answer script (answer_script.hpp): the script names
// one of the target's operations and holds the answers its requests get.
//
//   extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//     return vesk_fuzz::run_scripted_operation(data, size, operations(),
//                                              [](const auto& operation) { operation(store()); });
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "support/answer_script.hpp"
#include "support/guard.hpp"

namespace vesk_fuzz {

// Looks the script's operation up in `operations` (a mapping from name to operation), serves
// the script's answers and calls `run(operation)`, allowing only the library's own errors.
// Returns -1 for a script that names no operation of the target, which keeps it out of the
// corpus, else 0.
template <typename Operations, typename Run>
int run_scripted_operation(const std::uint8_t* data, std::size_t size, const Operations& operations, Run&& run) {
  AnswerScript script = AnswerScript::parse(text_of(data, size));
  const auto operation = operations.find(script.operation);
  if (operation == operations.end()) return -1;
  serve(std::move(script.answers));
  expect_library_errors_only([&] { run(operation->second); });
  return 0;
}

}  // namespace vesk_fuzz
