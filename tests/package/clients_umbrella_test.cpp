// The clients header alone gives the five client constants; this file includes nothing else of
// the library.
#include "vesk_memory/clients/clients.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(ClientsHeader, DeclaresTheClientConstants) {
  using namespace vesk_memory::clients;
  EXPECT_EQ(DATE_ONLY_LENGTH, std::string_view("2024-01-31").size());
  EXPECT_EQ(DATETIME_FULL_LENGTH, std::string_view("2024-01-31 12:30:45").size());
  EXPECT_EQ(DATETIME_NO_SEC_LENGTH, std::string_view("2024-01-31 12:30").size());
  EXPECT_EQ(TIME_ONLY_LENGTH, std::string_view("12:30:45").size());
  EXPECT_FALSE(std::string_view(PEPPER).empty());
}

}  // namespace
