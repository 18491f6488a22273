// VeskMiscTextToGraphExtractor: the text-to-graph extractor over a vesk_misc graph transformer.
//
//   auto extractor = std::make_shared<VeskMiscTextToGraphExtractor>(transformer);
//   ExtractedGraphPayload payload = co_await extractor->extract(
//       {.messages = {Message::user("Ana works at Acme")}, .user_id = "u", .agent_id = "a",
//        .source_id = "kg-memory-row:m1"});
//
// The messages become one conversation text ("<role>: <text>" lines); the transformer gets it
// as one chunk (id = the source id, or "kg:<user>:<agent>:<12 hex digits of its SHA-256>"),
// and the first graph document it returns becomes nodes, edges ("<source>:<type>:<target>")
// and one fact per relationship ("<source label> -[<type>]-> <target label>"). Duplicates pass
// through in the transformer's order. An empty conversation text, or no document, gives a
// payload with metadata only, without (or after) calling the transformer.
// Payload metadata: "extractor_name", then "source_id" (when given, even empty), then
// "source_metadata" (when the metadata is non-empty).
//
// The first extract whose transformer has an invoker offering release_resources registers it
// with the loop-close clean-up of the loop running that call, once in the extractor's life;
// until then every call looks again.
// Raises host::ValueError "transformer must be provided" at construction for a null
// transformer; extract raises what the transformer raises, unchanged.
// NOTE: overlapping extract calls share the one transformer; nothing else is kept.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vesk_memory/knowledge/contracts/base.hpp"
#include "vesk_misc/base_graph_transformer.hpp"

namespace vesk_memory::knowledge {

class VeskMiscTextToGraphExtractor : public BaseTextToGraphExtractor {
 public:
  explicit VeskMiscTextToGraphExtractor(std::shared_ptr<vesk_misc::BaseGraphTransformer> transformer);

  host::Task<ExtractedGraphPayload> extract(ExtractArgs args) override;

 protected:
  // "kg:" + user id + ":" + agent id + ":" + the first 12 hex digits of SHA-256(text).
  static std::string _build_chunk_id(std::string_view user_id, std::string_view agent_id,
                                     std::string_view text);

 private:
  // Registers the invoker's release_resources for loop-close clean-up, at most once.
  void _register_runtime_cleanup();

  // Set at construction.
  const std::shared_ptr<vesk_misc::BaseGraphTransformer> _transformer;
  // Set once the clean-up is registered; never reset. Touched on the callers' loop only.
  bool _cleanup_registered = false;
};

}  // namespace vesk_memory::knowledge
