/*
 * Parses <proc>/cpuinfo. Read loads the whole file, up to 8 MiB, and keeps the first model name
 * and each processor's cpu MHz. ReadFirstBlock reads only until the first blank line and extracts
 * the brand and identification numbers, which ProcessorIdentifier then formats. Both readers
 * return nothing when the file cannot be read.
 */
#include "Core/platform/cpu/cpu_info.h"

#include "Core/platform/base/file_system.h"
#include "Core/platform/files/sysfs.h"
#include "Core/platform/base/text_fields.h"
#include "Core/platform/base/utf8.h"

namespace kestrune::platform {
namespace {

// Large machines write about 1.5 KiB per logical processor.
constexpr std::size_t kMaxCpuInfoBytes = 8u << 20;
// One block is about 1.5 KiB; the flags line grows with new extensions.
constexpr std::size_t kMaxFirstBlockBytes = 64 * 1024;

// Accepts only 0 to 65535; negative, larger or non-numeric values give nothing.
std::optional<int> SmallNumber(std::string_view value) {
  const auto number = ParseInteger(value);
  if (!number || *number < 0 || *number > 0xFFFF) return std::nullopt;
  return static_cast<int>(*number);
}

}  // namespace

CpuInfoReader::CpuInfoReader(HostRoot root) : root_(std::move(root)) {}

std::optional<CpuInfoText> CpuInfoReader::Read() const {
  const auto text = ReadTextFile(root_.Path("/proc/cpuinfo"), kMaxCpuInfoBytes);
  if (!text) return std::nullopt;
  return Parse(*text);
}

std::optional<CpuInfoFirstBlock> CpuInfoReader::ReadFirstBlock() const {
  // The read ends at the first "\n\n" or at 64 KiB, whichever comes first.
  const auto text = ReadTextFileUntil(root_.Path("/proc/cpuinfo"), kMaxFirstBlockBytes, "\n\n");
  if (!text) return std::nullopt;
  return ParseFirstBlock(*text);
}

CpuInfoFirstBlock CpuInfoReader::ParseFirstBlock(std::string_view text) {
  CpuInfoFirstBlock block;
  for (const std::string_view line : SplitLines(text)) {
    // A whitespace-only line also ends the block, so keys from the second processor are never
    // read.
    if (TrimSpace(line).empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "model name") {
      // ToValidUtf8 makes the stored brand text valid UTF-8 even when the file's bytes are not.
      block.model_name = ToValidUtf8(value);
    } else if (key == "vendor_id") {
      block.vendor_id = ToValidUtf8(value);
    } else if (key == "cpu family") {
      block.family = SmallNumber(value);
    } else if (key == "model") {
      block.model = SmallNumber(value);
    } else if (key == "stepping") {
      block.stepping = SmallNumber(value);
    }
  }
  return block;
}

std::optional<std::string> ProcessorIdentifier(const CpuInfoFirstBlock& block) {
  // An empty vendor or any missing number gives nothing rather than a partial identifier.
  if (block.vendor_id.empty() || !block.family || !block.model || !block.stepping) {
    return std::nullopt;
  }
  const char* architecture = block.vendor_id == "GenuineIntel"   ? "Intel64"
                             : block.vendor_id == "AuthenticAMD" ? "AMD64"
                                                                 : "x86";
  // For example, GenuineIntel with family 6, model 85 and stepping 7 gives "Intel64 Family 6 Model
  // 85 Stepping 7".
  return std::string(architecture) + " Family " + std::to_string(*block.family) + " Model " +
         std::to_string(*block.model) + " Stepping " + std::to_string(*block.stepping);
}

CpuInfoText CpuInfoReader::Parse(std::string_view text) {
  CpuInfoText info;
  std::optional<int> processor;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    // A final line without a trailing newline is consumed whole, which ends the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = TrimSpace(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "processor") {
      const auto number = ParseInteger(value);
      // An unparsable or negative processor number clears the current processor. Its cpu MHz lines
      // are then dropped until the next valid "processor" line.
      processor = number && *number >= 0 ? std::optional<int>(static_cast<int>(*number)) : std::nullopt;
    } else if (key == "model name") {
      // Only the first model name is kept; later blocks do not replace it.
      if (info.model_name.empty()) info.model_name = std::string(value);
    } else if (key == "cpu MHz" && processor) {
      // If one processor has two cpu MHz lines, the later value overwrites the earlier one.
      if (const auto mhz = ParseDecimal(value)) info.mhz[*processor] = *mhz;
    }
  }
  return info;
}

}  // namespace kestrune::platform
