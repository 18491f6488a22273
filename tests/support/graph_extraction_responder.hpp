// graph_extraction_reply: a ChatResponder for the OpenAI-compatible stand-in that answers a
// graph transformer's extraction request from the user text alone, deterministically.
//
//   test_support::OpenAIServer openai;
//   openai.set_chat_responder(test_support::graph_extraction_reply);
//   // "Ana works at Acme" -> nodes Ana (Person), Acme (Company); Ana -[WORKS_AT]-> Acme
//
// The known entities of the text (GRAPH_EXTRACTION_ENTITY_TYPES) become nodes in order of
// appearance; each two neighbours are joined by a relationship named by the words between
// them, upper-cased and joined by "_" (RELATED_TO when none). Unknown words are ignored.
// GRAPH_EXTRACTION_UNLISTED_ENTITIES are joined the same way but never listed as nodes, as a
// model sometimes answers.
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"

namespace test_support {

inline const std::map<std::string, std::string> GRAPH_EXTRACTION_ENTITY_TYPES = {
    {"Ana", "Person"}, {"Bo", "Person"}, {"Acme", "Company"}, {"Beta", "Company"}, {"Lisbon", "City"}};
inline const std::vector<std::string> GRAPH_EXTRACTION_UNLISTED_ENTITIES = {"Tea"};

inline std::string graph_extraction_reply(const host::Json& request) {
  std::string text = request["messages"].back()["content"].get<std::string>();
  if (text.starts_with("user: ")) text = text.substr(6);
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  host::Json nodes = host::Json::array();
  host::Json relationships = host::Json::array();
  std::optional<std::string> previous;
  std::string between;
  for (const std::string& w : words) {
    auto known = GRAPH_EXTRACTION_ENTITY_TYPES.find(w);
    const bool unlisted = std::find(GRAPH_EXTRACTION_UNLISTED_ENTITIES.begin(),
                                    GRAPH_EXTRACTION_UNLISTED_ENTITIES.end(), w) != GRAPH_EXTRACTION_UNLISTED_ENTITIES.end();
    if (known == GRAPH_EXTRACTION_ENTITY_TYPES.end() && !unlisted) {
      if (previous) between += (between.empty() ? "" : "_") + w;
      continue;
    }
    if (!unlisted) nodes.push_back({{"id", w}, {"type", known->second}});
    if (previous) {
      std::string type = between.empty() ? "RELATED_TO" : between;
      std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
      relationships.push_back({{"source", *previous}, {"target", w}, {"type", type}});
    }
    previous = w;
    between.clear();
  }
  return host::Json{{"nodes", nodes}, {"relationships", relationships}}.dump();
}

}  // namespace test_support
