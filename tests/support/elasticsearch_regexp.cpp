#include "support/elasticsearch_regexp.hpp"

#include <cctype>
#include <map>
#include <string_view>
#include <vector>

#include "support/elasticsearch_values.hpp"

namespace test_support::es {

namespace {

[[noreturn]] void invalid_regexp(const std::string& why) {
  fail(400, "query_shard_exception", "failed to create query: " + why,
       {{"caused_by", {{"type", "illegal_argument_exception"}, {"reason", why}}}});
}

// One operand of a Lucene regular expression without "&" (`piece`) as ECMAScript: literal
// characters, "." (any character), "?", "*", "+", "{n,m}", "|", groups, "[...]" classes
// (ranges, "^" negation), "\" escapes and "\"...\"" literals. The other optional operators
// ("#", "@", "~", "<n-m>") and "&" inside a group are refused: the stand-in does not read them.
// "." reads one byte, so patterns are meant for ASCII terms.
std::string ecmascript_of(std::string_view piece) {
  const auto literal = [](char c) {
    return std::string("^$\\.*+?()[]{}|/").find(c) != std::string::npos ? std::string("\\") + c : std::string(1, c);
  };
  std::string out;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '\\') {
      if (++i == piece.size()) invalid_regexp("expected a character after '\\' at position " + std::to_string(i));
      out += literal(piece[i]);
    } else if (c == '"') {
      const std::size_t end = piece.find('"', i + 1);
      if (end == std::string_view::npos) invalid_regexp("expected '\"' at position " + std::to_string(piece.size()));
      for (std::size_t j = i + 1; j < end; ++j) out += literal(piece[j]);
      i = end;
    } else if (c == '.') {
      out += "[\\s\\S]";
    } else if (c == '(') {
      out += "(?:";
    } else if (c == '[') {
      out += '[';
      std::size_t j = i + 1;
      if (j < piece.size() && piece[j] == '^') out += piece[j++];
      for (; j < piece.size() && piece[j] != ']'; ++j) {
        if (piece[j] == '\\' && j + 1 < piece.size()) {
          // An escaped character is itself, "-" included (never a range).
          const char escaped = piece[++j];
          out += std::isalnum(static_cast<unsigned char>(escaped)) ? std::string(1, escaped) : std::string("\\") + escaped;
        } else if (piece[j] == '-') {
          out += '-';
        } else {
          out += literal(piece[j]);
        }
      }
      if (j == piece.size()) invalid_regexp("expected ']' at position " + std::to_string(j));
      out += ']';
      i = j;
    } else if (std::string("#@&~<>").find(c) != std::string::npos) {
      invalid_regexp("the stand-in does not read the regexp operator '" + std::string(1, c) + "' here");
    } else if (std::string("?*+|){}").find(c) != std::string::npos) {
      out += c;
    } else {
      out += literal(c);
    }
  }
  return out;
}

// `pattern` cut at each of `separator` outside groups, classes, quotes and escapes.
std::vector<std::string_view> top_level_split(std::string_view pattern, char separator) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  int depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      const std::size_t end = pattern.find('"', i + 1);
      i = end == std::string_view::npos ? pattern.size() : end;
    } else if (c == '[') {
      while (i + 1 < pattern.size() && pattern[i + 1] != ']') i += pattern[i + 1] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == separator && depth == 0) {
      parts.push_back(pattern.substr(from, i - from));
      from = i + 1;
    }
  }
  parts.push_back(pattern.substr(from));
  return parts;
}

// A Lucene regular expression (default flags) as an ECMAScript one matching whole terms. "&"
// (both sides match the whole term; it binds looser than concatenation and tighter than "|")
// is read at the top level of the pattern and of its top-level alternatives.
// https://www.elastic.co/guide/en/elasticsearch/reference/8.17/regexp-syntax.html
std::regex regexp_of(const std::string& pattern) {
  std::string out;
  for (std::string_view branch : top_level_split(pattern, '|')) {
    if (!out.empty()) out += '|';
    const std::vector<std::string_view> pieces = top_level_split(branch, '&');
    out += "(?:";
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) out += "(?=(?:" + ecmascript_of(pieces[i]) + ")$)";
    out += "(?:" + ecmascript_of(pieces.back()) + "))";
  }
  try {
    return std::regex(out, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    invalid_regexp("invalid regular expression [" + pattern + "]: " + e.what());
  }
}

}  // namespace

// Compiling a pattern each time cost more than the whole rest of a 10,000-document listing.
const std::regex& compiled_regexp(const std::string& pattern) {
  thread_local std::map<std::string, std::regex> compiled;
  auto found = compiled.find(pattern);
  if (found == compiled.end()) {
    if (compiled.size() >= 64) compiled.clear();
    found = compiled.emplace(pattern, regexp_of(pattern)).first;
  }
  return found->second;
}

}  // namespace test_support::es
