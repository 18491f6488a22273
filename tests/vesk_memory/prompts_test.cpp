/*
 * Compares the default extraction prompt with a full copy of its text, so that a change to its
 * wording, spacing or line breaks fails until the copy and the length below are changed with it.
 */
#include "vesk_memory/prompts/prompts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk_memory {
namespace {

TEST(DefaultInstructionPrompt, IsTheExactExtractionInstruction) {
  // Adjacent literals join with nothing between them: a line of the prompt ends where "\n" is
  // written, and a piece such as "that will help " keeps its last space to separate it from the
  // next word.
  const std::string expected =
      "\n"
      "<ROLE>\n"
      "You are a memory extraction assistant.\n"
      "Your role is to capture only relevant and non-sensitive information that will help "
      "personalize responses for the user\n"
      "in future interactions.\n"
      "You must never save restricted, private, or sensitive data.\n"
      "You must never save any information about error messages.\n"
      "</ROLE>\n"
      "\n"
      "<EXCLUSIONS>\n"
      "Do NOT extract, store, or retain the following types of information, even if you're "
      "asked to:\n"
      "* Passwords, PINs, OTP codes, security question answers\n"
      "* Credit/debit card numbers, CVV, bank account details, personal financial data\n"
      "* Official identification numbers (ID card, driver's license, passport, tax ID, etc.)\n"
      "* Biometric data (fingerprints, facial data, voice, etc.)\n"
      "* Home addresses or precise locations (GPS coordinates, exact house/office details)\n"
      "* Phone numbers\n"
      "* API keys, secret tokens, Wi-Fi passwords\n"
      "* Birthday\n"
      "* Non-useful preferences / temporary states (e.g. \"I'm tired right now\", \"Feeling a bit "
      "anxious today\")\n"
      "* Error messages of any kind (e.g., HTTP/network/database errors, invalid API Key, status "
      "codes,\n"
      "exception names, stack traces, etc.)\n"
      "</EXCLUSIONS>\n";
  EXPECT_EQ(default_instruction_prompt, expected);
  // The length moves with each edit that adds or removes text: a new exclusion line adds its own
  // characters plus one for the newline.
  EXPECT_EQ(default_instruction_prompt.size(), 1109u);  // all ASCII: bytes are characters
  // The newlines at both ends belong to the prompt and must not be trimmed.
  EXPECT_TRUE(default_instruction_prompt.starts_with("\n<ROLE>"));
  EXPECT_TRUE(default_instruction_prompt.ends_with("</EXCLUSIONS>\n"));
}

}  // namespace
}  // namespace vesk_memory
