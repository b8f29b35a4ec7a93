#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/process/child_process.h"
#include "Core/platform/base/clock.h"
#include "Core/platform/process/job_objects.h"
#include "LHMService/integration/ilhm_wrapper.h"
#include "LHMService/integration/lhm_pipe_transport.h"

namespace kestrune::hardware {

// The companion program's endpoint, as the Windows pipe name it stands for.
inline constexpr std::string_view kLHMPipeName = "\\\\.\\pipe\\KestruneLHMService";
// The companion's executable file name.
inline constexpr const char* kLHMExecutableName = "KestruneLHMService";

// How a client is built. The defaults are the service's; tests replace the
// clock, folders, transport, job layer and deadline.
struct LHMServiceWrapperOptions {
  // Checked in every wait of Initialize; a stop ends the start early.
  std::stop_token stop_token;
  const platform::Clock* clock = &platform::SystemClock();
  // The folder of the service's executable (E); by default that of the
  // running executable.
  std::optional<std::filesystem::path> executable_folder;
  // The data root (D); by default ProgramDataFolder().
  std::optional<std::filesystem::path> data_root;
  // By default a SOCK_SEQPACKET connection to the endpoint under D.
  std::shared_ptr<LHMPipeTransport> transport;
  const platform::JobObjects* job_objects = &platform::SystemJobObjects();
  // Bound of the write and of the read of one exchange.
  std::chrono::milliseconds exchange_deadline{2000};
  // Test observer of steps that leave no log line: "exit-check <attempt>",
  // "kill".
  std::function<void(std::string_view)> trace_for_test;
};

// The client of the companion sensor program "KestruneLHMService".
//
// Initialize finds the executable beside the service (E/LHM, E, and two
// build folders above E), refusing candidates that someone other than root
// or the service user could have planted; asks an older instance on the
// endpoint to end; starts the program with the service's pid as argument,
// an explicit environment and no inherited descriptors; puts it into a job
// object; and waits for its endpoint, accepting a peer only when the kernel
// reports our effective uid and, once started, our child's pid.
//
// GetAllSensors makes one "BATCH:ALL\n" exchange with a deadline on both
// the write and the read, and cuts the reply into its six sections of JSON
// readings. Shutdown sends "SHUTDOWN\n", kills the child if it is still
// there, and removes it from the process-wide record.
//
// Threading: no lock of its own (see ILHMWrapper). `pipe_handle`,
// `connected` and `cached_sensors` are mutable because the exchange is a
// const operation; they are touched only by the owner's single caller.
class LHMServiceWrapper final : public ILHMWrapper {
 public:
  explicit LHMServiceWrapper(LHMServiceWrapperOptions options = {});
  ~LHMServiceWrapper() override;

  LHMServiceWrapper(const LHMServiceWrapper&) = delete;
  LHMServiceWrapper& operator=(const LHMServiceWrapper&) = delete;

  bool Initialize() override;
  void Shutdown() override;
  void Refresh() override {}
  AllSensorData GetAllSensors() const override;
  std::vector<LHMSensorData> GetCpuSensors() override { return cached_sensors.cpu; }
  std::vector<LHMSensorData> GetGpuSensors() override { return cached_sensors.gpu; }
  std::vector<LHMSensorData> GetMemorySensors() override { return cached_sensors.memory; }
  std::vector<LHMSensorData> GetStorageSensors() override { return cached_sensors.storage; }
  std::vector<LHMSensorData> GetMotherboardSensors() override { return cached_sensors.motherboard; }
  bool IsConnected() const override { return connected; }

  // Opens the endpoint into `pipe_handle` and sets `connected`; false (and
  // `connected` unchanged) when it cannot be opened or the peer fails the
  // credential check.
  bool ConnectPipe() const;

  // Appends the readings of one section's JSON payload to `sensors`.
  void ParseSensorDataJson(std::string_view payload, std::vector<LHMSensorData>& sensors) const;

 private:
  // A connection whose peer passed the credential check, or -1.
  int OpenVerifiedPipe() const;
  void ClosePipe() const;
  // Waits `duration` on the clock; false when a stop was requested.
  bool WaitUnlessStopped(platform::Clock::Duration duration) const;
  void Trace(std::string_view event) const;

  // Initialize's steps.
  std::optional<std::filesystem::path> FindExecutable() const;
  void StopOlderInstance();
  std::vector<std::string> ChildEnvironment() const;
  bool StartProgram(const std::filesystem::path& program);
  bool WaitForEndpoint();
  bool AbandonStart(bool cancelled);

  LHMServiceWrapperOptions options_;
  std::filesystem::path executable_folder_;  // E
  std::optional<std::filesystem::path> data_root_;
  std::optional<std::filesystem::path> endpoint_;
  std::string endpoint_error_;
  std::shared_ptr<LHMPipeTransport> transport_;

  mutable int pipe_handle = -1;
  platform::ChildProcess process_info;
  std::unique_ptr<platform::JobObject> job_handle;
  mutable bool connected = false;
  mutable AllSensorData cached_sensors;
};

// A new, unstarted client.
std::unique_ptr<ILHMWrapper> CreateLHMWrapper();
// The same, with a stop token that cancels a running Initialize.
std::unique_ptr<ILHMWrapper> CreateLHMWrapper(std::stop_token stop_token);

// Reports a start failure a user can act on (ERROR "[LHM Service Error] "
// followed by the message).
void ShowLHMServiceError(std::string_view message);

}  // namespace kestrune::hardware
