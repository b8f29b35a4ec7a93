/*
 * Builds the priors URL from the hardware bucket key, fetches it, and hands the body to
 * ApplyCloudPriorsBody with two sinks. One sink feeds each threshold to the manager; the other
 * passes the known-process lists to the engine hooks.
 */
#include "Core/che/cloud_priors.h"

#include <string>

#include "Core/che/adaptive_threshold_manager.h"
#include "Core/che/cloud_endpoint.h"
#include "Core/che/cloud_engine_hooks.h"
#include "Core/che/cloud_exporter.h"
#include "Core/che/cloud_http.h"
#include "Core/che/cloud_priors_reply.h"

namespace Kestrune::CHE {

bool FetchCloudPriors(AdaptiveThresholdManager* manager) {
  return FetchCloudPriors(manager, CloudServices{});
}

bool FetchCloudPriors(AdaptiveThresholdManager* manager, const CloudServices& services) {
  if (manager == nullptr) return false;
  // Empty members fall back to the process-wide services, so the one-argument overload runs on the
  // live endpoint, database and hooks.
  const CloudServices resolved = services.Resolved();
  // The key holds only [a-z0-9_], so it goes into the query as it is.
  const std::string url = resolved.endpoint->Url("/functions/v1/priors?bucket_key=" +
                                                 BuildHardwareBucketKey(*resolved.database) +
                                                 "&days=7&top=20");
  std::string body;
  if (!HttpGetJson(*resolved.endpoint, url, body)) return false;

  CloudEngineHooks& hooks = *resolved.hooks;
  // Both lambdas run inside this call, so capturing hooks by reference is enough. An exception
  // from UpdateThresholds is not caught here.
  return ApplyCloudPriorsBody(
      body,
      [manager](const PriorsThreshold& prior) {
        manager->UpdateThresholds(prior.component, prior.metric, prior.state, prior.warn,
                                  prior.crit, prior.n);
      },
      [&hooks](std::int32_t ttl_s,
               const std::unordered_map<std::int32_t, std::vector<std::string>>& lists) {
        try {
          hooks.SetKnownProcesses(ttl_s, lists);
        } catch (...) {
          // The thresholds stand; the lists wait for the next fetch.
        }
      });
}

}  // namespace Kestrune::CHE
