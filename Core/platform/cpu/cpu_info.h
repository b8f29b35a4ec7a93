#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Core/platform/files/host_root.h"

namespace kestrune::platform {

// What the service takes from <proc>/cpuinfo.
struct CpuInfoText {
  std::string model_name;             // the first "model name", empty when none
  std::map<int, double> mhz;          // "processor" number -> its "cpu MHz"
};

// The first processor's block of <proc>/cpuinfo (up to the first empty
// line): the brand text and the identification numbers.
struct CpuInfoFirstBlock {
  std::string model_name;            // trimmed, valid UTF-8; empty when none
  std::string vendor_id;             // "GenuineIntel", "AuthenticAMD", ...; may be empty
  std::optional<int> family;         // "cpu family"; nothing when missing or not a number
  std::optional<int> model;          // "model"
  std::optional<int> stepping;       // "stepping" ("unknown" in some VMs gives nothing)
};

// The processor identifier the system keeps for the first processor:
// "Intel64" (GenuineIntel), "AMD64" (AuthenticAMD) or "x86", then
// " Family <f> Model <m> Stepping <s>" in decimal. Nothing when the vendor
// or any of the three numbers is missing.
std::optional<std::string> ProcessorIdentifier(const CpuInfoFirstBlock& block);

// Reads <proc>/cpuinfo under a host root.
//
// Threading: immutable; safe to share.
class CpuInfoReader {
 public:
  explicit CpuInfoReader(HostRoot root = HostRoot());

  // Nothing when the file cannot be read.
  std::optional<CpuInfoText> Read() const;

  // The first block only. Reading the whole file makes the kernel sample
  // every processor's clock, so the read stops after the first empty line.
  // Nothing when the file cannot be read.
  std::optional<CpuInfoFirstBlock> ReadFirstBlock() const;

  // The lines before the first empty line of `text`.
  static CpuInfoFirstBlock ParseFirstBlock(std::string_view text);

  // "key<tabs>: value" lines; a "cpu MHz" belongs to the last "processor"
  // line before it. Malformed numbers are skipped.
  static CpuInfoText Parse(std::string_view text);

 private:
  HostRoot root_;
};

}  // namespace kestrune::platform
