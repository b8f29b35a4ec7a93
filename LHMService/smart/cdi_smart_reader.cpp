/*
 * Reads SMART values disk by disk through a table of library entries that a loader hands over, and
 * turns each disk's properties into a SmartDriveInfo record. The constructor runs Initialize once:
 * LoadLibrary fills table_, then an instance is created and started, with pauses on the injected
 * clock and several rounds of retries until the library reports disks. GetDiskCount, GetSmartData,
 * FindDiskIndex and GetSmartDataForDrive do nothing useful until usable() holds. Every text read
 * goes through ReadString, so the library gets back each string it hands out. The destructor is
 * the only place that destroys the instance.
 */
#include "LHMService/smart/cdi_smart_reader.h"

#include <cctype>
#include <chrono>

#include "Core/platform/base/utf8.h"

namespace kestrune::hardware {
namespace {

using std::chrono::milliseconds;

// kInitialFlags is passed to cdi_init_smart on the first start; kAllFlags sets every bit and is
// used only when the instance is re-created.
constexpr std::uint32_t kInitialFlags = 0x01FBFF81;
constexpr std::uint32_t kAllFlags = 0xFFFFFFFF;
// These bound start-up work: up to 10 disk indexes are updated before re-creating the instance and
// 4 after it, and at most 4 disks are peeked when disks are already present.
constexpr std::int32_t kStartupUpdateDisks = 10;
constexpr std::int32_t kRecreateUpdateDisks = 4;
constexpr std::int32_t kStartupPeekDisks = 4;
// 2^20, which turns the library's capacity in MiB into bytes.
constexpr std::uint64_t kMebibyte = 1048576;

// Property ids of the library.
constexpr std::int32_t kStringSerial = 0;
constexpr std::int32_t kStringFirmware = 1;
constexpr std::int32_t kStringModel = 2;
constexpr std::int32_t kStringDriveLetters = 3;
constexpr std::int32_t kStringInterface = 6;
// The ids belong to their getter: 1 means NVMe for cdi_get_bool but health for cdi_get_int. An id
// only makes sense together with the getter it is passed to.
constexpr std::int32_t kBoolNvme = 1;
constexpr std::int32_t kIntHealth = 1;
constexpr std::int32_t kIntPowerOnHours = 5;
constexpr std::int32_t kIntTemperature = 6;
constexpr std::int32_t kIntLifeLeft = 13;
constexpr std::int32_t kDwordCapacityMib = 0;
constexpr std::int32_t kDwordPowerCycles = 5;

// The match is a case-sensitive substring test against four spellings. For example, "PCIe NVMe"
// gives true and "Nvme" gives false.
bool NamesNvme(const std::string& text) {
  for (const char* mark : {"NVMe", "NVME", "nvme", "NVM Express"}) {
    if (text.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Runs one library call of a start-up loop; its exceptions end only that
// call.
template <typename Call>
void Guarded(Call call) {
  try {
    call();
  } catch (...) {
  }
}

}  // namespace

CdiLibraryLoader ProductionCdiLibraryLoader() {
  // Gives back an empty optional, so LoadLibrary records a load error and the reader never becomes
  // usable.
  return [] { return std::optional<CdiEntryTable>(); };
}

CdiSmartReader::CdiSmartReader() : CdiSmartReader(ProductionCdiLibraryLoader(), platform::SystemClock()) {}

CdiSmartReader::CdiSmartReader(CdiLibraryLoader loader, const platform::Clock& clock)
    : loader_(std::move(loader)), clock_(clock) {
  // The result of Initialize is discarded here. Callers learn the outcome only through usable(),
  // loaded and last_error.
  Initialize();
}

CdiSmartReader::~CdiSmartReader() {
  // The destroy call is guarded so that a throwing library call cannot escape the destructor.
  if (instance != nullptr && table_.cdi_destroy_smart) {
    Guarded([&] { table_.cdi_destroy_smart(instance); });
  }
  instance = nullptr;
  // Resetting table_ drops every function object, so no entry can be called after destruction.
  table_ = CdiEntryTable();
  module_loaded = false;
}

// Unlike usable(), this test does not need loaded, so Initialize can use it before it has
// completed.
bool CdiSmartReader::Ready() const { return instance != nullptr && static_cast<bool>(table_.cdi_get_disk_count); }

bool CdiSmartReader::LoadLibrary() {
  // A missing loader is treated exactly like a failed load.
  std::optional<CdiEntryTable> table = loader_ ? loader_() : std::nullopt;
  if (!table) {
    last_error = "Failed to load libcdi.dll";
    return false;
  }
  module_loaded = true;
  table_ = std::move(*table);
  // Six entries are required. The version, update, get_bool, get_dword and free_string entries may
  // be absent at this stage, although ReadDisk needs more of them.
  if (!table_.cdi_create_smart || !table_.cdi_destroy_smart || !table_.cdi_init_smart ||
      !table_.cdi_get_disk_count || !table_.cdi_get_string || !table_.cdi_get_int) {
    last_error = "Failed to load required CDI functions";
    // A partial table is discarded as a whole, so none of its entries is called later.
    table_ = CdiEntryTable();
    module_loaded = false;
    return false;
  }
  return true;
}

bool CdiSmartReader::Initialize() {
  // COM has no counterpart here: the step succeeds without ownership.
  com_owned = false;
  if (!LoadLibrary()) return false;

  instance = table_.cdi_create_smart();
  if (instance == nullptr) {
    last_error = "Failed to create CDI SMART structure";
    return false;
  }
  // If the init call throws, Initialize returns false with loaded still false. The created
  // instance stays set and is destroyed by the destructor.
  try {
    table_.cdi_init_smart(instance, kInitialFlags);
  } catch (...) {
    return false;
  }
  clock_.SleepFor(milliseconds(500));
  // The version entry is called only when present, and its value is discarded.
  if (table_.cdi_get_version) Guarded([&] { table_.cdi_get_version(); });

  // Marks the reader loaded. Every exit after this point returns true, even when no disk was ever
  // found.
  const auto complete = [this] {
    loaded = true;
    return true;
  };

  if (Ready()) {
    const std::int32_t count = table_.cdi_get_disk_count(instance);
    // Disks already present: the model and NVMe flag of the first four are read once. Any throw
    // ends only that disk's peek.
    if (count > 0) {
      for (std::int32_t i = 0; i < count && i < kStartupPeekDisks; ++i) {
        Guarded([&] {
          ReadString(i, kStringModel);
          if (table_.cdi_get_bool) table_.cdi_get_bool(instance, i, kBoolNvme);
        });
      }
      return complete();
    }
    // A negative count is accepted as complete, with no update rounds and no re-creation.
    if (count < 0) return complete();
  }

  // Updates indexes 0 to 9 in turn. The loop stops at the first update that reports nonzero while
  // the count is above 0. A throw skips only that index.
  if (table_.cdi_update_smart) {
    std::int32_t last_count = 0;
    for (std::int32_t i = 0; i < kStartupUpdateDisks; ++i) {
      bool done = false;
      Guarded([&] {
        if (table_.cdi_update_smart(instance, i) != 0) {
          last_count = table_.cdi_get_disk_count(instance);
          done = last_count > 0;
        }
      });
      if (done) return complete();
    }
    if (last_count < 0) return complete();
  }

  // Re-create the instance with every option and try again.
  table_.cdi_destroy_smart(instance);
  instance = table_.cdi_create_smart();
  // A null instance still completes: loaded becomes true, but usable() stays false.
  if (instance == nullptr) return complete();
  table_.cdi_init_smart(instance, kAllFlags);
  clock_.SleepFor(milliseconds(1000));
  if (table_.cdi_update_smart) {
    // Up to four rounds, with a 100 ms pause after each miss. The worst case is the 1000 ms pause
    // plus 400 ms.
    for (std::int32_t i = 0; i < kRecreateUpdateDisks; ++i) {
      bool found = false;
      Guarded([&] {
        found = table_.cdi_update_smart(instance, i) != 0 && Ready() &&
                table_.cdi_get_disk_count(instance) > 0;
      });
      if (found) break;
      clock_.SleepFor(milliseconds(100));
    }
  }
  // Any nonzero count completes here, negative ones included.
  if (Ready() && table_.cdi_get_disk_count(instance) != 0) return complete();
  // This last attempt is unguarded and its result is ignored; only the model read of disk 0
  // follows it.
  if (table_.cdi_update_smart) table_.cdi_update_smart(instance, 0);
  ReadString(0, kStringModel);
  return complete();
}

std::optional<std::string> CdiSmartReader::ReadString(std::int32_t index, std::int32_t property) {
  const char16_t* text = table_.cdi_get_string(instance, index, property);
  // A null text has nothing to hand back, so it is not freed.
  if (text == nullptr) return std::nullopt;
  std::string converted;
  try {
    converted = platform::WideToUtf8(std::u16string_view(text));
  } catch (...) {
    if (table_.cdi_free_string) table_.cdi_free_string(text);
    throw;
  }
  if (table_.cdi_free_string) table_.cdi_free_string(text);
  return converted;
}

std::int32_t CdiSmartReader::GetDiskCount() const {
  // Returns 0 when the reader is not usable, so loops over the count simply do not run.
  if (!usable() || !table_.cdi_get_disk_count) return 0;
  return table_.cdi_get_disk_count(instance);
}

SmartDriveInfo CdiSmartReader::GetSmartData(std::int32_t index) {
  // The index is checked against the live count. With 3 disks, index 3 or -1 yields a default
  // record.
  if (!usable() || !table_.cdi_get_disk_count || index < 0 || index >= table_.cdi_get_disk_count(instance)) {
    return SmartDriveInfo();
  }
  // The disk is updated before its properties are read, so each call returns fresh values.
  if (table_.cdi_update_smart) table_.cdi_update_smart(instance, index);
  return ReadDisk(index);
}

SmartDriveInfo CdiSmartReader::ReadDisk(std::int32_t index) {
  SmartDriveInfo info;
  // Five getters are needed. If any is absent, the default record comes back with smart_available
  // false.
  if (!table_.cdi_get_string || !table_.cdi_free_string || !table_.cdi_get_int || !table_.cdi_get_bool ||
      !table_.cdi_get_dword) {
    return info;
  }
  if (auto model = ReadString(index, kStringModel)) info.model_name = *model;
  if (auto serial = ReadString(index, kStringSerial)) info.serial_number = *serial;
  if (auto firmware = ReadString(index, kStringFirmware)) info.firmware_version = *firmware;
  // Either the interface text or the bool property can mark NVMe. Both only ever set the flag,
  // never clear it.
  if (auto interface = ReadString(index, kStringInterface); interface && NamesNvme(*interface)) {
    info.is_nvme = true;
  }
  if (table_.cdi_get_bool(instance, index, kBoolNvme) != 0) info.is_nvme = true;

  // Health 1 means passed, 2 or 3 mean failed, and any other value leaves SMART unavailable for
  // now.
  const std::int32_t health = table_.cdi_get_int(instance, index, kIntHealth);
  info.smart_available = true;
  if (health == 1) {
    info.smart_passed = true;
  } else if (health == 2 || health == 3) {
    info.smart_passed = false;
  } else {
    info.smart_available = false;
  }
  const std::int32_t temperature = table_.cdi_get_int(instance, index, kIntTemperature);
  // Only 1 to 99 are taken. A value of 0 or 100 and above leaves the temperature at 0.0.
  if (temperature >= 1 && temperature <= 99) info.temperature_current = temperature;
  const std::int32_t hours = table_.cdi_get_int(instance, index, kIntPowerOnHours);
  if (hours > 0) info.power_on_hours = static_cast<std::uint32_t>(hours);
  const std::uint32_t cycles = table_.cdi_get_dword(instance, index, kDwordPowerCycles);
  if (cycles != 0) info.power_cycles = cycles;
  const std::uint32_t capacity = table_.cdi_get_dword(instance, index, kDwordCapacityMib);
  // The product is computed in 64 bits: 1024 MiB gives 1073741824 bytes.
  if (capacity != 0) info.user_capacity_bytes = capacity * kMebibyte;
  if (info.is_nvme) {
    const std::int32_t life_left = table_.cdi_get_int(instance, index, kIntLifeLeft);
    // Used percentage is the complement of life left: 97 left gives 3 used.
    if (life_left > 0) info.percentage_used = static_cast<std::uint8_t>(100 - life_left);
  }
  // A model name or the NVMe flag marks SMART available even when the health value was unknown.
  if (!info.model_name.empty() || info.is_nvme) info.smart_available = true;
  return info;
}

std::int32_t CdiSmartReader::FindDiskIndex(std::string_view drive) {
  if (!usable() || !table_.cdi_get_string || !table_.cdi_free_string || !table_.cdi_get_disk_count) {
    return -1;
  }
  // Only the first character is used, upper-cased: "d:\" gives "D". An empty drive gives an empty
  // needle, which matches the first disk whose letters text exists.
  const std::string needle =
      drive.empty() ? std::string()
                    : std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive.front()))));
  const std::int32_t count = table_.cdi_get_disk_count(instance);
  for (std::int32_t i = 0; i < count; ++i) {
    const std::optional<std::string> letters = ReadString(i, kStringDriveLetters);
    // This is a substring test, so a letters text "CE" matches both "C" and "E".
    if (letters && letters->find(needle) != std::string::npos) return i;
  }
  return -1;
}

SmartDriveInfo CdiSmartReader::GetSmartDataForDrive(std::string_view drive) {
  if (const std::int32_t index = FindDiskIndex(drive); index >= 0) return GetSmartData(index);
  // Runs only when the library reports no disks: a single update of disk 0, then the search is
  // tried again.
  if (usable() && table_.cdi_update_smart && GetDiskCount() == 0) {
    Guarded([&] { table_.cdi_update_smart(instance, 0); });
    if (GetDiskCount() > 0) {
      if (const std::int32_t index = FindDiskIndex(drive); index >= 0) return GetSmartData(index);
      // The fallback is the first NVMe disk by index. Each disk gets a full update-and-read, and
      // the count is re-read every round.
      for (std::int32_t i = 0; i < GetDiskCount(); ++i) {
        SmartDriveInfo info = GetSmartData(i);
        if (info.is_nvme) return info;
      }
    }
  }
  // Nothing matched, so the record carries only the drive text as device_name.
  SmartDriveInfo info;
  info.device_name = std::string(drive);
  return info;
}

}  // namespace kestrune::hardware
