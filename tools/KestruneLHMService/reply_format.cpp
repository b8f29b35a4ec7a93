#include "tools/KestruneLHMService/reply_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <vector>

#include "Core/platform/base/ascii_case.h"

namespace kestrune::lhm_standin {
namespace {

using platform::ToLowerAscii;

constexpr std::string_view kPayloadOpen = "{\"Sensors\":[";
constexpr std::string_view kPayloadClose = "]}";

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the byte there
// does not start one (stray continuation, overlong form, surrogate, value
// above U+10FFFF, or a truncated sequence).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!IsContinuation(at(i + k))) return 0;
  }
  return length;
}

std::string Element(const Reading& reading, std::string_view identifier) {
  std::string element;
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

std::string EscapeJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      out += '?';
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == ':' || c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string FormatValue(double value) {
  double rounded = std::round(value * 1000.0) / 1000.0;
  if (!std::isfinite(rounded)) rounded = value;  // too large to scale; already whole
  if (rounded == 0.0) rounded = 0.0;             // no "-0"
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), rounded);
  return std::string(buffer, result.ptr);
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
    if (!std::isfinite(reading.value)) continue;
    const std::string type = ToLowerAscii(reading.type);
    const int n = counters[{reading.hardware_index, type}]++;
    const std::string identifier = "/" + std::string(kSectionKeys[index]) + "/" +
                                   std::to_string(reading.hardware_index) + "/" + type + "/" +
                                   std::to_string(n);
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
        return candidates[a].importance > candidates[b].importance;
      }
      return a > b;
    });
    std::size_t remaining = candidates.size();
    for (std::size_t victim : order) {
      if (size <= cap) break;
      kept[victim] = false;
      size -= candidates[victim].element.size() + (remaining > 1 ? 1 : 0);
      --remaining;
    }
  }

  std::string payload(kPayloadOpen);
  bool first = true;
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
    others += kSectionTags[i].size() + payloads[i].size() + 1;
  }
  const std::size_t cpu_room = kMaxReplyBytes - others - kSectionTags[kCpu].size() - 1;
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
