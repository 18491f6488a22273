// What every fuzz target asks of the code it drives: outside input may be refused with an
// error of the library's family (host::Exception and every kind below it: the host kinds,
// the HTTP, Elasticsearch and Neo4j kinds, BaseMemoryError ...), never with anything else.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     vesk_fuzz::expect_library_errors_only([&] { mem0::Filter::compile(read(data, size)); });
//     return 0;
//   }
//
// A foreign exception (a JSON library error, std::out_of_range ...), a cancellation and
// host::AssertionError (a broken internal invariant) print their kind and text and abort, so
// libFuzzer keeps the input as a crash. Sanitizer reports, hangs and out-of-memory are
// libFuzzer's own findings.
// NOTE: the abort's stack is the catch's, not the throw's; where a JSON library error was
// thrown shows under gdb: gdb -ex 'catch throw nlohmann::.*' -ex run --args <target> <input>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

#include "host/errors.hpp"
#include "host/task.hpp"

namespace vesk_fuzz {

// Prints "<what>: <text>" as a finding and aborts.
[[noreturn]] void report_finding(std::string_view what, std::string_view text);

template <class Work>
void expect_library_errors_only(Work&& work) {
  try {
    work();
  } catch (const host::AssertionError& e) {
    report_finding("host::AssertionError escaped", e.message());
  } catch (const host::Exception&) {
    // The library refused the input in its own terms.
  } catch (const host::BaseException& e) {
    report_finding(e.class_name() + " escaped", e.message());
  } catch (const std::exception& e) {
    report_finding(std::string("foreign exception escaped (") + typeid(e).name() + ")", e.what());
  } catch (...) {
    report_finding("unknown exception escaped", "");
  }
}

// The fuzzer's bytes as text.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Runs `task` to its end on a new event loop on the calling thread, then closes the loop.
void run_on_loop(host::Task<void> task);

// Start-up every target shares: quiets the library's console log below errors (unless
// VESK_LOG_LEVEL says otherwise) and routes HTTP to the stand-in network.
void initialise_target();

}  // namespace vesk_fuzz
