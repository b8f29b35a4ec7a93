/*
 * Text helpers for cloud bodies: slugs for bucket keys, a 64-bit FNV-1a digest, JSON escaping and
 * compact writing. Two scanners find a member by its quoted name in raw text without parsing it.
 */
#include "Core/che/cloud_text.h"

#include <json/writer.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <sstream>

#include "Core/shared-utils/json_text.h"

namespace Kestrune::CHE {
namespace {

constexpr std::size_t kModelSlugLength = 12;

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The position just past `"name":` and the blanks and tabs after it, or npos.
std::size_t FindMemberValue(std::string_view text, std::string_view name) {
  std::string needle;
  needle.reserve(name.size() + 3);
  needle.push_back('"');
  needle.append(name);
  needle.append("\":");
  // Only the first match counts. If that member's value is not of the kind the caller wants, a
  // later member of the same name is never looked at.
  std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return at;
  at += needle.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

}  // namespace

std::string MakeModelSlug(std::string_view text) {
  std::string slug;
  for (char ch : text) {
    // For example, "WD Blue-SN570 1TB" gives "wd_blue_sn57": the blank and the "-" each become
    // "_", and reading stops at 12 characters.
    if (slug.size() >= kModelSlugLength) break;
    const auto c = static_cast<unsigned char>(ch);
    if (IsAsciiAlnum(c)) {
      slug.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    } else if (c == ' ' || c == '-' || c == '_') {
      // A separator at the end of the text still leaves a trailing "_": "ab-" gives "ab_".
      if (!slug.empty() && slug.back() != '_') slug.push_back('_');
    }
  }
  return slug.empty() ? "unk" : slug;
}

std::string DigestHex16(std::string_view text) {
  std::uint64_t value = 0x14650fb0739d0383ULL;
  for (char c : text) {
    value ^= static_cast<unsigned char>(c);
    value *= 0x100000001b3ULL;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Digits are written from the last position backwards, so the value's lowest nibble ends up
  // last. Empty text yields the start value itself.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[value & 0x0f];
    value >>= 4;
  }
  return out;
}

std::string EscapeJsonText(std::string_view text) { return kestrune::JsonEscape(text); }

bool ExtractJsonString(std::string_view text, std::string_view name, std::string& value) {
  const std::size_t at = FindMemberValue(text, name);
  // at can equal text.size() when the name ends the text; that case fails before text[at] is read.
  if (at == std::string_view::npos || at >= text.size() || text[at] != '"') return false;
  const std::size_t end = text.find('"', at + 1);
  if (end == std::string_view::npos) return false;
  value.assign(text.substr(at + 1, end - at - 1));
  return true;
}

bool ExtractJsonNumber(std::string_view text, std::string_view name, double& value) {
  const std::size_t at = FindMemberValue(text, name);
  if (at == std::string_view::npos) return false;
  std::size_t end = at;
  while (end < text.size() &&
         ((text[end] >= '0' && text[end] <= '9') || text[end] == '-' || text[end] == '.')) {
    ++end;
  }
  if (end == at) return false;
  double parsed = 0.0;
  const char* first = text.data() + at;
  // from_chars may stop inside the run. For "1-2" it reads 1 and ignores the rest; a run of only
  // "-" or "." fails.
  const auto [ptr, ec] = std::from_chars(first, text.data() + end, parsed);
  if (ec != std::errc() || ptr == first) return false;
  value = parsed;
  return true;
}

std::string JsonStringMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return "";
  const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
  if (member == nullptr || !member->isString()) return "";
  return member->asString();
}

std::string WriteCompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool IsCloudAcknowledgement(std::string_view body) {
  return body.find("\"ok\":true") != std::string_view::npos;
}

}  // namespace Kestrune::CHE
