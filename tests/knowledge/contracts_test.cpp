/*
 * Checks the contracts of the knowledge interfaces: which classes are abstract, what their
 * arguments default to, and how the base bodies fail. The delegating classes exist to make those
 * bodies reachable, since a pure virtual function may have a body but its class cannot be created.
 * The failure must come when the task is run, not when it is made, and separate tests cover the
 * two moments.
 */
#include "vesk_memory/knowledge/knowledge.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "support/run_task.hpp"

namespace vesk_memory::knowledge {
namespace {

using test_support::run_task;

// Provides three of the client's four operations.
class ClientWithoutTraverse : public BaseKnowledgeClient {
 public:
  // These three succeed and do nothing, which leaves traverse as the operation that keeps the
  // class abstract.
  host::Task<void> upsert_contribution(GraphContribution) override { co_return; }
  host::Task<void> replace_contribution(GraphContribution) override { co_return; }
  host::Task<void> delete_contribution(KnowledgeDeleteTarget) override { co_return; }
};

// Every operation delegates to the contract's own body.
class DelegatingClient : public ClientWithoutTraverse {
 public:
  // The qualified name calls the base body directly; an unqualified call would dispatch back here
  // without end. The base's task is returned as it is, so no coroutine of this class sits in
  // between.
  host::Task<void> upsert_contribution(GraphContribution c) override {
    return BaseKnowledgeClient::upsert_contribution(std::move(c));
  }
  host::Task<void> replace_contribution(GraphContribution c) override {
    return BaseKnowledgeClient::replace_contribution(std::move(c));
  }
  host::Task<void> delete_contribution(KnowledgeDeleteTarget t) override {
    return BaseKnowledgeClient::delete_contribution(std::move(t));
  }
  host::Task<std::vector<KnowledgeFact>> traverse(TraverseArgs args) override {
    return BaseKnowledgeClient::traverse(std::move(args));
  }
};

class DelegatingExtractor : public BaseTextToGraphExtractor {
 public:
  host::Task<ExtractedGraphPayload> extract(ExtractArgs args) override {
    return BaseTextToGraphExtractor::extract(std::move(args));
  }
};

class DelegatingResolver : public BaseKnowledgeSeedResolver {
 public:
  host::Task<std::vector<KnowledgeSeed>> resolve(ResolveArgs args) override {
    return BaseKnowledgeSeedResolver::resolve(std::move(args));
  }
};

// Checked at compile time. As the other three operations are overridden, this holds only while
// traverse stays pure, and the next line shows that overriding all four is enough.
static_assert(std::is_abstract_v<ClientWithoutTraverse>);
static_assert(!std::is_abstract_v<DelegatingClient>);
static_assert(std::is_abstract_v<BaseTextToGraphExtractor>);
static_assert(std::is_abstract_v<BaseKnowledgeSeedResolver>);

TEST(KnowledgeContracts, ArgumentDefaults) {
  const TraverseArgs traverse{.seeds = {}};
  EXPECT_EQ(traverse.top_k, 10);
  EXPECT_EQ(traverse.depth, 2);
  // True if any of these optionals is set, so all must be absent by default.
  EXPECT_FALSE(traverse.user_id || traverse.agent_id || traverse.metadata);
  const ResolveArgs resolve{.query = "q"};
  EXPECT_EQ(resolve.top_k, 3);
  const ExtractArgs extract{.user_id = "u", .agent_id = "a"};
  EXPECT_FALSE(extract.metadata || extract.source_id);
}

TEST(KnowledgeContracts, BaseBodiesFailWithAnEmptyNotImplementedErrorWhenAwaited) {
  DelegatingClient client;
  DelegatingExtractor extractor;
  DelegatingResolver resolver;
  // Each call is wrapped so that it runs inside the try below, where a failure can be reported
  // with its name.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"extract",
       [&] { run_task(extractor.extract({.user_id = "u", .agent_id = "a", .source_id = "s"})); }},
      {"upsert_contribution", [&] { run_task(client.upsert_contribution({.source_id = "s"})); }},
      {"replace_contribution", [&] { run_task(client.replace_contribution({.source_id = "s"})); }},
      {"delete_contribution",
       [&] { run_task(client.delete_contribution({.memory_id = "m", .source_id = "s"})); }},
      {"traverse", [&] { run_task(client.traverse({.seeds = {}})); }},
      {"resolve", [&] { run_task(resolver.resolve({.query = "q"})); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << " did not fail";
    } catch (const host::NotImplementedError& error) {
      // The error carries no text; its type and class name are all a caller can go by.
      EXPECT_STREQ(error.what(), "") << name;
      EXPECT_EQ(error.class_name(), "NotImplementedError") << name;
    }
  }
}

TEST(KnowledgeContracts, MakingTheTaskDoesNotFail) {
  DelegatingExtractor extractor;
  // The task is dropped without being run, so an error thrown while making it would be the only
  // one seen.
  EXPECT_NO_THROW({ auto task = extractor.extract({.user_id = "u", .agent_id = "a"}); });
}

}  // namespace
}  // namespace vesk_memory::knowledge
