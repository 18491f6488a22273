// FakeModelProvisioner: a scripted language-model provisioner for vesk_guardrail's slot.
//
//   auto models = std::make_shared<test_support::FakeModelProvisioner>();
//   models->load_errors = {std::make_exception_ptr(host::OSError("missing")), nullptr};
//   vesk_guardrail::ScopedModelProvisioner scope(models);
//   ... EXPECT_EQ(models->calls(), (std::vector<std::string>{"load m", "download m", "load m"}));
//
// The n-th load raises load_errors[n] when it is set (loads past the end succeed); download
// raises download_error when set. Safe to call from several threads.
// Header-only: include it only in test binaries that link vesk_guardrail.
#pragma once

#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "vesk_guardrail/model_provisioner.hpp"

namespace test_support {

class FakeModelProvisioner final : public vesk_guardrail::ModelProvisioner,
                                   private vesk_guardrail::ModelDownloader {
 public:
  // ---- Script ------------------------------------------------------------------------------
  std::vector<std::exception_ptr> load_errors;
  std::exception_ptr download_error;
  // False: a runtime without its command-line downloader.
  bool has_downloader = true;

  void load(const std::string& model_name) override {
    std::exception_ptr error;
    {
      std::lock_guard lock(_mutex);
      _calls.push_back("load " + model_name);
      if (_loads < load_errors.size()) error = load_errors[_loads];
      ++_loads;
    }
    if (error) std::rethrow_exception(error);
  }

  vesk_guardrail::ModelDownloader* downloader() noexcept override { return has_downloader ? this : nullptr; }

  // ---- What happened -----------------------------------------------------------------------
  // "load <name>" and "download <name>", in call order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
  }

 private:
  void download(const std::string& model_name) override {
    {
      std::lock_guard lock(_mutex);
      _calls.push_back("download " + model_name);
    }
    if (download_error) std::rethrow_exception(download_error);
  }

  mutable std::mutex _mutex;
  std::size_t _loads = 0;
  std::vector<std::string> _calls;
};

}  // namespace test_support
