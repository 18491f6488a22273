// The fuzz targets' stand-in network: every HTTP request of the process is answered from a
// script read out of the fuzzer's bytes, with no socket involved.
//
//   install_stand_in_network();                       // once, at start-up
//   AnswerScript script = AnswerScript::parse(bytes);
//   serve(script.answers);
//   run(script.operation);                            // the requests take the answers in order
//
// A script is an operation name on its first line, then answers, each an "=== <status>" line
// followed by its body:
//
//   search
//   === 200
//   {"hits": {"hits": []}}
//   === 307 Location: http://127.0.0.1:9/elsewhere
//
// A body runs to the next line that starts with "=== " or to the end (the line break before
// that line is not part of it). A status that is not a number between 100 and 599 reads as
// 200; the rest of the status line, when it holds a colon, is one response header. Each target
// gives its own meaning to the operation names.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk_fuzz {

struct Answer {
  int status = 200;
  std::optional<std::pair<std::string, std::string>> header;
  std::string body;
};

struct AnswerScript {
  std::string operation;
  std::deque<Answer> answers;

  static AnswerScript parse(std::string_view input);
};

// Sends every connection the HTTP layer opens from now on to the stand-in. Idempotent.
void install_stand_in_network();

// Replaces the answers still waiting. Each request takes the next one on a connection of its
// own; a request after the last one fails with http::ConnectError, as an unreachable server.
void serve(std::deque<Answer> answers);

}  // namespace vesk_fuzz
