// DefaultConfigEnvTest: a fixture in which every environment variable the default memory-config
// sections read starts unset; set_store_variables() gives the store's four required ones.
//
//   class MyTest : public test_support::DefaultConfigEnvTest {};
//   TEST_F(MyTest, Reads) { set_store_variables(); env.set("OPENAI_API_KEY", "sk-test"); ... }
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/env.hpp"

namespace test_support {

class DefaultConfigEnvTest : public ::testing::Test {
 protected:
  ScopedEnv env{
      {"ELASTICSEARCH_HOST", std::nullopt},        {"ELASTICSEARCH_PORT", std::nullopt},
      {"ELASTICSEARCH_USER", std::nullopt},        {"ELASTICSEARCH_PASSWORD", std::nullopt},
      {"ELASTICSEARCH_COLLECTION_NAME", std::nullopt},
      {"ELASTICSEARCH_EMBEDDING_MODEL_DIMS", std::nullopt},
      {"OPENAI_API_KEY", std::nullopt},            {"OPENAI_BASE_URL", std::nullopt},
      {"OPENAI_MODEL_NAME", std::nullopt},
  };

  // Host, port 9200, collection "memories" and 1536 dimensions.
  void set_store_variables(const std::string& host = "es.local") {
    env.set("ELASTICSEARCH_HOST", host)
        .set("ELASTICSEARCH_PORT", "9200")
        .set("ELASTICSEARCH_COLLECTION_NAME", "memories")
        .set("ELASTICSEARCH_EMBEDDING_MODEL_DIMS", "1536");
  }
};

}  // namespace test_support
