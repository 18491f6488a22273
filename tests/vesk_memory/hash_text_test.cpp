/*
 * Pins hash_text to fixed digests, and pins how it refuses text that has no UTF-8 encoding. One
 * test compares digests made outside the program; the other inspects the raised error and the
 * error kept as its cause.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/errors.hpp"
#include "vesk_memory/clients/constants.hpp"
#include "vesk_memory/clients/utils.hpp"

namespace vesk_memory::clients {
namespace {

// Expected digests computed with the openssl command line, independently of this code:
//   salt=$(printf '%s' "${TEXT}_lumo_frag" | openssl dgst -sha256 -r | cut -c1-32)
//   printf '%s' "$TEXT" | openssl dgst -sha256 -mac HMAC -macopt "key:$salt|$PEPPER"
TEST(HashText, MatchesIndependentlyComputedVectors) {
  // The digests below hold for this key value alone, so a changed PEPPER stops the test here
  // instead of failing as five puzzling mismatches.
  ASSERT_EQ(PEPPER, "vesk_recall_spicer_TONDA_1987");
  struct Case {
    std::string text;
    std::string digest;
  };
  const Case cases[] = {
      {"", "1244ef02708aa8decf4eee971a79b89bb42e9fff4d04c9eb7db290b7851f6581"},
      {"likes green tea", "5909135c8176bbdf65566abd67968f4e24db1394df700ee2e094816e1c1bcfbf"},
      // Nothing is normalised: case and surrounding blanks change the digest.
      {"Likes green tea", "182e3354988b6397babc22be4bbe8b8151fd774f4bb3634f83c613d526bfedfe"},
      {" likes green tea", "2e90937ec4398dbce72f896c76ec406316641f7060f5e422cfa5fa328cb8e5e2"},
      {"Grüße, 東京 🍵", "eb0ae8fb01c5fd33a43e2b658ea8debe65be53d1aa2db6ec514448b8c6077535"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hash_text(c.text), c.digest) << c.text;
    // Catches state carried from one call into the next.
    EXPECT_EQ(hash_text(c.text), c.digest) << "second call, " << c.text;
  }
}

TEST(HashText, TextThatCannotBeEncodedRaisesWithTheEncodingErrorAsCause) {
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"lone surrogate", "\xED\xA0\x80",
       "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"},
      {"stray byte after text", "ab\xFF",
       "'utf-8' codec can't encode character '\\udcff' in position 2: surrogates not allowed"},
      {"run of surrogates", "\xC3\xA9\xED\xA0\x80\xED\xB0\x80z",
       "'utf-8' codec can't encode characters in position 1-2: surrogates not allowed"},
  };
  for (const Case& c : cases) {
    try {
      hash_text(c.text);
      ADD_FAILURE() << c.name << ": expected RuntimeError";
    } catch (const host::RuntimeError& e) {
      EXPECT_EQ(e.message(), "Failed to hash text: encoding error: " + c.reason) << c.name;
      const host::BaseException* cause = host::as_base_exception(e.cause());
      ASSERT_NE(cause, nullptr) << c.name;
      EXPECT_EQ(cause->class_name(), "UnicodeEncodeError");
      // In Python a UnicodeEncodeError is a ValueError, so handlers of the base type must match it
      // too.
      EXPECT_NE(dynamic_cast<const host::ValueError*>(cause), nullptr);
      EXPECT_EQ(cause->message(), c.reason);
    }
  }
}

}  // namespace
}  // namespace vesk_memory::clients
