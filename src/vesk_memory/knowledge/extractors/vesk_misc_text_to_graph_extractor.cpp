#include "vesk_memory/knowledge/extractors/vesk_misc_text_to_graph_extractor.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "host/errors.hpp"
#include "host/event_loop.hpp"
#include "host/hash.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_inference/base_lm_invoker.hpp"
#include "vesk_memory/knowledge/runtime_cleanup.hpp"

namespace vesk_memory::knowledge {
namespace {

using vesk_inference::Message;
using vesk_inference::MessageContent;
using vesk_misc::GraphNode;
using vesk_misc::GraphRelationship;

constexpr std::string_view EXTRACTOR_NAME = "vesk_misc_lm_based_graph_transformer";

const std::shared_ptr<vesk_core::Logger>& extractor_logger() {
  static const auto logger = vesk_core::LoggerManager().get_logger("VeskMiscTextToGraphExtractor");
  return logger;
}

bool non_empty_mapping(const std::optional<host::Json>& metadata) {
  return metadata && metadata->is_object() && !metadata->empty();
}

// The first of `keys` whose value is a non-blank text, stripped.
std::optional<std::string> first_text(const host::Json& mapping,
                                      std::initializer_list<const char*> keys) {
  if (!mapping.is_object()) return std::nullopt;
  for (const char* key : keys) {
    const auto found = mapping.find(key);
    if (found == mapping.end() || !found->is_string()) continue;
    std::string stripped = host::py_strip(found->get<std::string>());
    if (!stripped.empty()) return stripped;
  }
  return std::nullopt;
}

std::string content_part_text(const MessageContent& part) {
  if (const auto* text = std::get_if<std::string>(&part)) return host::py_strip(*text);
  const auto& json = std::get<host::Json>(part);
  if (json.is_object()) {
    if (auto text = first_text(json, {"text", "content", "value"})) return *text;
    // Left unstripped on purpose: it is the part's exact serialised form.
    return host::json_dumps(json, {.ensure_ascii = true, .sort_keys = true});
  }
  return host::py_strip(host::py_str(json));
}

std::string message_text(const Message& message) {
  std::string joined;
  for (const auto& part : message.contents) {
    std::string text = content_part_text(part);
    if (text.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  return host::py_strip(joined);
}

std::string conversation_text(const std::vector<Message>& messages) {
  std::string text;
  for (const auto& message : messages) {
    std::string line = message_text(message);
    if (line.empty()) continue;
    if (!text.empty()) text += '\n';
    text += vesk_inference::to_string(message.role) + ": " + line;
  }
  return host::py_strip(text);
}

host::Json payload_metadata(const std::optional<host::Json>& metadata,
                            const std::optional<std::string>& source_id) {
  host::Json out = {{"extractor_name", EXTRACTOR_NAME}};
  if (source_id) out["source_id"] = *source_id;
  if (non_empty_mapping(metadata)) out["source_metadata"] = *metadata;
  return out;
}

// The document is the extraction's own: its values move into the payload.
vesk_core::Node to_node(GraphNode&& raw) {
  return {.id = std::move(raw.id),
          .type = std::move(raw.type),
          .metadata = raw.properties.is_object() ? std::move(raw.properties) : host::Json::object()};
}

vesk_core::Edge to_edge(GraphRelationship&& raw) {
  std::string source_id = raw.source ? std::move(raw.source->id) : std::string();
  std::string target_id = raw.target ? std::move(raw.target->id) : std::string();
  std::string id = source_id + ":" + raw.type + ":" + target_id;
  return {.id = std::move(id),
          .source_id = std::move(source_id),
          .target_id = std::move(target_id),
          .type = std::move(raw.type),
          .metadata = raw.properties.is_object() ? std::move(raw.properties) : host::Json::object()};
}

std::string node_label(const std::optional<GraphNode>& node) {
  if (!node) return {};
  if (auto label = first_text(node->properties, {"name", "label", "title", "text", "value"})) {
    return *label;
  }
  return host::py_strip(node->id);
}

std::string relationship_fact(const GraphRelationship& raw) {
  const std::string source = node_label(raw.source);
  const std::string target = node_label(raw.target);
  const std::string type = host::py_strip(raw.type);
  if (source.empty() || target.empty() || type.empty()) return {};
  return source + " -[" + type + "]-> " + target;
}

}  // namespace

VeskMiscTextToGraphExtractor::VeskMiscTextToGraphExtractor(
    std::shared_ptr<vesk_misc::BaseGraphTransformer> transformer)
    : _transformer(std::move(transformer)) {
  if (!_transformer) throw host::ValueError("transformer must be provided");
}

host::Task<ExtractedGraphPayload> VeskMiscTextToGraphExtractor::extract(ExtractArgs args) {
  _register_runtime_cleanup();

  std::string text = conversation_text(args.messages);
  if (text.empty()) co_return ExtractedGraphPayload{.metadata = payload_metadata(args.metadata, args.source_id)};

  vesk_core::Chunk chunk{
      .id = args.source_id && !args.source_id->empty() ? *args.source_id
                                                       : _build_chunk_id(args.user_id, args.agent_id, text),
      .content = std::move(text),
      .metadata = non_empty_mapping(args.metadata) ? *args.metadata : host::Json::object()};
  std::vector<vesk_misc::GraphDocument> documents =
      co_await _transformer->convert_to_graph_documents({std::move(chunk)});

  ExtractedGraphPayload payload{.metadata = payload_metadata(args.metadata, args.source_id)};
  if (documents.empty()) co_return payload;
  vesk_misc::GraphDocument& document = documents.front();
  payload.nodes.reserve(document.nodes.size());
  for (auto& node : document.nodes) payload.nodes.push_back(to_node(std::move(node)));
  payload.edges.reserve(document.relationships.size());
  for (auto& relationship : document.relationships) {
    // The fact reads the relationship before its values move into the edge. The facts drop
    // empty texts, so they need not line up with the edges.
    std::string fact = relationship_fact(relationship);
    payload.edges.push_back(to_edge(std::move(relationship)));
    if (!fact.empty()) payload.facts.push_back(std::move(fact));
  }
  co_return payload;
}

std::string VeskMiscTextToGraphExtractor::_build_chunk_id(std::string_view user_id,
                                                          std::string_view agent_id,
                                                          std::string_view text) {
  return "kg:" + std::string(user_id) + ":" + std::string(agent_id) + ":" +
         host::sha256_hex(text).substr(0, 12);
}

void VeskMiscTextToGraphExtractor::_register_runtime_cleanup() {
  // No suspension point between the test and the set: concurrent first calls register once.
  if (_cleanup_registered) return;
  std::shared_ptr<vesk_inference::BaseLMInvoker> invoker = _transformer->lm_invoker();
  auto* releasable = dynamic_cast<vesk_inference::ReleaseResourcesCapability*>(invoker.get());
  if (releasable == nullptr) return;  // looked for again on the next call
  host::EventLoop* loop = host::current_loop();
  if (loop == nullptr) return;
  register_loop_cleanup_callback(
      *loop, [invoker, releasable] { releasable->release_resources(); }, extractor_logger());
  _cleanup_registered = true;
}

}  // namespace vesk_memory::knowledge
