/*
 * Builds the run's JSON summary with JsonCpp: run facts first, then one entry per file holding
 * both levels' figures keyed by level name, then per-level totals and anomaly-free totals. Every
 * optional figure goes through OrNull, so a ratio without a denominator is written as null, not 0.
 * The result is indented text ending in a newline.
 */
#include "tools/nab-eval/summary_json.h"

#include <json/json.h>

#include <optional>

namespace kestrune::nab_eval {
namespace {

// Keeps "no value" apart from a real 0 in the output.
Json::Value OrNull(const std::optional<double>& value) {
  return value ? Json::Value(*value) : Json::Value(Json::nullValue);
}

Json::Value FileLevel(const LevelFigures& figures) {
  Json::Value level(Json::objectValue);
  level["raises"] = figures.raises;
  level["detected"] = figures.detected;
  level["false_raises"] = figures.false_raises;
  // One delay per detected window in window order; an empty array when nothing was detected.
  Json::Value delays(Json::arrayValue);
  for (const double d : figures.delays_minutes) delays.append(d);
  level["delays_minutes"] = delays;
  level["recall"] = OrNull(figures.recall);
  level["precision"] = OrNull(figures.precision);
  level["false_alarms_per_day"] = OrNull(figures.false_alarms_per_day);
  level["nab_raw"] = figures.nab_raw;
  level["nab_score"] = OrNull(figures.nab_score);
  return level;
}

Json::Value TotalsLevel(const LevelTotals& totals) {
  Json::Value level(Json::objectValue);
  level["files"] = totals.files;
  level["windows"] = totals.windows;
  level["detected"] = totals.detected;
  level["false_raises"] = totals.false_raises;
  level["days"] = totals.days;
  level["recall"] = OrNull(totals.recall);
  level["precision"] = OrNull(totals.precision);
  level["false_alarms_per_day"] = OrNull(totals.false_alarms_per_day);
  level["median_delay_minutes"] = OrNull(totals.median_delay_minutes);
  level["mean_delay_minutes"] = OrNull(totals.mean_delay_minutes);
  level["nab_score"] = OrNull(totals.nab_score);
  return level;
}

Json::Value AnomalyFreeLevel(const AnomalyFreeTotals& totals) {
  Json::Value level(Json::objectValue);
  level["files"] = totals.files;
  level["false_raises"] = totals.false_raises;
  level["days"] = totals.days;
  level["false_alarms_per_day"] = OrNull(totals.false_alarms_per_day);
  return level;
}

}  // namespace

std::string SummaryJson(const RunReport& report) {
  Json::Value root(Json::objectValue);
  root["detector"] = report.detector;
  // Wrapping in Json::UInt64 picks the unsigned 64-bit constructor, so a seed or count above the
  // int range keeps its value.
  root["seed"] = Json::UInt64(report.seed);
  root["wall_seconds"] = report.wall_seconds;
  root["cpu_seconds"] = report.cpu_seconds;
  Json::Value files(Json::arrayValue);
  for (const SeriesFigures& file : report.files) {
    Json::Value entry(Json::objectValue);
    entry["file"] = file.file;
    entry["points"] = Json::UInt64(file.points);
    entry["probation_points"] = Json::UInt64(file.probation_points);
    entry["days"] = file.days;
    entry["windows"] = file.windows;
    entry["excluded_windows"] = file.excluded_windows;
    entry["stamps_back"] = Json::UInt64(file.stamps_back);
    Json::Value levels(Json::objectValue);
    for (AlarmLevel level : kAlarmLevels) {
      // Keys are "50" and "100"; JsonCpp keeps object members sorted by key, so "100" is written
      // first.
      levels[std::string(AlarmLevelName(level))] = FileLevel(file.at(level));
    }
    entry["levels"] = levels;
    files.append(entry);
  }
  root["files"] = files;
  Json::Value totals(Json::objectValue);
  Json::Value anomaly_free(Json::objectValue);
  // Totals and anomaly-free totals use the same level keys as each file's levels object.
  for (AlarmLevel level : kAlarmLevels) {
    const std::string name(AlarmLevelName(level));
    totals[name] = TotalsLevel(report.totals.at(level));
    anomaly_free[name] = AnomalyFreeLevel(report.totals.free_at(level));
  }
  root["totals"] = totals;
  root["anomaly_free"] = anomaly_free;

  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  // Doubles are written with 12 significant digits: a recall of 2/3 appears as 0.666666666667.
  builder["precision"] = 12;
  // Appends a final newline so the written file ends with one.
  return Json::writeString(builder, root) + "\n";
}

}  // namespace kestrune::nab_eval
