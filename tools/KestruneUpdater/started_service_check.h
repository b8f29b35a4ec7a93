#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Core/platform/net/http_client.h"
#include "Core/service-engine/update/update_manager.h"

namespace kestrune::updater {

// How long each started service must keep running, how long the product's
// service may take to answer "GET /health", and the pause between two
// looks at them.
inline constexpr std::chrono::seconds kStillRunningAfter{15};
inline constexpr std::chrono::seconds kHealthAnswerLimit{60};
inline constexpr std::chrono::milliseconds kStartedServiceLook{500};

// A service the updater started, and who started it: the service manager,
// or systemd for a service that ran under its own unit.
struct StartedService {
  std::string name;
  bool under_unit = false;
};

// Why a started service does not count as up: the service, what was
// found of it as the update's reason says it ("is not running (STOPPED)",
// "was started again (process 1, now 2)", "did not answer /health within
// 60 s"), and the same as a roll-back says it of an old service ("its
// state is STOPPED", "it was started again ...", "it did not answer ...").
struct ServiceCheckFailure {
  std::string service;
  std::string finding;
  std::string why;

  // "service <name> <finding>".
  std::string Text() const { return "service " + service + " " + finding; }
};

// Whether the services an update started (or a roll-back started again)
// stay up, asked of whoever started
// each of them (the manager's service control, or "systemctl show" for a
// service under its unit): each must be running at every look, in the same
// process throughout, until kStillRunningAfter has passed, and the product's
// service must also answer "GET /health" with 200 within kHealthAnswerLimit,
// on 127.0.0.1 and the HTTP_PORT of the data folder's kestrune.conf (read at
// every look: the service writes the port it found once it listens). A
// service the manager does not know was not started (a start skips it) and
// is not looked at. Time is the manager's clock.
//
// Threading: one thread; Verify blocks for up to kHealthAnswerLimit and one
// look.
class StartedServiceCheck {
 public:
  StartedServiceCheck(Kestrune::UpdateManager& manager, std::filesystem::path systemctl);

  // Nothing when the services stayed up and `answering` (when among them)
  // answered; otherwise why not.
  std::optional<ServiceCheckFailure> Verify(const std::vector<StartedService>& services,
                                            const std::string& answering);

  // Nothing when the service has no process left (STOPPED for the
  // manager, "inactive" or "failed" for systemd; a service the manager
  // does not know has none); otherwise its state as read, with ", process
  // <pid>" when a process is known (or why the state could not be read).
  std::optional<std::string> ProcessLeft(const StartedService& service) const;

 private:
  struct Look {
    bool known = true;  // false: the manager has no such service
    bool running = false;
    bool stopped = false;  // no process is left
    std::uint32_t process_id = 0;  // 0: none or unknown
    std::string state;             // for the reason of a failure
  };

  Look LookAt(const StartedService& service) const;
  Look LookThroughManager(const std::string& name) const;
  Look LookThroughSystemd(const std::string& name) const;
  std::optional<int> ConfiguredHttpPort() const;
  bool AnswersHealth() const;

  Kestrune::UpdateManager& manager_;
  std::filesystem::path systemctl_;
  // Its own client: the service's port is on this machine, so proxies the
  // environment names are not asked.
  kestrune::platform::HttpClient http_;
};

}  // namespace kestrune::updater
