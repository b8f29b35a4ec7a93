#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Core/platform/base/clock.h"
#include "LHMService/smart/smart_drive_info.h"

namespace kestrune::hardware {

// The eleven entries of the SMART library, in its export order. An empty
// function is an absent entry. Texts are UTF-16, owned by the library
// until handed back through cdi_free_string.
struct CdiEntryTable {
  std::function<std::int32_t()> cdi_get_version;
  std::function<void*()> cdi_create_smart;
  std::function<void(void*)> cdi_destroy_smart;
  std::function<void(void*, std::uint32_t)> cdi_init_smart;
  std::function<std::int32_t(void*, std::int32_t)> cdi_update_smart;
  std::function<std::int32_t(void*)> cdi_get_disk_count;
  std::function<std::int32_t(void*, std::int32_t, std::int32_t)> cdi_get_bool;
  std::function<std::int32_t(void*, std::int32_t, std::int32_t)> cdi_get_int;
  std::function<std::uint32_t(void*, std::int32_t, std::int32_t)> cdi_get_dword;
  std::function<const char16_t*(void*, std::int32_t, std::int32_t)> cdi_get_string;
  std::function<void(const char16_t*)> cdi_free_string;
};

// Hands over the entry table of a loaded SMART library, or nothing. Linux
// has no such library: the production loader loads nothing and opens no
// file, so the reader is never usable there and only tests drive it. A
// loader added later must take an absolute program-folder path that passes
// platform::IsTrustedFile, and must not change the process's privileges.
using CdiLibraryLoader = std::function<std::optional<CdiEntryTable>()>;
CdiLibraryLoader ProductionCdiLibraryLoader();

// SMART readings through the SMART library, disk by disk. Construction runs
// the library's start-up (with its fixed pauses on `clock`); the reader is
// usable when `loaded` is true and an instance exists.
//
// Threading: not synchronised; one owner thread at a time.
class CdiSmartReader {
 public:
  CdiSmartReader();  // the production loader and clock
  CdiSmartReader(CdiLibraryLoader loader, const platform::Clock& clock);
  virtual ~CdiSmartReader();
  CdiSmartReader(const CdiSmartReader&) = delete;
  CdiSmartReader& operator=(const CdiSmartReader&) = delete;

  bool Initialize();
  bool LoadLibrary();
  // Virtual so that tests of the SMART rows can script the records.
  virtual std::int32_t GetDiskCount() const;
  virtual SmartDriveInfo GetSmartData(std::int32_t index);
  SmartDriveInfo ReadDisk(std::int32_t index);
  std::int32_t FindDiskIndex(std::string_view drive);
  SmartDriveInfo GetSmartDataForDrive(std::string_view drive);

  bool usable() const { return loaded && instance != nullptr; }
  const CdiEntryTable& entries() const { return table_; }

  bool module_loaded = false;  // a library is loaded
  void* instance = nullptr;
  bool loaded = false;
  bool com_owned = false;  // no COM here: start-up never owns it
  std::string last_error;

 private:
  bool Ready() const;
  std::optional<std::string> ReadString(std::int32_t index, std::int32_t property);

  CdiLibraryLoader loader_;
  const platform::Clock& clock_;
  CdiEntryTable table_;
};

}  // namespace kestrune::hardware
