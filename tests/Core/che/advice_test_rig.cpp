/*
 * Sets up the advice client's test surroundings and runs advice calls through them. The
 * constructor opens or keeps the fake cloud gate and points the endpoint at the fake. Answer
 * scripts the reply to every POST on the advice path. Services lends the rig's own members to the
 * engine, using the recording hooks unless a caller passes others. Ask runs one Fetch, carrying
 * the output fields through.
 */
#include "tests/Core/che/advice_test_rig.h"

#include <utility>

namespace Kestrune::CHE::testing {

AdviceTestRig::AdviceTestRig(bool open_gate, std::string base_url)
    : cloud(open_gate), endpoint(std::move(base_url), cloud.ClientOptions()) {}

void AdviceTestRig::Answer(std::string body, int status) {
  kestrune::testing::ScriptedHttpAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  Answer(std::move(answer));
}

void AdviceTestRig::Answer(kestrune::testing::ScriptedHttpAnswer answer) {
  Server().Answer("POST", kAdvicePath, std::move(answer));
}

CloudServices AdviceTestRig::Services(CloudEngineHooks* other_hooks) {
  CloudServices services;
  services.endpoint = &endpoint;
  services.hooks = other_hooks != nullptr ? other_hooks : &hooks;
  services.clock = &clock;
  services.database = &database.handler;
  services.machine_hash = &machine_hash;
  services.registry = &registry;
  return services;
}

ProposedEvent CpuUtilizationEvent(double value, double reference) {
  ProposedEvent event;
  event.kind = "che_anomaly";
  event.component = "CPU";
  event.component_id = "GLOBAL";
  event.metric = "utilization";
  event.units = "%";
  event.value = value;
  event.reference = reference;
  return event;
}

AdviceOutputs Ask(CloudAdvice& advice, const ProposedEvent& event, AdviceOutputs start) {
  // Fetch fills the text and threshold fields of `start` in place, and its return value becomes
  // `advised`.
  start.advised = advice.Fetch(event, start.en, start.el, start.warn, start.crit);
  return start;
}

}  // namespace Kestrune::CHE::testing
