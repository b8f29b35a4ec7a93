/*
 * Keeps all of the fake bridge's state behind one mutex. Each setter stores a per-operation entry,
 * and every getter goes through Answer. Answer records the call, parks while the bridge is
 * blocked, and then throws or returns the canned text. A hook runs only after the lock is dropped.
 */
#include "tests/Bridge/browser/http-server/fake_grpc_bridge.h"

#include <stdexcept>

namespace kestrune::testing {

void FakeGrpcBridge::SetAnswer(const std::string& operation, std::string text) {
  std::lock_guard lock(mutex_);
  answers_[operation] = std::move(text);
}

void FakeGrpcBridge::SetThrow(const std::string& operation, std::string message) {
  std::lock_guard lock(mutex_);
  throws_[operation] = std::move(message);
}

void FakeGrpcBridge::ClearThrow(const std::string& operation) {
  std::lock_guard lock(mutex_);
  throws_.erase(operation);
  throws_non_standard_.erase(operation);
}

void FakeGrpcBridge::SetThrowNonStandard(const std::string& operation) {
  std::lock_guard lock(mutex_);
  throws_non_standard_[operation] = true;
}

void FakeGrpcBridge::SetHook(const std::string& operation, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hooks_[operation] = std::move(hook);
}

void FakeGrpcBridge::Block() {
  std::lock_guard lock(mutex_);
  blocked_ = true;
}

// The flag is cleared under the lock and the waiters are woken after it is released, so each
// waiter finds blocked_ false when it rechecks.
void FakeGrpcBridge::Release() {
  {
    std::lock_guard lock(mutex_);
    blocked_ = false;
  }
  released_.notify_all();
}

int FakeGrpcBridge::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::vector<std::string> FakeGrpcBridge::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Matches by prefix, so "GetCpuProcesses" counts "GetCpuProcesses(25)" and the calls with every
// other limit. An empty prefix counts all calls.
int FakeGrpcBridge::CallCount(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const auto& call : calls_) {
    if (call.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

void FakeGrpcBridge::Record(const std::string& call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
}

std::string FakeGrpcBridge::Answer(const std::string& operation, const std::string& arguments) {
  std::function<void()> hook;
  std::unique_lock lock(mutex_);
  // The call is logged before the wait, so a blocked request already shows in Calls.
  calls_.push_back(arguments.empty() ? operation : operation + "(" + arguments + ")");
  ++waiting_;
  released_.wait(lock, [this] { return !blocked_; });
  --waiting_;
  // The hook is copied under the lock and run after unlocking, so it may call back into the bridge
  // without deadlocking on mutex_. When a throw is set, the hook does not run, and the int throw
  // takes precedence over the runtime_error.
  if (const auto it = hooks_.find(operation); it != hooks_.end()) hook = it->second;
  if (throws_non_standard_.count(operation) > 0) throw 42;
  if (const auto it = throws_.find(operation); it != throws_.end()) {
    throw std::runtime_error(it->second);
  }
  const auto it = answers_.find(operation);
  std::string text = it != answers_.end() ? it->second : "{\"from\":\"" + operation + "\"}";
  lock.unlock();
  if (hook) hook();
  return text;
}

}  // namespace kestrune::testing
