/*
 * Turns SMART readings into DiskSmartData rows. When the SMART library reader is usable, it yields
 * one record per library disk with counters taken from its attributes, and smartctl (if enabled)
 * only supplies drive letters, matched by serial number, then by model. Otherwise smartctl alone
 * is asked about volumes C: to F:, with counters taken from its own fields. Each reader comes
 * fresh from its factory. Reader exceptions are caught per drive or per step, so one failing drive
 * or reader does not end the collection. An unusable library with smartctl disabled gives an empty
 * vector.
 */
#include "Core/database/disk_smart_data.h"

#include <set>
#include <string_view>

#include "Core/shared-utils/config_manager.h"
#include "Core/shared-utils/numeric_cast.h"

namespace Kestrune::Database {
namespace {

using kestrune::hardware::CdiSmartReader;
using kestrune::hardware::SmartDriveInfo;
using kestrune::hardware::SmartReader;

// AssignLetters probes every letter from here to kLastLetter, so library disks on any of C: to Z:
// can be matched.
constexpr char kFirstLetter = 'C';
constexpr char kLastLetter = 'Z';
// The smartctl-only path probes only C: up to this letter.
constexpr char kLastSmartctlOnlyLetter = 'F';

// Counters are int32 columns: uint32 values keep their bits (two's
// complement), raw values their low 32 bits.
std::int32_t Bits32(std::uint64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

// A drive smartctl could read, to give library disks their letters.
struct LetterCandidate {
  std::string drive;
  std::string serial_number;
  std::string model;
};

// Copies the fields both paths share. A failed SMART check gives "Bad" and 0 percent, a passed one
// "Good" and 100, with no finer grading. Every attribute value goes through Bits32; for example, a
// raw of 0x100000005 is stored as 5.
DiskSmartData BaseRecord(const SmartDriveInfo& info) {
  DiskSmartData record;
  record.device_model = info.model_name;
  record.serial_number = info.serial_number;
  record.temperature_celsius = Kestrune::TruncateToInt32(info.temperature_current);
  record.power_on_hours = Bits32(info.power_on_hours);
  record.power_cycles = Bits32(info.power_cycles);
  record.health_status = info.smart_passed ? "Good" : "Bad";
  record.health_percentage = info.smart_passed ? 100 : 0;
  for (const auto& entry : info.attributes) {
    DiskSmartAttribute attribute;
    attribute.id = entry.id;
    attribute.name = entry.name;
    attribute.value = Bits32(entry.value);
    attribute.worst = Bits32(entry.worst);
    attribute.threshold = Bits32(entry.threshold);
    attribute.raw = Bits32(entry.raw);
    record.attributes.push_back(std::move(attribute));
  }
  return record;
}

// Fills counters from attributes by id; only id 231 takes the normalised value, the others the raw
// one. Ids not listed leave their field at its default, so ssd_life_left stays 100 when 231 is
// absent; a repeated id lets the last one win.
void CountersFromAttributes(DiskSmartData& record) {
  for (const DiskSmartAttribute& attribute : record.attributes) {
    switch (attribute.id) {
      case 5: record.reallocated_sectors = attribute.raw; break;
      case 173: record.wear_leveling_count = attribute.raw; break;
      case 197: record.pending_sectors = attribute.raw; break;
      case 198: record.uncorrectable_errors = attribute.raw; break;
      case 199: record.crc_errors = attribute.raw; break;
      case 231: record.ssd_life_left = attribute.value; break;
      case 233: record.media_wearout = attribute.raw; break;
      default: break;
    }
  }
}

// A letter counts as present only when the second character is a colon, so "Disk0" is letterless.
bool HasLetter(const DiskSmartData& record) {
  return record.drive_letter.size() >= 2 && record.drive_letter[1] == ':';
}

// Null both when the factory gives nothing and when smartctl cannot be found, so callers test a
// single condition.
std::unique_ptr<SmartReader> WorkingSmartReader(const SmartReaderFactory& make_smart_reader) {
  std::unique_ptr<SmartReader> reader = make_smart_reader();
  if (!reader || !reader->FindSmartctl()) return nullptr;
  return reader;
}

// Gives library disks without a letter the letter of the drive smartctl
// reads with the same serial number, then, for those still without one,
// the same model. Each drive letter goes to one record at most, so two
// rows of one collection never share a letter.
void AssignLetters(std::vector<DiskSmartData>& records, const SmartReaderFactory& make_smart_reader) {
  // Without a working smartctl, every record keeps the name it already has.
  const std::unique_ptr<SmartReader> reader = WorkingSmartReader(make_smart_reader);
  if (!reader) return;
  std::vector<LetterCandidate> candidates;
  // Letters that throw, report no SMART, or have neither serial nor model give no candidate.
  for (char letter = kFirstLetter; letter <= kLastLetter; ++letter) {
    const std::string drive = std::string(1, letter) + ":";
    try {
      const SmartDriveInfo info = reader->GetSmartData(drive);
      if (info.smart_available && (!info.serial_number.empty() || !info.model_name.empty())) {
        candidates.push_back({drive, info.serial_number, info.model_name});
      }
    } catch (...) {
      // this letter is skipped
    }
  }

  // Letters the records already hold are reserved first, so a matched letter never duplicates one
  // the library named.
  std::set<std::string> used;
  for (const DiskSmartData& record : records) {
    if (HasLetter(record)) used.insert(record.drive_letter.substr(0, 2));
  }
  const auto match = [&](auto field_of_record, auto field_of_candidate) {
    for (DiskSmartData& record : records) {
      const std::string& key = field_of_record(record);
      // Records already lettered, including those lettered by the serial pass, are skipped, as are
      // records whose key is empty.
      if (HasLetter(record) || key.empty()) continue;
      for (const LetterCandidate& candidate : candidates) {
        const std::string& other = field_of_candidate(candidate);
        if (!other.empty() && other == key && used.count(candidate.drive) == 0) {
          record.drive_letter = candidate.drive;
          used.insert(candidate.drive);
          break;
        }
      }
    }
  };
  // Serials are matched before models. Example: two letterless disks of one model with no serials
  // and one candidate of that model; the first record in order gets the letter, and the second
  // keeps its Disk name.
  match([](const DiskSmartData& r) -> const std::string& { return r.serial_number; },
        [](const LetterCandidate& c) -> const std::string& { return c.serial_number; });
  match([](const DiskSmartData& r) -> const std::string& { return r.device_model; },
        [](const LetterCandidate& c) -> const std::string& { return c.model; });
}

}  // namespace

std::vector<DiskSmartData> BuildDiskSmartData() {
  return BuildDiskSmartData([] { return std::make_unique<CdiSmartReader>(); },
                            [] { return std::make_unique<SmartReader>(); },
                            Kestrune::ConfigManager::Instance().GetSettings().enableSmartctl);
}

std::vector<DiskSmartData> BuildDiskSmartData(const CdiReaderFactory& make_cdi_reader,
                                              const SmartReaderFactory& make_smart_reader,
                                              bool enable_smartctl) {
  std::vector<DiskSmartData> records;
  // A missing factory is treated like an unusable library.
  std::unique_ptr<CdiSmartReader> library = make_cdi_reader ? make_cdi_reader() : nullptr;

  if (library && library->usable()) {
    const std::int32_t count = library->GetDiskCount();
    for (std::int32_t index = 0; index < count; ++index) {
      const SmartDriveInfo info = library->GetSmartData(index);
      DiskSmartData record = BaseRecord(info);
      const std::string& name = info.device_name;
      // Only the first two characters are kept, so "C:\" becomes "C:". A name without a colon
      // gives "Disk" plus the index, e.g. "Disk2".
      record.drive_letter = name.find(':') != std::string::npos ? name.substr(0, 2)
                                                                 : "Disk" + std::to_string(index);
      CountersFromAttributes(record);
      records.push_back(std::move(record));
    }
    if (enable_smartctl) {
      // Any exception escaping the letter matching is swallowed; letters assigned before it stay.
      try {
        AssignLetters(records, make_smart_reader);
      } catch (...) {
        // the records keep the letters they have
      }
    }
    return records;
  }

  // Without the library, smartctl is the only source, so disabling it yields an empty result.
  if (!enable_smartctl) return records;
  std::unique_ptr<SmartReader> reader;
  try {
    reader = WorkingSmartReader(make_smart_reader);
  } catch (...) {
    return records;
  }
  if (!reader) return records;
  for (char letter = kFirstLetter; letter <= kLastSmartctlOnlyLetter; ++letter) {
    const std::string drive = std::string(1, letter) + ":";
    try {
      const SmartDriveInfo info = reader->GetSmartData(drive);
      if (!info.smart_available) continue;
      DiskSmartData record = BaseRecord(info);
      record.drive_letter = drive;
      // Counters come from smartctl's own fields, not from attributes, so the crc, wear and media
      // fields stay 0 and ssd_life_left stays 100 on this path.
      record.reallocated_sectors = Bits32(info.reallocated_sectors);
      record.pending_sectors = Bits32(info.pending_sectors);
      record.uncorrectable_errors = Bits32(info.uncorrectable_errors);
      records.push_back(std::move(record));
    } catch (...) {
      // this drive is skipped
    }
  }
  return records;
}

}  // namespace Kestrune::Database
