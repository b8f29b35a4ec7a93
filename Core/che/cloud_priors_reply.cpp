#include "Core/che/cloud_priors_reply.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <array>
#include <memory>

namespace Kestrune::CHE {
namespace {

constexpr std::int32_t kDefaultPriorsTtlSeconds = 3600;

// The activity labels of the answer and the engine's states, in the order
// the known-process lists are read.
struct PriorsStateLabel {
  const char* label;
  std::int32_t state;
};
constexpr std::array<PriorsStateLabel, 4> kPriorsStateLabels = {{
    {"Idle", 0},
    {"Working", 1},
    {"Gaming", 2},
    {"Conferencing", 3},
}};

// Any label the engine does not know stands for the idle state.
std::int32_t PriorsStateOf(const std::string& label) {
  for (const auto& entry : kPriorsStateLabels) {
    if (label == entry.label) return entry.state;
  }
  return 0;
}

std::string PriorsTextMember(const Json::Value& object, const char* name) {
  const Json::Value& member = object[name];
  return member.isString() ? member.asString() : std::string();
}

// The "executable" texts of one state's list, each name once, in arrival
// order and case.
std::vector<std::string> PriorsExecutables(const Json::Value& list) {
  std::vector<std::string> names;
  if (!list.isArray()) return names;
  for (const Json::Value& entry : list) {
    if (!entry.isObject()) continue;
    const Json::Value& executable = entry["executable"];
    if (!executable.isString()) continue;
    std::string name = executable.asString();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace

bool ApplyCloudPriorsBody(std::string_view body, const PriorsThresholdSink& apply_threshold,
                          const PriorsKnownProcessSink& set_known) {
  Json::Value parsed;
  try {
    const Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &parsed, &errors)) return false;
  } catch (const Json::Exception&) {
    // The reader throws past its nesting limit: as unreadable as bad JSON.
    return false;
  }
  const Json::Value& root = parsed;
  if (!root.isObject()) return false;

  const Json::Value& thresholds = root["thresholds"];
  // asInt takes a real too (truncated) and throws on a string or on a value
  // outside the 32-bit range.
  const std::int32_t ttl_s =
      root.isMember("ttl_s") ? root["ttl_s"].asInt() : kDefaultPriorsTtlSeconds;

  std::unordered_map<std::int32_t, std::vector<std::string>> known;
  const Json::Value& lists = root["known_processes"];
  if (lists.isObject()) {
    for (const auto& entry : kPriorsStateLabels) {
      std::vector<std::string> names = PriorsExecutables(lists[entry.label]);
      if (!names.empty()) known.emplace(entry.state, std::move(names));
    }
  }

  if (thresholds.isArray()) {
    for (const Json::Value& element : thresholds) {
      if (!element.isObject()) continue;
      PriorsThreshold prior;
      prior.component = PriorsTextMember(element, "component");
      prior.metric = PriorsTextMember(element, "metric");
      prior.state = PriorsStateOf(PriorsTextMember(element, "state"));
      // A member of the wrong kind throws here and ends the reading; the
      // priors already handed over stay applied.
      prior.warn = element["warn"].asDouble();
      prior.crit = element["crit"].asDouble();
      prior.n = element["n"].asInt();
      if (apply_threshold) apply_threshold(prior);
    }
  }

  if (set_known) set_known(ttl_s, known);
  return true;
}

}  // namespace Kestrune::CHE
