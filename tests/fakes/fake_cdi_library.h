/*
 * Fakes the SMART library behind CdiSmartReader. Loader returns a closure that builds an entry
 * table from Table, and the table's callables read the public fields at call time, so a test may
 * change disks, throwing or absent after loading. Each present entry except cdi_free_string goes
 * through Call, which logs its name and throws when that name is in throwing. The strings_out and
 * strings_back counters let a test compare the texts handed out with those freed.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "LHMService/smart/cdi_smart_reader.h"

namespace kestrune::testing {

// One disk as the fake SMART library reports it.
struct FakeCdiDisk {
  std::u16string model;
  std::u16string serial;
  std::u16string firmware;
  std::u16string letters;    // string property 3, such as u"C: D:"
  std::u16string interface;  // string property 6
  std::int32_t health = 1;   // int property 1
  std::int32_t temperature = 0;
  std::int32_t power_on_hours = 0;
  std::int32_t life_left = 0;  // int property 13
  std::uint32_t capacity_mib = 0;
  std::uint32_t power_cycles = 0;
  bool nvme = false;  // bool property 1
};

// A SMART library for CdiSmartReader: answers from `disks`, records every
// call by entry name, throws from the entries named in `throwing`, leaves
// out those in `absent`, and counts the texts it hands out and gets back.
//
// Threading: one test thread.
class FakeCdiLibrary {
 public:
  std::vector<FakeCdiDisk> disks;
  std::set<std::string> throwing;
  std::set<std::string> absent;
  // -2 means "report the size of disks". Any other value is reported as is, even one larger than
  // disks; reads past the end then get the default disk.
  std::int32_t reported_count = -2;  // -2: the size of `disks`
  std::vector<std::string> calls;
  int strings_out = 0;
  int strings_back = 0;

  hardware::CdiLibraryLoader Loader() {
    // The closure captures this, so the fake must outlive every reader that loads through it.
    return [this] { return std::optional<hardware::CdiEntryTable>(Table()); };
  }

  hardware::CdiEntryTable Table() {
    hardware::CdiEntryTable table;
    // The fake itself is the smart handle that cdi_create_smart returns; the other entries ignore
    // the handle they are given.
    void* const handle = this;
    // The comma operator records the call, which may throw, and then yields 1.
    if (Present("cdi_get_version")) table.cdi_get_version = [this] { return Call("cdi_get_version"), 1; };
    if (Present("cdi_create_smart")) table.cdi_create_smart = [this, handle] { return Call("cdi_create_smart"), handle; };
    if (Present("cdi_destroy_smart")) table.cdi_destroy_smart = [this](void*) { Call("cdi_destroy_smart"); };
    if (Present("cdi_init_smart")) table.cdi_init_smart = [this](void*, std::uint32_t) { Call("cdi_init_smart"); };
    if (Present("cdi_update_smart")) {
      table.cdi_update_smart = [this](void*, std::int32_t) { return Call("cdi_update_smart"), 1; };
    }
    if (Present("cdi_get_disk_count")) {
      table.cdi_get_disk_count = [this](void*) {
        Call("cdi_get_disk_count");
        return reported_count == -2 ? static_cast<std::int32_t>(disks.size()) : reported_count;
      };
    }
    if (Present("cdi_get_bool")) {
      table.cdi_get_bool = [this](void*, std::int32_t i, std::int32_t) {
        Call("cdi_get_bool");
        return Disk(i).nvme ? 1 : 0;
      };
    }
    if (Present("cdi_get_int")) {
      table.cdi_get_int = [this](void*, std::int32_t i, std::int32_t id) {
        Call("cdi_get_int");
        const FakeCdiDisk& d = Disk(i);
        switch (id) {
          case 1: return d.health;
          case 5: return d.power_on_hours;
          case 6: return d.temperature;
          case 13: return d.life_left;
          default: return 0;
        }
      };
    }
    if (Present("cdi_get_dword")) {
      table.cdi_get_dword = [this](void*, std::int32_t i, std::int32_t id) {
        Call("cdi_get_dword");
        // A dword id of 0 gives capacity_mib, 5 gives power_cycles, and any other id gives 0.
        return id == 0 ? Disk(i).capacity_mib : id == 5 ? Disk(i).power_cycles : 0u;
      };
    }
    if (Present("cdi_get_string")) {
      table.cdi_get_string = [this](void*, std::int32_t i, std::int32_t id) -> const char16_t* {
        Call("cdi_get_string");
        const FakeCdiDisk& d = Disk(i);
        // Ids 0, 1, 2, 3 and 6 map to serial, firmware, model, letters and interface. Other ids
        // return null and are not counted in strings_out.
        const std::u16string* text = id == 0 ? &d.serial : id == 1 ? &d.firmware : id == 2 ? &d.model
                                   : id == 3 ? &d.letters : id == 6 ? &d.interface : nullptr;
        if (text == nullptr) return nullptr;
        // Each text is a fresh null-terminated heap copy. It stays allocated until cdi_free_string
        // deletes it, so unequal counters after a run show texts that were never handed back.
        auto* copy = new char16_t[text->size() + 1];
        text->copy(copy, text->size());
        copy[text->size()] = u'\0';
        ++strings_out;
        return copy;
      };
    }
    if (Present("cdi_free_string")) {
      // This entry skips Call, so it is never listed in calls and never throws.
      table.cdi_free_string = [this](const char16_t* text) {
        ++strings_back;
        delete[] text;
      };
    }
    return table;
  }

  int CallCount(const std::string& entry) const {
    int count = 0;
    for (const std::string& call : calls) count += call == entry ? 1 : 0;
    return count;
  }

 private:
  // An entry named in absent stays empty in the table, as if the library did not export it.
  bool Present(const std::string& entry) const { return absent.count(entry) == 0; }
  void Call(const std::string& entry) {
    calls.push_back(entry);
    if (throwing.count(entry) != 0) throw std::runtime_error(entry + " failed");
  }
  const FakeCdiDisk& Disk(std::int32_t index) const {
    // Negative or out-of-range indexes read this default disk, with empty strings, health 1 and
    // zero numbers.
    static const FakeCdiDisk none;
    return index >= 0 && static_cast<std::size_t>(index) < disks.size() ? disks[static_cast<std::size_t>(index)] : none;
  }
};

}  // namespace kestrune::testing
