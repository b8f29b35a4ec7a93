#pragma once

#include <json/json.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/service_runner.h"

namespace kestrune::e2e {

// The body as JSON, or nothing when it does not parse.
inline std::optional<Json::Value> ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return std::nullopt;
  return value;
}

// The lines of a log file.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The first line at or after `from` that contains `part`, or -1.
inline int FindLine(const std::vector<std::string>& lines, const std::string& part, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].find(part) != std::string::npos) return i;
  }
  return -1;
}

// True when each part is found on a later line than the one before.
inline bool LinesInOrder(const std::string& text, const std::vector<std::string>& parts,
                         std::string* missing = nullptr) {
  const auto lines = Lines(text);
  int at = 0;
  for (const auto& part : parts) {
    const int found = FindLine(lines, part, at);
    if (found < 0) {
      if (missing) *missing = part;
      return false;
    }
    at = found + 1;
  }
  return true;
}

// How many lines contain `part`.
inline int CountLines(const std::string& text, const std::string& part) {
  int n = 0;
  for (const auto& line : Lines(text)) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// The "[yyyy-mm-dd HH:MM:SS.mmm]" stamp of the first line holding `part`
// (stamps compare as text), or "".
inline std::string StampOf(const std::string& text, const std::string& part) {
  for (const auto& line : Lines(text)) {
    if (line.find(part) != std::string::npos && line.size() > 25 && line[0] == '[') {
      return line.substr(1, 23);
    }
  }
  return "";
}

// True once `pid` no longer runs (reaped here when it became our child).
inline bool Gone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    ServiceRunner::WaitForExit(pid, std::chrono::milliseconds(5));  // reaps it if it became ours
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kestrune::e2e
