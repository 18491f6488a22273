// The chat-history schema header alone gives both tables, the message pair, the operations and
// the two key vocabularies; this file includes nothing else of the library.
#include "vesk_memory/chat_history_manager/schema/schema.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>
#include <utility>

namespace {

TEST(ChatHistorySchemaHeader, DeclaresTheTablesThePairAndTheVocabularies) {
  using namespace vesk_memory::chat_history_manager;
  EXPECT_EQ(ConversationModel.table(), "conversations");
  EXPECT_EQ(MessageModel.table(), "messages");
  static_assert(std::is_same_v<MessagePair, std::pair<vesk_inference::Message, vesk_inference::Message>>);
  static_assert(std::is_enum_v<OperationType>);
  EXPECT_EQ(Parameter::OPERATION, std::string_view("operation"));
  EXPECT_EQ(SchemaKey::METADATA, std::string_view("metadata_"));
}

}  // namespace
