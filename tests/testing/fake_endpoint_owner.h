// A fake of the router side that endpoints and probes report to: counts status flags, records
// rule and endpoint removals (an endpoint removal stops the endpoint, as the router does) and
// lets a test wait for them. Also the logger set-up every probe test process needs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "src/router/endpoint/endpoint.h"
#include "tests/testing/log_capture.h"

namespace helmix::testing {

class FakeEndpointOwner : public reqrouter::EndpointOwner {
 public:
  void SetStatusDirty() override {
    std::lock_guard<std::mutex> l(mu_);
    ++dirty_;
    cv_.notify_all();
  }
  void RemoveRuleEP(const std::string& fqdn, const std::shared_ptr<reqrouter::Endpoint>&) override {
    std::lock_guard<std::mutex> l(mu_);
    ruleRemovals_.push_back(fqdn);
    cv_.notify_all();
  }
  void RemoveEndpoint(const std::shared_ptr<reqrouter::Endpoint>& ep) override {
    ep->Stop();
    std::lock_guard<std::mutex> l(mu_);
    ++removals_;
    cv_.notify_all();
  }
  int Dirty() {
    std::lock_guard<std::mutex> l(mu_);
    return dirty_;
  }
  int Removals() {
    std::lock_guard<std::mutex> l(mu_);
    return removals_;
  }
  std::vector<std::string> RuleRemovals() {
    std::lock_guard<std::mutex> l(mu_);
    return ruleRemovals_;
  }
  bool WaitDirty(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return dirty_ >= n; });
  }
  bool WaitRemovals(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return removals_ >= n; });
  }
  bool WaitRuleRemovals(std::size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return ruleRemovals_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int dirty_ = 0;
  int removals_ = 0;
  std::vector<std::string> ruleRemovals_;
};

// Points the logger at the capture before the tests run: log lines queued while no writer
// runs would block once the queues are full.
class LoggerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogCapture::Get(); }
};

}  // namespace helmix::testing
