/*
 * Finds the DRM cards under the host's sysfs, reads each card's fixed identity once in Scan, and
 * reads its changing load, VRAM and PCIe link values in ReadValues. It also parses PCIe link-speed
 * text and maps rates to generations. ReadValues and DriverVersion build every path from a card's
 * device_path and id, so they need a card that Scan produced.
 */
#include "Core/platform/gpu/drm_card.h"

#include <cmath>

#include "Core/platform/files/sysfs.h"
#include "Core/platform/base/utf8.h"

namespace kestrune::platform {
namespace {

constexpr std::string_view kCardPrefix = "card";
// Transfer rates of PCIe generations 1 to 6, in GT/s.
constexpr double kPcieRates[] = {2.5, 5.0, 8.0, 16.0, 32.0, 64.0};

// Keeps an absent reading absent, so the integer attribute can fill a double field.
std::optional<double> ToDouble(std::optional<std::int64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

}  // namespace

std::optional<double> ParsePcieLinkSpeed(std::string_view text) {
  text = TrimSpace(text);
  const auto space = text.find(' ');
  // For "16.0 GT/s PCIe" the space is at 4 and the next four characters are "GT/s", so "16.0" is
  // parsed to 16.0. "Unknown" has no space and gives nothing.
  if (space == std::string_view::npos || text.substr(space + 1, 4) != "GT/s") return std::nullopt;
  return ParseDecimal(text.substr(0, space));
}

std::optional<int> PcieGeneration(double rate) {
  for (int i = 0; i < static_cast<int>(std::size(kPcieRates)); ++i) {
    // The 0.01 tolerance absorbs parsing error. 2.5 gives 1 and 16.0 gives 4; a rate such as 20
    // gives nothing.
    if (std::fabs(rate - kPcieRates[i]) < 0.01) return i + 1;
  }
  return std::nullopt;
}

DrmReader::DrmReader(HostRoot root) : root_(std::move(root)) {}

std::vector<DrmCard> DrmReader::Scan() const {
  std::vector<DrmCard> cards;
  for (const std::string& id : ListFolder(root_.Path("/sys/class/drm"))) {
    // Render nodes such as "renderD128" fail the prefix test.
    if (id.compare(0, kCardPrefix.size(), kCardPrefix) != 0) continue;
    const auto number = ParseInteger(std::string_view(id).substr(kCardPrefix.size()));
    if (!number || *number < 0) continue;  // connectors such as card0-HDMI-A-1
    // An entry whose device link does not resolve is skipped.
    const auto device = ResolveHostPath(root_, "/sys/class/drm/" + id + "/device");
    if (!device) continue;
    DrmCard card;
    card.id = id;
    card.device_path = *device;
    card.pci_address = std::string(HostPathName(*device));
    // Missing attributes leave the ids at 0. boot_vga is true only for the exact value 1.
    card.vendor_id = ReadHexAttribute(root_.Path(*device + "/vendor")).value_or(0);
    card.device_id = ReadHexAttribute(root_.Path(*device + "/device")).value_or(0);
    card.boot_vga = ReadIntegerAttribute(root_.Path(*device + "/boot_vga")).value_or(0) == 1;
    if (const auto driver = ResolveHostPath(root_, *device + "/driver")) {
      card.driver = std::string(HostPathName(*driver));
    }
    cards.push_back(std::move(card));
  }
  return cards;
}

void DrmReader::ReadValues(DrmCard& card) const {
  const auto attribute = [&](const char* name) { return root_.Path(card.device_path + "/" + name); };
  card.gpu_busy_percent = ReadIntegerAttribute(attribute("gpu_busy_percent"));
  card.mem_busy_percent = ReadIntegerAttribute(attribute("mem_busy_percent"));
  card.vram_total_bytes = ReadIntegerAttribute(attribute("mem_info_vram_total"));
  card.vram_used_bytes = ReadIntegerAttribute(attribute("mem_info_vram_used"));
  card.link_width = ReadIntegerAttribute(attribute("current_link_width"));
  const auto speed = ReadAttribute(attribute("current_link_speed"));
  card.link_speed_gts = speed ? ParsePcieLinkSpeed(*speed) : std::nullopt;
  // Unlike the other values, this one sits in the card's class folder rather than under the PCI
  // device.
  card.gt_act_freq_mhz =
      ToDouble(ReadIntegerAttribute(root_.Path("/sys/class/drm/" + card.id + "/gt_act_freq_mhz")));
}

std::optional<std::string> DrmReader::DriverVersion(const DrmCard& card) const {
  // A card without a driver gives nothing, even when the kernel release is readable.
  if (card.driver.empty()) return std::nullopt;
  if (const auto module = ResolveHostPath(root_, card.device_path + "/driver/module")) {
    const auto version =
        ReadAttribute(root_.Path("/sys/module/" + std::string(HostPathName(*module)) + "/version"));
    // An empty module version falls through to the kernel release.
    if (version && !version->empty()) return ToValidUtf8(*version);
  }
  const auto release = ReadAttribute(root_.Path("/proc/sys/kernel/osrelease"));
  if (release && !release->empty()) return ToValidUtf8(*release);
  return std::nullopt;
}

}  // namespace kestrune::platform
