#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Core/platform/service/service_control_codes.h"

namespace kestrune::platform {

// An open connection to the service manager. It holds no system resource;
// closing (or destroying) it only marks it closed, as closing a manager
// handle does. Move-only.
class ManagerHandle {
 public:
  ManagerHandle() = default;
  explicit ManagerHandle(std::uint32_t access) : open_(true), access_(access) {}
  ManagerHandle(ManagerHandle&& other) noexcept { *this = std::move(other); }
  ManagerHandle& operator=(ManagerHandle&& other) noexcept;
  ManagerHandle(const ManagerHandle&) = delete;
  ManagerHandle& operator=(const ManagerHandle&) = delete;

  bool IsOpen() const { return open_; }
  std::uint32_t access() const { return access_; }
  void Close() { open_ = false; }

 private:
  bool open_ = false;
  std::uint32_t access_ = 0;
};

// An open service: its name and the rights it was opened with. Move-only;
// closed on destruction.
class ServiceHandle {
 public:
  ServiceHandle() = default;
  ServiceHandle(std::string name, std::uint32_t access)
      : open_(true), name_(std::move(name)), access_(access) {}
  ServiceHandle(ServiceHandle&& other) noexcept { *this = std::move(other); }
  ServiceHandle& operator=(ServiceHandle&& other) noexcept;
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;

  bool IsOpen() const { return open_; }
  const std::string& name() const { return name_; }
  std::uint32_t access() const { return access_; }
  void Close();

 private:
  bool open_ = false;
  std::string name_;
  std::uint32_t access_ = 0;
};

// How long TerminateServiceProcess waits for the ended process to go.
inline constexpr std::chrono::milliseconds kServiceProcessEndWait{5000};

// What RegisterServiceCtrlHandler hands out: the service whose status the
// holder reports. Never closed (as on Windows).
struct StatusHandle {
  std::string service_name;
  bool IsValid() const { return !service_name.empty(); }
};

// The service-manager operations the service host and its tool use, shaped
// like the Windows calls of the same names: each returns 0 or a Windows
// error code (see service_control_codes.h) and fills its out-parameter on
// success. The Linux implementation is LinuxServiceControlLayer; tests
// substitute a fake.
//
// Threading: implementations are safe to call from any thread, except
// StartServiceCtrlDispatcher, which belongs to the process's main thread
// before any other thread exists.
class ServiceControlLayer {
 public:
  using ServiceMainFunction = std::function<void(std::uint32_t argc, char** argv)>;
  using ControlHandler = std::function<void(std::uint32_t control)>;

  virtual ~ServiceControlLayer() = default;

  virtual std::uint32_t OpenSCManager(std::uint32_t access, ManagerHandle& manager) = 0;

  // Creates the service record; `config.name` names the service.
  virtual std::uint32_t CreateService(const ManagerHandle& manager, const ServiceConfig& config,
                                      std::uint32_t access, ServiceHandle& service) = 0;

  virtual std::uint32_t OpenService(const ManagerHandle& manager, std::string_view name,
                                    std::uint32_t access, ServiceHandle& service) = 0;

  // The description of the service (SERVICE_CONFIG_DESCRIPTION).
  virtual std::uint32_t ChangeServiceDescription(const ServiceHandle& service,
                                                 std::string_view description) = 0;

  virtual std::uint32_t QueryServiceStatusEx(const ServiceHandle& service,
                                             ServiceStatusProcess& status) = 0;

  // Starts the service in the background and returns at once.
  virtual std::uint32_t StartService(const ServiceHandle& service) = 0;

  // Sends `control` to the running service; `status` receives the status it
  // had when the control was sent.
  virtual std::uint32_t ControlService(const ServiceHandle& service, std::uint32_t control,
                                       ServiceStatus& status) = 0;

  // Ends the process of a service that does not stop, as TerminateProcess
  // does: `process_id` is the process the caller saw in the service's
  // status, and it is ended only while it still is that service's process.
  // Needs the stop right. Waits up to kServiceProcessEndWait for the
  // process to end. 0 once it ended; 87 when it is no longer the service's
  // process (it ended, the service was restarted, or the pid now names
  // another process); 5 when it may not be signalled; 258 when it was
  // signalled but had not ended in time.
  virtual std::uint32_t TerminateServiceProcess(const ServiceHandle& service,
                                                std::uint32_t process_id) = 0;

  // Runs `service_main` for the service `service_name` when this process was
  // started by the service manager, and returns once it has returned.
  virtual std::uint32_t StartServiceCtrlDispatcher(std::string_view service_name,
                                                   ServiceMainFunction service_main) = 0;

  // Registers the control handler of the running service. The handler is
  // called on the dispatcher's thread.
  virtual std::uint32_t RegisterServiceCtrlHandler(std::string_view service_name,
                                                   ControlHandler handler,
                                                   StatusHandle& handle) = 0;

  virtual std::uint32_t SetServiceStatus(const StatusHandle& handle,
                                         const ServiceStatus& status) = 0;
};

}  // namespace kestrune::platform
