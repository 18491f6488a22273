// How much of a model's answer the OpenAI-compatible invokers read: as much as what was asked
// can honestly take, so a broken or hostile endpoint cannot hold the host's memory, and never
// less, so an honest answer always passes.
//
//   std::uint64_t bound = vesk_inference::embedding_answer_bound(inputs, width);  // 2 x 1536
//   // an embeddings request reads at most `bound` bytes; a chat request MAX_CHAT_ANSWER_BYTES
//
// A longer answer is refused while it is read (as soon as its declared length, or the bytes
// received, pass the bound), before anything of it is parsed: an embeddings call raises
// EmbeddingAnswerError, a chat call host::ValueError, each naming the bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "host/json.hpp"

namespace vesk_inference {

// What one number of a vector may take in an embeddings answer: the longest text of a double
// ("-1.2345678901234567e-05", 23 bytes), its comma, and the line break and indentation of an
// answer written one number a line (as the OpenAI API writes it, 8 spaces deep).
inline constexpr std::uint64_t EMBEDDING_ANSWER_BYTES_PER_NUMBER = 48;
// What one item takes beside its numbers: {"object": "embedding", "index": n, "embedding": [...]}.
inline constexpr std::uint64_t EMBEDDING_ANSWER_BYTES_PER_INPUT = 1024;
// What the answer takes beside its items: "object", "model", "usage" and the like.
inline constexpr std::uint64_t EMBEDDING_ANSWER_BASE_BYTES = 64 * 1024;
// The width counted for a call that asks no "dimensions": the widest of the common embedding
// models is 4,096 numbers (3,072 for OpenAI's), and an endpoint embedding with a large language
// model's hidden states reaches 16,384.
inline constexpr std::size_t UNDECLARED_EMBEDDING_WIDTH = 16'384;

// The most bytes a chat completion's answer is read to: the longest completion a model writes
// (128K tokens, each escaped as "\uXXXX" at worst) with its reasoning text and every choice,
// many times over.
inline constexpr std::uint64_t MAX_CHAT_ANSWER_BYTES = 32ull * 1024 * 1024;

// The most bytes an embeddings answer to `inputs` texts of `width` numbers each takes:
// EMBEDDING_ANSWER_BASE_BYTES + inputs x (EMBEDDING_ANSWER_BYTES_PER_INPUT + width x
// EMBEDDING_ANSWER_BYTES_PER_NUMBER), saturating at the largest std::uint64_t.
std::uint64_t embedding_answer_bound(std::size_t inputs, std::size_t width) noexcept;

// The width a call's request parameters ask for: their "dimensions" when it is a positive
// integer, else nothing (the model's own width, counted as UNDECLARED_EMBEDDING_WIDTH).
std::optional<std::size_t> declared_embedding_width(const host::Json& parameters) noexcept;

}  // namespace vesk_inference
