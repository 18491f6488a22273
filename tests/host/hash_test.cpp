/*
 * Checks the hex digest functions and the keyed SHA-256 against fixed answers held in two tables.
 * Each digest row carries a pointer to its function, so one loop serves the three algorithms. Two
 * tests share that table, one of them from several threads at once without a lock, so its rows
 * must stay constant.
 */
#include "host/hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Expected digests computed with the openssl command-line tool, e.g.
//   printf 'abc' | openssl dgst -sha256 -r
//   printf 'what do ya want for nothing?' | openssl dgst -sha256 -hmac Jefe -r
struct DigestCase {
  std::string (*digest)(std::string_view);
  const char* name;
  std::string input;
  const char* hex;
};

const std::string FOX = "The quick brown fox jumps over the lazy dog";
// A hex escape takes in every hex digit that follows; here a backslash, l, r or a space ends each
// one.
const std::string NON_ASCII = "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93";  // "héllo wörld ✓"
// The length 3 keeps the zero byte and the b; built from the bare literal, the string would end
// after "a".
const std::string WITH_NUL("a\0b", 3);

// Copies the strings above while globals are initialised, which runs in order of definition, so
// this table must stay below them.
const DigestCase DIGESTS[] = {
    {host::md5_hex, "md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {host::md5_hex, "md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {host::md5_hex, "md5", FOX, "9e107d9d372bb6826bd81d3542a419d6"},
    {host::md5_hex, "md5", NON_ASCII, "aa0c8a307a4488bfe0cb56530da19bc3"},
    {host::sha1_hex, "sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {host::sha1_hex, "sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {host::sha1_hex, "sha1", FOX, "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
    {host::sha1_hex, "sha1", NON_ASCII, "a5e7f35caea50aa6f3bc37d2f24a540fc0b3cb32"},
    {host::sha256_hex, "sha256", "",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {host::sha256_hex, "sha256", "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {host::sha256_hex, "sha256", FOX,
     "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
    {host::sha256_hex, "sha256", NON_ASCII,
     "c2a59c71097b678dc5af2eb1f98ddc575b63948b0fa6740071a945673aaada4d"},
    {host::sha256_hex, "sha256", WITH_NUL,
     "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
};

TEST(Digest, MatchesIndependentlyComputedVectors) {
  for (const DigestCase& c : DIGESTS) {
    EXPECT_EQ(c.digest(c.input), c.hex) << c.name << " of '" << c.input << "'";
  }
}

// Each thread keeps one digest context for every algorithm: digests taken in turn, again and
// on several threads at once, each start clean.
TEST(Digest, DigestsInTurnAndOnSeveralThreadsEachStartClean) {
  auto check_all = [] {
    for (int round = 0; round < 50; ++round)
      for (const DigestCase& c : DIGESTS) EXPECT_EQ(c.digest(c.input), c.hex) << c.name << " of '" << c.input << "'";
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(check_all);
  // The main thread takes part too: five walkers, 50 rounds, 13 rows, so 3250 digests.
  check_all();
  // Destroying a thread not yet joined would terminate the process.
  for (std::thread& thread : threads) thread.join();
}

struct HmacCase {
  std::string key;
  std::string data;
  const char* hex;
};

// The second key is four bytes long, as its last letter takes two in UTF-8.
const HmacCase HMACS[] = {
    {"Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"cl\xc3\xa9", "payload", "db8718c5c77fc9c003771480645485e63675058574b322c2b89ee48c7ca74161"},
    {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    {"", "data", "e528c4d99e6177f5841f712a143b90843299a4aa181a06501422d9ca862bd2a5"},
};

TEST(HmacSha256, MatchesIndependentlyComputedVectors) {
  for (const HmacCase& c : HMACS) {
    EXPECT_EQ(host::hmac_sha256_hex(c.key, c.data), c.hex) << "key '" << c.key << "'";
  }
}

}  // namespace
