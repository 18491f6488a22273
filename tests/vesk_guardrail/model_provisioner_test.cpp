#include "vesk_guardrail/model_provisioner.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/errors.hpp"
#include "support/fake_model_provisioner.hpp"

namespace vesk_guardrail {
namespace {

TEST(ModelProvisioner, TheSlotStartsWithTheBuiltInProvisioner) {
  std::shared_ptr<ModelProvisioner> models = import_model_provisioner();
  ASSERT_EQ(models, builtin_model_provisioner());
  EXPECT_NO_THROW(models->load("en_core_web_sm"));

  try {
    models->load("de_core_news_sm");
    ADD_FAILURE() << "expected OSError";
  } catch (const host::OSError& error) {
    EXPECT_EQ(error.message(), "model 'de_core_news_sm' is not installed; this build carries only 'en_core_web_sm'");
  }
  // Nothing is fetched at run time, not even the built-in model.
  for (const std::string name : {"de_core_news_sm", "en_core_web_sm"}) {
    try {
      import_model_downloader(*models).download(name);
      ADD_FAILURE() << "expected OSError";
    } catch (const host::OSError& error) {
      EXPECT_EQ(error.message(),
                "cannot download model '" + name + "': this build has no network access to model downloads");
    }
  }
}

TEST(ModelProvisioner, ScopedOverridesNestAndPutBackWhatWasThere) {
  auto outer = std::make_shared<test_support::FakeModelProvisioner>();
  {
    ScopedModelProvisioner outer_scope(outer);
    EXPECT_EQ(model_provisioner(), outer);
    {
      ScopedModelProvisioner empty(nullptr);
      EXPECT_EQ(model_provisioner(), nullptr);
      try {
        import_model_provisioner();
        ADD_FAILURE() << "expected ImportError";
      } catch (const host::ImportError& error) {
        EXPECT_EQ(error.message(), "No module named 'spacy'");
      }
    }
    EXPECT_EQ(model_provisioner(), outer);
  }
  EXPECT_EQ(model_provisioner(), builtin_model_provisioner());
}

TEST(ModelProvisioner, AProvisionerWithoutDownloaderIsAMissingCommandLineModule) {
  test_support::FakeModelProvisioner models;
  models.has_downloader = false;
  try {
    import_model_downloader(models);
    FAIL() << "expected ImportError";
  } catch (const host::ImportError& error) {
    EXPECT_EQ(error.message(), "No module named 'spacy.cli'");
  }
}

TEST(ModelProvisioner, TheSlotMayBeReadWhileAnotherThreadOverridesIt) {
  auto fake = std::make_shared<test_support::FakeModelProvisioner>();
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::jthread reader([&] {
    while (!stop) {
      std::shared_ptr<ModelProvisioner> seen = model_provisioner();
      if (seen != fake && seen != builtin_model_provisioner()) ++unexpected;
    }
  });
  for (int i = 0; i < 1000; ++i) ScopedModelProvisioner scope(fake);
  stop = true;
  reader.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(model_provisioner(), builtin_model_provisioner());
}

}  // namespace
}  // namespace vesk_guardrail
