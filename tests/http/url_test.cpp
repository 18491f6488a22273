/*
 * Checks how request URLs are built: joining a path to a base, escaping one path segment, adding
 * query parameters, and doing the joining, adding and splitting in one step. The tests are mostly
 * tables of inputs with the exact text expected, so a change in escaping or slash handling shows
 * up as a differing string. Refused input must raise a host exception. The last test takes
 * join_url, add_query_params and split_request_url as the reference for prepare_request, so it
 * leans on the earlier tests for what the right text is.
 */
#include "http/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "http/detail/url_parts.hpp"

namespace http {
namespace {

// The url is appended to the base path after exactly one slash, so "/memories" does not replace
// /api and "//memories" does not name a host. A trailing slash on the url survives. The base's
// query and fragment are dropped, as is the url's fragment, while the url's query and existing
// escapes such as %2F stay as written. An absolute url ignores the base, even an empty one.
TEST(JoinUrl, PathsAreRelativeToTheBasePath) {
  struct Case {
    const char* base;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"http://h:8000/api", "memories", "http://h:8000/api/memories"},
      {"http://h:8000/api", "/memories", "http://h:8000/api/memories"},
      {"http://h:8000/api", "//memories", "http://h:8000/api/memories"},
      {"http://h:8000/api/", "memories", "http://h:8000/api/memories"},
      {"http://h:8000", "memories", "http://h:8000/memories"},
      {"http://h:8000/", "/memories/", "http://h:8000/memories/"},
      {"http://h/api", "memories/a%2Fb", "http://h/api/memories/a%2Fb"},
      {"http://h/api", "memories?x=1&y=a%20b", "http://h/api/memories?x=1&y=a%20b"},
      {"http://h/api", "memories#frag", "http://h/api/memories"},
      {"http://h/api?k=v#f", "memories", "http://h/api/memories"},
      {"http://h/api", "a b/é", "http://h/api/a%20b/%C3%A9"},
      {"http://h/api", "https://other:9/x?q=1", "https://other:9/x?q=1"},
      {"", "http://h/x", "http://h/x"},
      {"https://[::1]:8443/v1", "chat", "https://[::1]:8443/v1/chat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.url);
    EXPECT_EQ(join_url(c.base, c.url), c.expected);
  }
}

TEST(JoinUrl, RejectsWhatCannotBeSent) {
  struct Case {
    const char* base;
    const char* url;
  };
  const Case cases[] = {
      {"", "memories"},                   // relative without a base
      {"localhost:8000", "memories"},     // no scheme: "localhost" reads as one
      {"ftp://h/x", "memories"},          // not http(s)
      {"http://h", "ftp://h/x"},
      {"http:///path", "memories"},       // no host
      {"http://h:99999", "memories"},     // port out of range
      {"http://h/api", "bad%zzescape"},   // broken escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.url);
    EXPECT_THROW(join_url(c.base, c.url), host::ValueError);
  }
}

// What a default-level line may quote of a refused URL: the rule broken, never the URL, which
// may carry a password or a key.
TEST(JoinUrl, ARefusedUrlsLibraryCauseNamesTheRuleAlone) {
  struct Case {
    const char* base;
    const char* cause;
  };
  const Case cases[] = {
      {"127.0.0.1:8000/v1", "URL has no scheme (it must start with http:// or https://)"},
      {"localhost:8000/v1", "URL has no scheme (it must start with http:// or https://)"},
      {"ftp://user:s3cret@h/x", "Unsupported URL scheme (it must be http or https)"},
      {"http:///path?key=s3cret", "URL has no host"},
      {"http://h:99999/?key=s3cret", "Invalid port in URL (it must be a number from 1 to 65535)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    try {
      join_url(c.base, "chat/completions");
      // Reached only when join_url returns. The failure is not fatal, so the remaining rows still
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const host::ValueError& error) {
      // The full message does quote the base, so the two must stay apart: for the ftp row "s3cret"
      // is in message() but not in the cause.
      EXPECT_EQ(host::library_cause(error), c.cause);
      EXPECT_NE(error.message().find(c.base), std::string::npos) << error.message();
    }
  }
}

TEST(EncodePathSegment, KeepsAnIdOneSegment) {
  struct Case {
    const char* segment;
    const char* expected;
  };
  // Dots are unreserved and normally stay, but a segment that is exactly "." or ".." would be read
  // as a step in the path, so those two are escaped whole. "..." has no such meaning, and in
  // "../x" the escaped slash already keeps the text one segment. A plus becomes %2B and a space
  // %20, never a plus.
  const Case cases[] = {
      {"mem-1_a.b~c", "mem-1_a.b~c"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"../x", "..%2Fx"},
      {"a b+c", "a%20b%2Bc"},
      {"100%", "100%25"},
      {"é", "%C3%A9"},
      {"k=v&w;x:y@z", "k%3Dv%26w%3Bx%3Ay%40z"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(encode_path_segment(c.segment), c.expected);
  }
}

// Every byte outside RFC 3986's unreserved set is escaped as the URL library escapes it.
TEST(EncodePathSegment, EscapesEveryByteAsTheUrlLibraryDoes) {
  std::string all_bytes;
  // Byte 0 is appended as a character like the others, so the string holds 256 bytes and a NUL in
  // the middle must not end the encoding.
  for (int byte = 0; byte < 256; ++byte) all_bytes += static_cast<char>(byte);
  std::vector<std::string> texts{all_bytes, "plain-Text_0.9~", "a b\t\n\"q\"", "\xF0\x9F\x8D\xB5 tea"};
  // A lone "." is left out because the two encoders differ there on purpose: the library keeps it,
  // while encode_path_segment gives %2E. The dot inside all_bytes is still compared, as it is not
  // a segment of its own.
  for (int byte = 0; byte < 256; ++byte)
    if (byte != '.') texts.emplace_back(1, static_cast<char>(byte));
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(encode_path_segment(text), boost::urls::encode(text, boost::urls::unreserved_chars));
  }
}

TEST(AddQueryParams, WritesEachKindOfValue) {
  struct Case {
    const char* name;
    host::Json params;
    const char* expected;
  };
  // A list is spread one level, so {1, "x", true} gives three ids pairs, while a list inside it is
  // written as JSON: [1,2] becomes %5B1%2C2%5D. A null value keeps its key with nothing after the
  // equals sign, but null in place of the whole mapping adds nothing.
  const Case cases[] = {
      {"text", {{"q", "a b"}}, "http://h/m?q=a%20b"},
      {"reserved and unicode", {{"k", "é&=+#/?%"}}, "http://h/m?k=%C3%A9%26%3D%2B%23%2F%3F%25"},
      {"key encoded", {{"a key&", "v"}}, "http://h/m?a%20key%26=v"},
      {"list repeats the key", {{"ids", {1, "x", true}}}, "http://h/m?ids=1&ids=x&ids=true"},
      {"empty list adds nothing", {{"ids", host::Json::array()}, {"n", 1}}, "http://h/m?n=1"},
      {"scalars", {{"t", true}, {"f", false}, {"z", nullptr}, {"i", -7}, {"x", 1.5}, {"s", 1e-05}},
       "http://h/m?t=true&f=false&z=&i=-7&x=1.5&s=1e-05"},
      {"mapping as compact JSON", {{"filters", {{"AND", {{{"user_id", "u1"}}}}}}},
       "http://h/m?filters=%7B%22AND%22%3A%5B%7B%22user_id%22%3A%22u1%22%7D%5D%7D"},
      {"JSON keeps UTF-8", {{"m", {{"k", "é"}}}}, "http://h/m?m=%7B%22k%22%3A%22%C3%A9%22%7D"},
      {"nested list item as JSON", {{"l", {host::Json::array({1, 2})}}}, "http://h/m?l=%5B1%2C2%5D"},
      {"null adds nothing", nullptr, "http://h/m"},
      {"empty mapping adds nothing", host::Json::object(), "http://h/m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add_query_params("http://h/m", c.params), c.expected);
  }
}

TEST(AddQueryParams, AppendsToAnExistingQueryAndDropsTheFragment) {
  struct Case {
    const char* url;
    host::Json params;
    const char* expected;
  };
  // The existing query is kept byte for byte and the new pairs follow an "&", which is why "a=1&"
  // gives "a=1&&b=2". The fragment goes even when no pair is added, as with the empty list. A
  // relative url such as "/m?a=1" is accepted here, unlike in join_url without a base.
  const Case cases[] = {
      {"http://h/m?a=1#top", {{"b", 2}}, "http://h/m?a=1&b=2"},
      {"http://h/m#top", {{"b", 2}, {"c", "x y"}}, "http://h/m?b=2&c=x%20y"},
      {"http://h/m?a=1&", {{"b", 2}}, "http://h/m?a=1&&b=2"},
      {"http://h/m?a=%2F", {{"b", "/"}}, "http://h/m?a=%2F&b=%2F"},
      {"/m?a=1", {{"b", 2}}, "/m?a=1&b=2"},
      {"http://h/m#top", {{"ids", host::Json::array()}}, "http://h/m"},
      {"http://h/m?", {{"b", 2}}, "http://h/m?&b=2"},  // an empty query is one empty parameter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(add_query_params(c.url, c.params), c.expected);
  }
}

TEST(AddQueryParams, RefusesAnInvalidUrl) {
  // The first url has a broken escape in its query, the second a raw space in its path; neither is
  // repaired.
  EXPECT_THROW(add_query_params("http://h/m?a=%zz", {{"b", 2}}), host::ValueError);
  EXPECT_THROW(add_query_params("http://h/ m", {{"b", 2}}), host::ValueError);
}

TEST(AddQueryParams, RefusesParamsThatAreNotAMapping) {
  // Null counts as no parameters, but a list or a ready-made query string is a caller's mistake
  // and raises TypeError, not ValueError.
  EXPECT_THROW(add_query_params("http://h/m", host::Json::array({"a", "b"})), host::TypeError);
  EXPECT_THROW(add_query_params("http://h/m", "a=b"), host::TypeError);
}

// A request relative to a base read once is put together without parsing a URL again; it must
// come out as joining, adding the parameters and splitting do one after another, errors included.
TEST(PrepareRequest, MatchesJoiningAddingParametersAndSplitting) {
  struct Case {
    const char* base;
    const char* url;
    host::Json params;
  };
  // A default host::Json is null, which stands for a request without parameters.
  const host::Json none;
  const host::Json pairs = {{"ids", {1, "a b"}}, {"filters", {{"k", "é"}}}, {"x", 1.5}, {"z", nullptr}};
  const Case cases[] = {
      {"http://h:8000/api", "memories", none},
      {"http://h:8000/api/", "//memories/", pairs},
      {"http://h:8000", "/memories", pairs},
      {"http://h", "memories?a=1", pairs},
      {"http://h", "memories?", pairs},
      {"http://h/api?k=v#f", "memories#frag", {{"b", 2}}},
      {"https://h/api", "a b/é/a%2Fb?q=x y&r=%2F", pairs},
      {"https://[::1]:8443/v1", "chat", none},
      {"http://h:80/p%20q", "x:y@z!$'()*+,;=", host::Json::object()},
      {"http://h/api", "", pairs},
      {"http://h/api", "https://other:9/x?q=1", pairs},
      {"http://h/api", "bad%zzescape", pairs},
      {"http://h/api", "memories?q=%g1", none},
      {"http://h/api", "memories", host::Json::array({"a"})},
      {"http://h/api", "memories", "a=b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.url + " + " + c.params.dump());
    // Parsed outside both try blocks, so each base in the table must be valid; the errors compared
    // below come from the url or the params.
    const detail::BaseUrl base = detail::parse_base_url(c.base);
    std::string expected_url;
    detail::RequestTarget expected;
    std::string expected_error;
    // The reference result. If a step throws, expected_url and expected stay empty and
    // expected_error holds the class and message.
    try {
      expected_url = add_query_params(join_url(c.base, c.url), c.params);
      expected = detail::split_request_url(expected_url);
    } catch (const host::Exception& e) {
      expected_error = e.class_name() + ": " + e.message();
    }
    try {
      const detail::PreparedRequest prepared = detail::prepare_request(&base, c.url, c.params);
      // Fails when the reference threw but prepare_request did not. The opposite case lands in the
      // catch below, where a real error text is compared with an empty one.
      EXPECT_EQ(expected_error, "");
      EXPECT_EQ(prepared.url, expected_url);
      EXPECT_EQ(prepared.target.target, expected.target);
      EXPECT_EQ(prepared.target.host_header, expected.host_header);
      EXPECT_TRUE(prepared.target.origin == expected.origin);
    } catch (const host::Exception& e) {
      EXPECT_EQ(e.class_name() + ": " + e.message(), expected_error);
    }
  }
}

}  // namespace
}  // namespace http
