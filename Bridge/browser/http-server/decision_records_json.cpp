/*
 * Writes the early warnings and alarms from the decision pipeline as JSON, either all of them or
 * filtered and with explanations for the route. Both record kinds are mapped to a RecordView, so
 * the one writer AppendOpenRecord serves both. WriteDocument puts two arrays under the pipeline
 * flag; a keep predicate picks the records and a write callback closes each one.
 * ReadDecisionRecordFilter turns a request target's query into the filter whose Accepts the route
 * applies.
 */
#include "Bridge/browser/http-server/decision_records_json.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <utility>

#include "Bridge/browser/http-server/http_text.h"
#include "Core/che/alert_explanation_input.h"
#include "Core/shared-utils/json_text.h"

namespace kestrune::service {

using Kestrune::CHE::AlarmRecord;
using Kestrune::CHE::EarlyWarningRecord;
using Kestrune::CHE::ProposedEvent;

namespace {

// Record times are 100-ns ticks, so 15,000,000 ticks become 1500 ms. Integer division truncates
// toward zero.
constexpr std::int64_t kTicksPerMs = 10'000;
// These tier words are written into the JSON and are also what the filter compares against.
constexpr const char* kEarlyWarningTier = "early_warning";
constexpr const char* kAlarmTier = "alarm";

// What the two record kinds have in common, as the JSON writes it.
struct RecordView {
  // The members refer into the record, so a view is valid only while its record lives; each is
  // built and used within one loop step.
  const std::string& id;
  const ProposedEvent& event;
  double confidence;
  std::int64_t first_seen;    // 100-ns ticks since 1970
  std::int64_t last_updated;  // 100-ns ticks since 1970
  const std::vector<std::string>& evidence;
  const char* tier;
};

RecordView ViewOf(const EarlyWarningRecord& record) {
  return {record.id,
          record.event,
          record.confidence,
          record.first_seen,
          record.last_update,
          record.evidence,
          kEarlyWarningTier};
}

// An alarm keeps no update time of its own: its event's time stands in.
RecordView ViewOf(const AlarmRecord& record) {
  return {record.id,
          record.event,
          record.confidence,
          record.first_seen,
          record.event.timestamp,
          record.evidence,
          kAlarmTier};
}

// The member name goes in unescaped; every caller passes a literal.
void AppendText(std::string& out, const char* name, std::string_view text) {
  out += '"';
  out += name;
  out += "\":\"";
  out += EscapeJsonString(text);
  out += '"';
}

// The record object from "{" through "proposedSeverity", left open so the
// route can append its two members.
void AppendOpenRecord(std::string& out, const RecordView& record) {
  const ProposedEvent& event = record.event;
  out += '{';
  // The six texts are written in this order. "summary" is the event's title and "evidence" its
  // message, while the evidence list goes to "reasonCodes".
  const std::pair<const char*, const std::string*> leading_texts[] = {
      {"id", &record.id},
      {"componentType", &event.component},
      {"componentId", &event.component_id},
      {"metricName", &event.metric},
      {"summary", &event.title},
      {"evidence", &event.message}};
  for (std::size_t i = 0; i < std::size(leading_texts); ++i) {
    if (i > 0) out += ',';
    AppendText(out, leading_texts[i].first, *leading_texts[i].second);
  }
  out += ",\"confidence\":" + SixDigitJsonNumber(record.confidence);
  out += ",\"tier\":\"";
  // The tier is one of the two constants, so it needs no escaping.
  out += record.tier;
  out += "\",\"firstDetectedMs\":" + std::to_string(record.first_seen / kTicksPerMs);
  out += ",\"lastUpdatedMs\":" + std::to_string(record.last_updated / kTicksPerMs);
  out += ",\"reasonCodes\":[";
  for (std::size_t i = 0; i < record.evidence.size(); ++i) {
    if (i > 0) out += ',';
    out += '"' + EscapeJsonString(record.evidence[i]) + '"';
  }
  out += "],";
  AppendText(out, "proposalKey", event.Key());
  out += ',';
  AppendText(out, "source", event.source);
  out += ',';
  AppendText(out, "metricUnits", event.units);
  out += ",\"metricValue\":" + SixDigitJsonNumber(event.value);
  out += ",\"referenceValue\":" + SixDigitJsonNumber(event.reference);
  // The severity is written as an integer.
  out += ",\"proposedSeverity\":" + std::to_string(event.severity);
}

// The route's two explanation members, closing the record.
void AppendExplanationAndClose(std::string& out, const RecordView& record,
                               const std::function<std::string()>& likely_cause) {
  // The explanation input is built from the event alone. likely_cause is called once for each
  // record written.
  Kestrune::CHE::AlertExplanationInput input;
  input.component = record.event.component;
  input.metric = record.event.metric;
  input.units = record.event.units;
  input.value = record.event.value;
  input.reference = record.event.reference;
  try {
    // Only a std::exception is caught; on one, cause_process keeps its default, and any other
    // exception type propagates.
    input.cause_process = likely_cause();
  } catch (const std::exception&) {
    // The explanation goes without a process name.
  }
  input.source = record.event.source;
  out += ',';
  AppendText(out, "description",
             Kestrune::CHE::BuildAlertExplanation(input, record.event.message, record.evidence));
  out += ',';
  AppendText(out, "recommendedAction",
             Kestrune::CHE::BuildRecommendedAction(input, record.evidence));
  out += '}';
}

template <typename Record>
std::string WriteRecord(const Record& record) {
  std::string out;
  AppendOpenRecord(out, ViewOf(record));
  // Closes the record with no explanation members, the same as the unfiltered document.
  out += '}';
  return out;
}

// "name":[...] over the records that `keep` accepts, each written by `write`.
template <typename Record, typename Keep, typename Write>
void AppendArray(std::string& out, const char* name, const std::vector<Record>& records,
                 Keep keep, Write write) {
  out += '"';
  out += name;
  out += "\":[";
  // Commas go only between records that were kept, so skipped records leave no empty slots.
  bool first = true;
  for (const Record& record : records) {
    const RecordView view = ViewOf(record);
    if (!keep(view)) continue;
    if (!first) out += ',';
    first = false;
    write(out, view);
  }
  out += ']';
}

// The decision-records object over the records that `keep` accepts.
template <typename Keep, typename Write>
std::string WriteDocument(bool pipeline_enabled, const std::vector<EarlyWarningRecord>& warnings,
                          const std::vector<AlarmRecord>& alarms, Keep keep, Write write) {
  // The flag is always the first member, ahead of both arrays.
  std::string out = pipeline_enabled ? "{\"pipelineEnabled\":true," : "{\"pipelineEnabled\":false,";
  AppendArray(out, "earlyWarnings", warnings, keep, write);
  out += ',';
  AppendArray(out, "alarms", alarms, keep, write);
  out += '}';
  return out;
}

std::uint64_t ParseSince(const std::string& text) {
  // An empty text, text without digits, or an overflow all give 0, which Accepts treats as no time
  // limit.
  if (text.empty()) return 0;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin || errno == ERANGE) return 0;
  return value;
}

}  // namespace

std::string WriteDecisionRecordJson(const EarlyWarningRecord& record) { return WriteRecord(record); }

std::string WriteDecisionRecordJson(const AlarmRecord& record) { return WriteRecord(record); }

std::string BuildDecisionRecordsJson(bool pipeline_enabled,
                                     const std::vector<EarlyWarningRecord>& warnings,
                                     const std::vector<AlarmRecord>& alarms) {
  // Every record is kept, and each is closed right after its proposed severity.
  const auto all = [](const RecordView&) { return true; };
  const auto closed = [](std::string& out, const RecordView& view) {
    AppendOpenRecord(out, view);
    out += '}';
  };
  return WriteDocument(pipeline_enabled, warnings, alarms, all, closed);
}

bool DecisionRecordFilter::Accepts(const ProposedEvent& event, std::string_view tier_name) const {
  // An empty subsystem matches any event kind.
  if (!subsystem.empty() && subsystem != event.kind) return false;
  // A tier value other than "early" or "alarm" filters nothing out.
  if (tier == "early" && tier_name != kEarlyWarningTier) return false;
  if (tier == "alarm" && tier_name != kAlarmTier) return false;
  if (since_ms != 0) {
    // The test uses the event's timestamp, not the record's first-seen time. With since 1500, an
    // event at 15,000,000 ticks (1500 ms) is kept and one at 14,990,000 ticks is not.
    const std::int64_t event_ms = event.timestamp / kTicksPerMs;
    // An event time before 1970 is rejected whenever a limit is set.
    if (event_ms < 0 || static_cast<std::uint64_t>(event_ms) < since_ms) return false;
  }
  return true;
}

DecisionRecordFilter ReadDecisionRecordFilter(std::string_view target) {
  const std::size_t question = target.find('?');
  // Without a '?' the query is empty, so every field stays empty and since stays 0, and nothing is
  // filtered out.
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  DecisionRecordFilter filter;
  filter.subsystem = GetQueryParam(query, "subsystem");
  filter.tier = GetQueryParam(query, "tier");
  filter.since_ms = ParseSince(GetQueryParam(query, "since"));
  return filter;
}

std::string BuildFilteredDecisionRecordsJson(bool pipeline_enabled,
                                             const std::vector<EarlyWarningRecord>& warnings,
                                             const std::vector<AlarmRecord>& alarms,
                                             const DecisionRecordFilter& filter,
                                             const std::function<std::string()>& likely_cause) {
  // The view's tier word is passed on, so the filter can tell warnings from alarms.
  const auto keep = [&filter](const RecordView& view) {
    return filter.Accepts(view.event, view.tier);
  };
  // Each kept record gets its description and recommended action before it is closed.
  const auto explained = [&likely_cause](std::string& out, const RecordView& view) {
    AppendOpenRecord(out, view);
    AppendExplanationAndClose(out, view, likely_cause);
  };
  return WriteDocument(pipeline_enabled, warnings, alarms, keep, explained);
}

}  // namespace kestrune::service
