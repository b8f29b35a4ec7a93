// The fixed tables of the memory detector: vendor identification and the
// type and package code tables.
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Core/hardware-monitoring/memory/wmi_memory_detector.h"

namespace kestrune::hardware {
namespace {

using NameTable = std::map<std::string, std::string, std::less<>>;

// A vendor and the keys (codes or prefixes) that name it.
struct VendorKeys {
  const char* vendor;
  std::vector<const char*> keys;
};

// Each key becomes a map entry naming its row's vendor. emplace keeps the first entry when a key
// repeats, so an earlier row would win over a later one. Lookups are exact and case-sensitive, and
// std::less<> lets callers search with a std::string_view without copying.
NameTable BuildTable(const std::vector<VendorKeys>& rows) {
  NameTable table;
  for (const auto& row : rows) {
    for (const char* key : row.keys) table.emplace(key, row.vendor);
  }
  return table;
}

// Every key of every vendor; built once.
const NameTable& JedecTable() {
  // The function-local static is built on first call, and C++ makes that initialisation
  // thread-safe. Keys run from two hex digits to long "7F"-prefixed chains and a few non-hex
  // texts, all matched whole by JedecIdToManufacturer.
  static const NameTable table = BuildTable({
        {"Samsung", {"CE", "80CE"}},
        {"SK hynix", {"AD", "80AD"}},
        {"Micron Technology", {"2C", "802C"}},
        {"Nanya Technology", {"0B", "830B"}},
        {"Winbond", {"DA"}},
        {"Elpida", {"FE", "7F7FFE"}},
        {"Rambus", {"40"}},
        {"Infineon", {"C1"}},
        {"AMD", {"01"}},
        {"AMI", {"02"}},
        {"Fairchild", {"83"}},
        {"Fujitsu", {"04"}},
        {"Harris", {"86"}},
        {"Hitachi", {"07"}},
        {"Intel", {"89"}},
        {"Mostek", {"0D"}},
        {"Motorola/Freescale", {"0E"}},
        {"National Semiconductor", {"8F"}},
        {"NEC", {"10"}},
        {"Texas Instruments", {"97"}},
        {"Toshiba", {"98"}},
        {"Xilinx", {"A9"}},
        {"Zilog", {"B0"}},
        {"Mitsubishi", {"1C"}},
        {"STMicroelectronics", {"20"}},
        {"SST", {"BF"}},
        {"VLSI Technology", {"B7"}},
        {"Atmel", {"1F"}},
        {"Lattice Semiconductor", {"C2"}},
        {"NCR", {"23"}},
        {"Wafer Scale Integration", {"94"}},
        {"IBM", {"A4"}},
        {"Tristar", {"25"}},
        {"Visic", {"26"}},
        {"Intl. CMOS Technology", {"A7"}},
        {"SSSI", {"A8"}},
        {"Microchip Technology", {"29"}},
        {"Ricoh", {"2A"}},
        {"VLSI", {"AB"}},
        {"Kingston", {"7F98", "80F2"}},
        {"Transcend", {"7F4F", "4F"}},
        {"Smart Modular", {"7F94"}},
        {"Qlogic", {"7F97"}},
        {"Eon Silicon", {"7F1C"}},
        {"ISD", {"7F9E"}},
        {"LSI Logic", {"7F10"}},
        {"Corsair", {"7F7F9E", "9E", "B404"}},
        {"Viking", {"7F7F40"}},
        {"Apacer", {"7F7F45", "45", "B604"}},
        {"Marvell", {"7F7F11"}},
        {"Super Talent", {"7F7FB3"}},
        {"Mushkin", {"7F7FB2", "B2", "B904"}},
        {"Nanya", {"7F7F7F0B"}},
        {"ASint", {"7F7F7F65"}},
        {"Datarath", {"7F7F7FB1"}},
        {"GeIL", {"7F7F7F3F", "3F", "B504"}},
        {"PNY", {"7F7F7F40", "B805"}},
        {"ADATA", {"7F7F7F7F04", "98B5"}},
        {"PQI", {"7F7F7F7F7F"}},
        {"Team Group", {"7F7F7F7FEF", "EF"}},
        {"Zeppelin", {"7F7F7F7FB0"}},
        {"Patriot Memory", {"7F7F7F7F7F02", "9B85"}},
        {"Crucial Technology", {"7F7F7F7F7F9B"}},
        {"Crucial", {"9B"}},
        {"OCZ", {"7F7F7F7F7F34", "34"}},
        {"Gigaram", {"7F7F7F7F7F10"}},
        {"G.Skill", {"B02A"}},
        {"Ramaxel", {"7F7F7F7F7F7F43", "43"}},
        {"V-Color", {"7F7F7F7F7F7F6C", "6C"}},
        {"KingMax", {"7F7F7F7F7F7F64", "64"}},
        {"Lexar", {"C104"}},
        {"GoodRAM", {"C204"}},
        {"OLOy", {"C304"}},
        {"Silicon Power", {"C404"}},
        {"KLEVV", {"C504"}},
        {"Avexir", {"C604"}},
        {"Qimonda (Infineon)", {"AD00"}},
        {"Dell (OEM)", {"A699", "A79", "A80", "A81", "SNP"}},
        {"HP (OEM)", {"HMT", "P", "7"}},
  });
  return table;
}

const NameTable& PartNumberTable() {
  // The order of prefixes here does not matter: PartNumberToBrand scans every entry and keeps the
  // longest one the part number starts with.
  static const NameTable table = BuildTable({
        {"G.Skill", {"F4-", "F5-"}},
        {"Kingston", {"KVR", "KSM", "KCP", "KHX"}},
        {"HyperX", {"HX"}},
        {"Kingston Fury", {"KF"}},
        {"Crucial", {"CT", "BLS"}},
        {"Crucial Ballistix", {"BL"}},
        {"Micron", {"MTA"}},
        {"SK hynix", {"HMA", "HMC", "HMAA"}},
        {"Samsung", {"M378", "M471", "M47"}},
        {"Corsair", {"CM", "CMK", "CMW", "CMT"}},
        {"TeamGroup", {"TH", "TED", "TF"}},
        {"Team", {"TL"}},
        {"ADATA", {"AD"}},
        {"ADATA XPG", {"AX", "AX4"}},
        {"Patriot", {"P"}},
        {"Patriot Viper", {"PV"}},
        {"GeIL", {"GL", "G"}},
        {"Apacer", {"EK", "AH"}},
        {"Transcend", {"TS", "JM"}},
        {"Nanya", {"NT"}},
        {"PNY", {"MD", "8G"}},
        {"Mushkin", {"MES", "M"}},
        {"Lexar", {"LD"}},
        {"GoodRAM", {"GR"}},
        {"OLOy", {"MD4", "ND4"}},
        {"Silicon Power", {"SP"}},
        {"Klevv", {"KLE"}},
        {"Avexir", {"AV"}},
        {"Elixir (Nanya)", {"EL"}},
        {"V7", {"V7"}},
        {"Qimonda", {"Q"}},
        {"VisionTek", {"V"}},
        {"Thermaltake", {"TM"}},
        {"Dell (OEM)", {"A699", "SNP"}},
        {"HP (OEM)", {"HMT"}},
        {"Hynix", {"HM"}},
  });
  return table;
}

// Exact, case-sensitive membership, so both spellings "ADATA" and "Adata" are listed. A name found
// here is kept as the module maker in preference to any chip maker found in the same
// identification.
bool IsModuleMaker(std::string_view name) {
  static const std::set<std::string, std::less<>> makers = {
      "Kingston", "Corsair", "G.Skill", "Crucial", "ADATA", "Adata", "Team Group", "Patriot Memory",
      "Patriot", "PNY", "Ramaxel", "V-Color", "GeIL", "Mushkin", "Smart Modular", "Transcend",
      "Apacer", "Silicon Power", "KLEVV", "GoodRAM", "OLOy", "Lexar", "HyperX", "Kingston Fury"};
  return makers.contains(name);
}

// Only these six names count as chip makers. "Nanya", which the longer JEDEC key gives, is not
// among them.
bool IsChipMaker(std::string_view name) {
  static const std::set<std::string, std::less<>> makers = {
      "Samsung", "SK hynix", "Micron Technology", "Nanya Technology", "Winbond", "Elpida"};
  return makers.contains(name);
}

std::string UpperCase(std::string_view text) {
  std::string upper(text);
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// The pointer refers into a static table, so it stays valid for the life of the program. nullptr
// means no exact key matched.
const std::string* Find(const NameTable& table, std::string_view key) {
  const auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// An identification rather than a readable name: only hexadecimal digits
// once spaces, '-' and ':' are removed, at least two of them.
bool LooksLikeIdentification(std::string_view text) {
  // Empty text or a single digit fails the two-digit minimum. "80 CE" passes with four digits. Any
  // non-hex character, such as the 'M' of "Micron", rejects the text at once.
  std::size_t digits = 0;
  for (const char c : text) {
    if (c == ' ' || c == '-' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    ++digits;
  }
  return digits >= 2;
}

std::string CodeTableText(std::uint16_t code, const char* const* table, std::size_t size) {
  // Codes past the end and nullptr holes give "Unknown (<code>)". Code 0 of a table whose first
  // entry is "Unknown" gives plain "Unknown", and ResolveMemoryType treats that as unresolved.
  if (code < size && table[code] != nullptr) return table[code];
  return "Unknown (" + std::to_string(code) + ")";
}

}  // namespace

std::string JedecIdToManufacturer(std::string_view id) {
  if (id.empty() || id == "Unknown") return "Unknown";
  std::string key(id);
  // Long ids are reduced to a four-character key. Repeated halves collapse, so "80CE80CE" becomes
  // "80CE". Otherwise text before an inner "0000" is kept, so "802C00000000" becomes "802C", which
  // maps to Micron Technology.
  if (key.size() >= 8) {
    if (key.substr(0, 4) == key.substr(key.size() - 4)) {
      key = key.substr(0, 4);
    } else if (const auto n = key.find("0000"); n != std::string::npos && n > 0 && n < key.size() - 4) {
      const std::string head = key.substr(0, n);
      const std::string tail = key.substr(n + 4);
      if (!head.empty() && head != "0000") {
        key = head;
      } else if (!tail.empty() && tail != "0000") {
        key = tail;
      }
    }
  }
  // A four-character key with a "00" lead drops it: "0098" becomes "98", which maps to Toshiba.
  if (id.size() >= 4 && key.size() == 4 && key.starts_with("00")) key = key.substr(2);
  const NameTable& table = JedecTable();
  if (const auto* name = Find(table, key)) return *name;
  const std::string upper = UpperCase(key);
  // The second lookup is for lower-case input: "ce" misses exactly but matches as "CE", which maps
  // to Samsung.
  if (const auto* name = Find(table, upper)) return *name;
  if (key.size() == 2) {
    // A bare two-digit key also tries its "80"-led form: "F2" misses, then "80F2" maps to
    // Kingston.
    if (const auto* name = Find(table, "80" + upper)) return *name;
  }
  // The last try is the untouched input, in case the reductions above changed a key that the table
  // holds whole.
  if (const auto* name = Find(table, id)) return *name;
  return "Unknown";
}

std::string NormalizeMemoryManufacturer(std::string_view text) {
  if (text.empty() || text == "Unknown") return "Unknown";
  // Readable names ("Micron Technology") are not decoded: their letters
  // a-f would read as digits of another maker's code.
  if (!LooksLikeIdentification(text)) return "Unknown";
  // Separators are dropped and the hex digits are upper-cased, so "9e-ce" reads as "9ECE". A
  // trailing odd digit is ignored by the pair loop below.
  std::string digits;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  if (digits.size() < 2) return "Unknown";
  std::string module_maker, chip_maker, continuation;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const std::string byte = digits.substr(i, 2);
    if (byte == "00") continue;
    // "7F" bytes are gathered as a prefix that every later byte is also tried with. The prefix is
    // never reset within one identification.
    if (byte == "7F") {
      continuation += "7F";
      continue;
    }
    std::vector<std::string> candidates = {byte, "80" + byte};
    if (!continuation.empty()) {
      candidates.push_back(continuation + byte);
      candidates.push_back(continuation + "80" + byte);
    }
    // A candidate may match both a module maker and a chip maker. The first module maker found is
    // kept, but each new chip maker replaces the previous one. For "9E CE", "9E" gives Corsair and
    // "CE" gives Samsung, so the result is "Corsair (ICs: Samsung)". For "80CE", "80" finds
    // nothing and the result is "Samsung". Names in neither set, such as "Intel", are dropped.
    for (const auto& candidate : candidates) {
      const std::string name = JedecIdToManufacturer(candidate);
      if (name == "Unknown") continue;
      if (module_maker.empty() && IsModuleMaker(name)) module_maker = name;
      if (IsChipMaker(name)) chip_maker = name;
    }
  }
  if (!module_maker.empty()) {
    if (chip_maker.empty() || chip_maker == module_maker) return module_maker;
    return module_maker + " (ICs: " + chip_maker + ")";
  }
  return chip_maker.empty() ? "Unknown" : chip_maker;
}

std::string PartNumberToBrand(std::string_view part_number) {
  // The match is case-sensitive and the longest prefix wins. "HMT351" matches both "HM" (Hynix)
  // and "HMT" (HP (OEM)), and the three-character prefix gives "HP (OEM)". "F4-3200C16" gives
  // "G.Skill".
  if (part_number.size() < 2 || part_number == "Unknown") return "Unknown";
  const std::string* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [prefix, vendor] : PartNumberTable()) {
    if (prefix.size() > best_length && part_number.starts_with(prefix)) {
      best = &vendor;
      best_length = prefix.size();
    }
  }
  return best ? *best : "Unknown";
}

// The raw text is tried in order: decoded as an identification, looked up whole, then the part
// number is tried. If all of these fail, the raw text itself is returned when it is at least three
// characters and not "0000", "None" or "Unknown". For example, "Kingston" fails the first two
// steps and, with an unmatched part number, is returned as it stands.
std::string ResolveMemoryManufacturer(std::string_view raw, std::string_view part_number) {
  std::string manufacturer = "Unknown";
  if (const std::string m = NormalizeMemoryManufacturer(raw); m != "Unknown") manufacturer = m;
  if (manufacturer == "Unknown" || manufacturer.empty()) {
    if (const std::string j = JedecIdToManufacturer(raw); j != "Unknown") manufacturer = j;
  }
  if (manufacturer == "Unknown" || manufacturer.empty()) {
    if (const std::string p = PartNumberToBrand(part_number); p != "Unknown") {
      manufacturer = p;
    } else if (raw.empty() || raw == "Unknown" || raw == "0000" || raw == "None" || raw.size() < 3) {
      manufacturer = "Unknown";
    } else {
      manufacturer = std::string(raw);
    }
  }
  return manufacturer;
}

std::string MemoryTypeName(std::uint16_t code) {
  // The array index is the code. The nullptr at 23 makes that code read "Unknown (23)".
  static constexpr const char* kNames[] = {
      "Unknown", "Other", "DRAM", "Synchronous DRAM", "Cache DRAM", "EDO", "EDRAM", "VRAM", "SRAM",
      "RAM", "ROM", "Flash", "EEPROM", "FEPROM", "EPROM", "CDRAM", "3DRAM", "SDRAM", "SGRAM",
      "RDRAM", "DDR", "DDR2", "DDR2 FB-DIMM", nullptr, "DDR3", "FBD2", "DDR4", "LPDDR", "LPDDR2",
      "LPDDR3", "LPDDR4", "Logical non-volatile device", "HBM", "HBM2", "DDR5", "LPDDR5"};
  return CodeTableText(code, kNames, std::size(kNames));
}

std::string SmbiosMemoryTypeName(std::uint16_t code) {
  // In this table code 2 is the one that reads "Unknown". Code 0 reads "Unknown (0)", but
  // ResolveMemoryType never looks up 0 here.
  static constexpr const char* kNames[] = {
      nullptr, "Other", "Unknown", "DRAM", "EDRAM", "VRAM", "SRAM", "RAM", "ROM", "Flash", "EEPROM",
      "FEPROM", "EPROM", "CDRAM", "3DRAM", "SDRAM", "SGRAM", "RDRAM", "DDR", "DDR2", "DDR2 FB-DIMM",
      nullptr, nullptr, nullptr, "DDR3", "FBD2", "DDR4", "LPDDR", "LPDDR2", "LPDDR3", "LPDDR4",
      "Logical non-volatile device", "HBM", "HBM2", "DDR5", "LPDDR5", "HBM3"};
  return CodeTableText(code, kNames, std::size(kNames));
}

std::string FormFactorName(std::uint16_t code) {
  static constexpr const char* kNames[] = {
      "Unknown", "Other", "SIP", "DIP", "ZIP", "SOJ", "Proprietary", "SIMM", "DIMM", "TSOP", "PGA",
      "RIMM", "SODIMM", "SRIMM", "SMD", "SSMP", "QFP", "TQFP", "SOIC", "LCC", "PLCC", "BGA",
      "FPBGA", "LGA"};
  return CodeTableText(code, kNames, std::size(kNames));
}

std::string ResolveMemoryType(std::uint16_t memory_type, std::uint16_t smbios_memory_type,
                              std::string_view part_number) {
  std::string type = MemoryTypeName(memory_type);
  // The fallbacks run only when the text is exactly "Unknown". An out-of-table "Unknown (40)" ends
  // resolution as it is. For example, type 0 with SMBIOS 26 gives "DDR4".
  if (type == "Unknown" && smbios_memory_type != 0) type = SmbiosMemoryTypeName(smbios_memory_type);
  if (type == "Unknown" && !part_number.empty()) {
    auto has = [&](std::string_view s) { return part_number.find(s) != std::string_view::npos; };
    // DDR5 is checked before DDR4, and the search is case-sensitive. "F5-6000J3036F16G" gives
    // "DDR5" through its prefix, and a part number mentioning none of the four generations keeps
    // "Unknown".
    if (has("DDR5") || part_number.starts_with("F5-")) return "DDR5";
    if (has("DDR4") || part_number.starts_with("F4-")) return "DDR4";
    if (has("DDR3")) return "DDR3";
    if (has("DDR2")) return "DDR2";
  }
  return type;
}

}  // namespace kestrune::hardware
