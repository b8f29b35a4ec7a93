// The substitute definitions of kestrune::hardware::HardwareMonitor.
#include "tests/Core/hardware-monitoring/fake_hardware_monitor/fake_hardware_monitor.h"

#include <algorithm>

#include "Core/hardware-monitoring/disk_performance_counters.h"
#include <stdexcept>

namespace kestrune::testing {

// Heap-allocated and never deleted, so facades still running during static teardown never reach a
// destroyed double.
FakeHardwareMonitor& FakeHardwareMonitor::Instance() {
  static FakeHardwareMonitor* instance = new FakeHardwareMonitor();
  return *instance;
}

// A hook already copied out by Enter on another thread still runs after Reset clears the hooks.
void FakeHardwareMonitor::Reset() {
  std::lock_guard lock(mutex_);
  scenario_ = Scenario{};
  for (auto& hook : hooks_) hook = nullptr;
  for (auto& count : calls_) count = 0;
}

// The lock is held while change runs, so change must not call Get, Update or SetHook on this
// double, or the thread deadlocks on the non-recursive mutex.
void FakeHardwareMonitor::Update(const std::function<void(Scenario&)>& change) {
  std::lock_guard lock(mutex_);
  change(scenario_);
}

// Returns a copy, so the caller reads one consistent scenario after the lock is released.
FakeHardwareMonitor::Scenario FakeHardwareMonitor::Get() const {
  std::lock_guard lock(mutex_);
  return scenario_;
}

void FakeHardwareMonitor::SetHook(Op op, Hook hook) {
  std::lock_guard lock(mutex_);
  hooks_[static_cast<std::size_t>(op)] = std::move(hook);
}

// Reads the atomic count without taking mutex_.
int FakeHardwareMonitor::Calls(Op op) const { return calls_[static_cast<std::size_t>(op)].load(); }

// The call is counted before the hook runs, so it stays counted even if the hook throws or blocks.
// The hook is copied under the lock and run after releasing it, so it may wait on a Gate or call
// Update. A throw propagates out of the facade method before it answers.
void FakeHardwareMonitor::Enter(Op op) const {
  ++calls_[static_cast<std::size_t>(op)];
  Hook hook;
  {
    std::lock_guard lock(mutex_);
    hook = hooks_[static_cast<std::size_t>(op)];
  }
  if (hook) hook();
}

// The arrival is counted and announced before waiting, so WaitForArrivals wakes even though this
// caller is still held. open_ is never reset, so after Open each later Wait returns at once.
void Gate::Wait() {
  std::unique_lock lock(mutex_);
  ++arrivals_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
}

void Gate::Open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

// Returns false on timeout. arrivals_ never drops, so callers already released still count.
bool Gate::WaitForArrivals(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return arrivals_ >= count; });
}

int Gate::Arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

}  // namespace kestrune::testing

namespace kestrune::hardware {

using Fake = kestrune::testing::FakeHardwareMonitor;
using Op = Fake::Op;

namespace {

Fake& F() { return Fake::Instance(); }

// Takes at most count rows: a view of 3 rows with count 5 gives 3, and count 0 gives none.
std::vector<ProcessInfo> FirstRows(const std::vector<ProcessInfo>& view, std::uint64_t count) {
  return {view.begin(), view.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(count, view.size()))};
}

}  // namespace

// The double keeps no per-object state.
struct HardwareMonitor::Impl {};

HardwareMonitor::HardwareMonitor() : HardwareMonitor(HardwareMonitorOptions{}) {}

// The options are ignored. A throwing Construct hook makes construction fail before pImpl is set.
HardwareMonitor::HardwareMonitor(HardwareMonitorOptions /*options*/) {
  F().Enter(Op::Construct);
  pImpl = std::make_unique<Impl>();
}

HardwareMonitor::~HardwareMonitor() = default;

// The scenario is read after the hook, so a hook that calls Update shapes this answer.
bool HardwareMonitor::IsInitialized() const {
  F().Enter(Op::IsInitialized);
  return F().Get().initialized;
}

void HardwareMonitor::StartSensorCycle() { F().Enter(Op::StartSensorCycle); }

void HardwareMonitor::UpdateProcesses() {
  F().Enter(Op::UpdateProcesses);
  // Runs only when Enter returns, so a throwing hook leaves the refresh count unchanged.
  F().Update([](Fake::Scenario& s) { ++s.process_refreshes; });
}

LHMStatus HardwareMonitor::GetLHMStatus() const {
  F().Enter(Op::GetLHMStatus);
  return F().Get().lhm_status;
}

bool HardwareMonitor::IsDcmAvailable() const {
  F().Enter(Op::IsDcmAvailable);
  return F().Get().dcm_available;
}

CpuInfo HardwareMonitor::GetCpuInfo() const {
  F().Enter(Op::GetCpuInfo);
  return F().Get().cpu;
}

GpuInfo HardwareMonitor::GetGpuInfo() const {
  F().Enter(Op::GetGpuInfo);
  return F().Get().gpu;
}

MemoryInfo HardwareMonitor::GetMemoryInfo() const {
  F().Enter(Op::GetMemoryInfo);
  return F().Get().memory;
}

MotherboardInfo HardwareMonitor::GetMotherboardInfo() const {
  F().Enter(Op::GetMotherboardInfo);
  return F().Get().motherboard;
}

std::vector<DiskInfo> HardwareMonitor::GetDiskInfo() const {
  F().Enter(Op::GetDiskInfo);
  return F().Get().disks;
}

std::vector<NetworkAdapterInfo> HardwareMonitor::GetNetworkAdapters() const {
  F().Enter(Op::GetNetworkAdapters);
  return F().Get().adapters;
}

void ResetDiskPerformanceBaselines() { F().Enter(Op::ResetDiskPerformanceBaselines); }

// kind 1 reads the GPU view and kind 2 the memory view; any other value reads the CPU view.
std::vector<ProcessInfo> HardwareMonitor::GetTopProcesses(int kind, std::uint64_t count) const {
  F().Enter(Op::GetTopProcesses);
  const auto scenario = F().Get();
  if (kind == 1) return FirstRows(scenario.gpu_view, count);
  if (kind == 2) return FirstRows(scenario.memory_view, count);
  return FirstRows(scenario.cpu_view, count);
}

std::vector<ProcessInfo> HardwareMonitor::GetTopDiskProcesses(std::uint64_t count) const {
  F().Enter(Op::GetTopDiskProcesses);
  return FirstRows(F().Get().disk_view, count);
}

std::vector<ProcessInfo> HardwareMonitor::GetTopNetworkProcesses(std::uint64_t count) const {
  F().Enter(Op::GetTopNetworkProcesses);
  return FirstRows(F().Get().network_view, count);
}

std::uint64_t HardwareMonitor::ProcessRefreshCount() const {
  F().Enter(Op::ProcessRefreshCount);
  return F().Get().process_refreshes;
}

}  // namespace kestrune::hardware
