/*
 * Turns sections of readings into the companion's reply text. SerializeSection gives each finite
 * reading an identifier and renders it as a JSON object. It then drops the least important
 * elements until the payload fits a byte cap. AssembleReply serializes the sections from kGpu
 * onward at kSectionCap, then gives the CPU section whatever room is left under kMaxReplyBytes. It
 * joins tag, payload and newline for every section.
 */
#include "tools/KestruneLHMService/reply_format.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <vector>

#include "Core/platform/base/ascii_case.h"
#include "Core/shared-utils/json_text.h"

namespace kestrune::lhm_standin {
namespace {

using platform::ToLowerAscii;

constexpr std::string_view kPayloadOpen = "{\"Sensors\":[";
constexpr std::string_view kPayloadClose = "]}";

// Nothing in a string may read as a section tag (so ':' is escaped too),
// and the service takes only well-formed UTF-8.
constexpr JsonEscapeRules kReplyTextEscapes{.short_escapes = JsonShortEscapes::kNone,
                                            .control_form = JsonControlForm::kLowerHex,
                                            .also_in_control_form = ":\x7f",
                                            .ill_formed_utf8_byte = '?'};

std::string Element(const Reading& reading, std::string_view identifier) {
  std::string element;
  // The 96 bytes cover the fixed keys and the value; escaping can exceed this estimate, which only
  // costs a reallocation.
  element.reserve(96 + reading.name.size() + reading.hardware.size());
  element += "{\"Name\":\"";
  element += EscapeJsonText(reading.name);
  element += "\",\"Identifier\":\"";
  element += EscapeJsonText(identifier);
  element += "\",\"Hardware\":\"";
  element += EscapeJsonText(reading.hardware);
  element += "\",\"Type\":\"";
  element += EscapeJsonText(reading.type);
  element += "\",\"Value\":";
  element += FormatValue(reading.value);
  element += "}";
  return element;
}

}  // namespace

std::string EscapeJsonText(std::string_view text) { return JsonEscape(text, kReplyTextEscapes); }

// Rounds to three decimals: 12.34567 becomes 12.346.
std::string FormatValue(double value) {
  double rounded = std::round(value * 1000.0) / 1000.0;
  // A huge value overflows when multiplied by 1000, so the original is kept; NaN and infinities
  // also stay unchanged and are spelled out.
  if (!std::isfinite(rounded)) rounded = value;  // too large to scale; already whole
  // -0.0004 rounds to -0.0, which compares equal to 0.0, so the assignment stores a positive zero.
  if (rounded == 0.0) rounded = 0.0;             // no "-0"
  return ShortestJsonNumber(rounded, JsonNonFinite::kSpelled);
}

std::string SerializeSection(const Section& section, SectionIndex index, std::size_t cap) {
  if (section.initializing) return std::string(kInitializing);

  // Identifiers are fixed before anything is dropped, so a reading keeps its
  // identifier whatever else the cap removes.
  struct Candidate {
    std::string element;
    Importance importance;
  };
  std::vector<Candidate> candidates;
  std::map<std::pair<int, std::string>, int> counters;
  for (const Reading& reading : section.readings) {
    // Skipped before counting, so a non-finite reading uses up no identifier number.
    if (!std::isfinite(reading.value)) continue;
    const std::string type = ToLowerAscii(reading.type);
    // Numbered per hardware index and lower-cased type: two "Temperature" readings on hardware 0
    // get .../0/temperature/0 and .../0/temperature/1.
    const int n = counters[{reading.hardware_index, type}]++;
    std::string identifier = "/";
    identifier.append(kSectionKeys[index]).append("/");
    identifier.append(std::to_string(reading.hardware_index)).append("/");
    identifier.append(type).append("/").append(std::to_string(n));
    candidates.push_back({Element(reading, identifier), reading.importance});
  }

  std::vector<bool> kept(candidates.size(), true);
  std::size_t size = kPayloadOpen.size() + kPayloadClose.size();
  for (const auto& c : candidates) size += c.element.size();
  if (!candidates.empty()) size += candidates.size() - 1;  // commas
  if (size > cap) {
    std::vector<std::size_t> order(candidates.size());
    std::iota(order.begin(), order.end(), 0);
    // Least important first; among equals, the last listed first.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (candidates[a].importance != candidates[b].importance) {
        // Higher Importance values sort first and are therefore dropped first.
        return candidates[a].importance > candidates[b].importance;
      }
      return a > b;
    });
    std::size_t remaining = candidates.size();
    for (std::size_t victim : order) {
      // If cap is smaller than the empty payload, every element is dropped and the result still
      // exceeds cap.
      if (size <= cap) break;
      kept[victim] = false;
      // Each drop removes one comma while more than one element remains: with three 10-byte
      // elements the size is 12+30+2=44; dropping one leaves 33, and the last one leaves 12.
      size -= candidates[victim].element.size() + (remaining > 1 ? 1 : 0);
      --remaining;
    }
  }

  std::string payload(kPayloadOpen);
  bool first = true;
  // Kept elements go out in their original order, with the identifiers fixed above.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!kept[i]) continue;
    if (!first) payload += ',';
    payload += candidates[i].element;
    first = false;
  }
  payload += kPayloadClose;
  return payload;
}

std::string AssembleReply(const std::array<Section, kSectionCount>& sections) {
  std::array<std::string, kSectionCount> payloads;
  std::size_t others = 0;
  for (std::size_t i = kGpu; i < kSectionCount; ++i) {
    payloads[i] = SerializeSection(sections[i], static_cast<SectionIndex>(i), kSectionCap);
    // Each section costs its tag, its payload and one newline.
    others += kSectionTags[i].size() + payloads[i].size() + 1;
  }
  const std::size_t cpu_room = kMaxReplyBytes - others - kSectionTags[kCpu].size() - 1;
  // The CPU section gets the smaller of its own cap and the room the other sections left.
  payloads[kCpu] = SerializeSection(sections[kCpu], kCpu, std::min(kCpuSectionCap, cpu_room));

  std::string reply;
  for (std::size_t i = 0; i < kSectionCount; ++i) {
    reply += kSectionTags[i];
    reply += payloads[i];
    reply += '\n';
  }
  return reply;
}

}  // namespace kestrune::lhm_standin
