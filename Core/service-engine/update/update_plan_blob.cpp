/*
 * Converts update plan records to and from a flat binary blob in which every integer is four
 * little-endian bytes and every string is a four-byte length followed by its bytes.
 * MakePlanBlobRecord turns one manifest component into a record. WritePlanBlob lays out the magic,
 * the format version, the updates folder three times, the record count and then the records.
 * ReadPlanBlob walks the same layout with PlanBlobCursor, which keeps only the first fault, so the
 * error it hands back names where parsing stopped. Reading refuses a blob whose three folders
 * differ, whose counts outrun the bytes left, or which has bytes after the last record.
 */
#include "Core/service-engine/update/update_plan_blob.h"

#include <algorithm>
#include <utility>

#include "Core/service-engine/update/update_utils.h"

namespace Kestrune {

namespace {

// Writes the low byte first, so 0x01020304 becomes the bytes 04 03 02 01, the order U32 reads
// back.
void AppendBlobU32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void AppendBlobString(std::string& out, std::string_view text) {
  // The count is the low 32 bits of the length, as the format defines it.
  AppendBlobU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

void AppendBlobList(std::string& out, const std::vector<std::string>& names) {
  AppendBlobU32(out, static_cast<std::uint32_t>(names.size()));
  for (const std::string& name : names) AppendBlobString(out, name);
}

// Keeps a list from naming a service twice when the manifest already lists it.
void AppendWhereMissing(std::vector<std::string>& names, const char* name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

// The smallest record: component, unpack flag, the counts of four empty
// strings and of two empty lists, and the desktop flag.
constexpr std::size_t kSmallestBlobRecord = 4 + 1 + 4 * 4 + 4 + 4 + 4;

// Reads the blob front to back; the first fault stops it.
class PlanBlobCursor {
 public:
  explicit PlanBlobCursor(std::string_view bytes) : rest_(bytes) {}

  // Returns false so a reader can write `return Fail(...)`; a later fault never replaces the first
  // reason.
  bool Fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }
  const std::string& error() const { return error_; }
  std::size_t left() const { return rest_.size(); }

  // On a shortfall nothing is consumed and `out` is left untouched; on success `out` is a view
  // into the caller's bytes, so those must outlive it.
  bool Bytes(std::size_t count, std::string_view& out, const char* what) {
    if (count > rest_.size()) {
      return Fail(std::string(what) + " needs " + std::to_string(count) + " bytes, " +
                  std::to_string(rest_.size()) + " left");
    }
    out = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return true;
  }
  bool U32(std::uint32_t& out, const char* what) {
    std::string_view raw;
    if (!Bytes(4, raw, what)) return false;
    out = 0;
    // Starts at the last byte and shifts left, so raw[0] ends in the lowest eight bits, matching
    // AppendBlobU32.
    for (int i = 3; i >= 0; --i) out = (out << 8) | static_cast<unsigned char>(raw[i]);
    return true;
  }
  // A `width` of 1 reads the one-byte unpack flag, any other width a four-byte value like the
  // desktop flag; a value above 1 is refused rather than taken as true.
  bool Flag(bool& out, std::size_t width, const char* what) {
    std::uint32_t value = 0;
    if (width == 1) {
      std::string_view raw;
      if (!Bytes(1, raw, what)) return false;
      value = static_cast<unsigned char>(raw[0]);
    } else if (!U32(value, what)) {
      return false;
    }
    if (value > 1) return Fail(std::string(what) + " is " + std::to_string(value) + ", not 0 or 1");
    out = value == 1;
    return true;
  }
  bool String(std::string& out, const char* what) {
    std::uint32_t count = 0;
    std::string_view raw;
    // A length larger than the bytes left fails in Bytes before anything is copied.
    if (!U32(count, what) || !Bytes(count, raw, what)) return false;
    out.assign(raw);
    return true;
  }
  bool List(std::vector<std::string>& out, const char* what) {
    std::uint32_t count = 0;
    if (!U32(count, what)) return false;
    // Each name takes at least its count's 4 bytes.
    if (count > rest_.size() / 4) {
      return Fail(std::string(what) + " count " + std::to_string(count) + " exceeds the bytes left");
    }
    // Sized only after the check, so a huge count in a short blob cannot allocate; with 10 bytes
    // left at most 2 names pass.
    out.resize(count);
    for (std::string& name : out) {
      if (!String(name, what)) return false;
    }
    return true;
  }

 private:
  std::string_view rest_;
  std::string error_;
};

// Fields are read in the writer's order; the program string follows only when the desktop flag is
// 1 and must equal kPlanBlobDesktopProgram.
bool ReadBlobRecord(PlanBlobCursor& cursor, PlanBlobRecord& record) {
  if (!cursor.U32(record.component, "component") || !cursor.Flag(record.unpack, 1, "unpack flag") ||
      !cursor.String(record.package, "package") || !cursor.String(record.target, "target") ||
      !cursor.String(record.digest, "digest") || !cursor.String(record.version, "version") ||
      !cursor.List(record.stop_services, "stop services") ||
      !cursor.List(record.start_services, "start services") ||
      !cursor.Flag(record.desktop, 4, "desktop flag")) {
    return false;
  }
  if (!record.desktop) return true;
  std::string program;
  if (!cursor.String(program, "desktop program")) return false;
  if (program != kPlanBlobDesktopProgram) return cursor.Fail("desktop program is not Kestrune.exe");
  return true;
}

}  // namespace

// A relative target is joined to `install_root` but not made canonical here; the digest becomes
// hex only when the manifest holds exactly 32 bytes, otherwise it stays empty.
PlanBlobRecord MakePlanBlobRecord(const kestrune::update::Component& component,
                                  const std::filesystem::path& package,
                                  const std::filesystem::path& install_root) {
  const kestrune::update::InstallSpec& install = component.install();
  PlanBlobRecord record;
  record.component = static_cast<std::uint32_t>(component.name());
  record.unpack = install.type() == "unzip-replace";
  record.package = package.native();
  const std::filesystem::path target(install.target());
  record.target = (target.is_absolute() ? target : install_root / target).native();
  if (component.sha256().size() == 32) record.digest = BytesToHex(component.sha256());
  record.version = component.version();
  record.stop_services.assign(install.stop_services().begin(), install.stop_services().end());
  record.start_services.assign(install.start_services().begin(), install.start_services().end());
  if (component.name() == kestrune::update::LHM) {
    // The companion runs beside the service and ends with it.
    for (auto* names : {&record.stop_services, &record.start_services}) {
      AppendWhereMissing(*names, "KestruneService");
      AppendWhereMissing(*names, "KestruneLHMService");
    }
  }
  record.desktop = component.name() == kestrune::update::DESKTOP;
  return record;
}

// The order written here is the one ReadPlanBlob and ReadBlobRecord expect, so a change on one
// side needs the same change on the other.
std::string WritePlanBlob(const PlanBlob& blob) {
  std::string out;
  out.append(kPlanBlobMagic);
  AppendBlobU32(out, kPlanBlobVersion);
  // The reader requires all three copies to be equal.
  for (int i = 0; i < 3; ++i) AppendBlobString(out, blob.updates_folder);
  AppendBlobU32(out, static_cast<std::uint32_t>(blob.records.size()));
  for (const PlanBlobRecord& record : blob.records) {
    AppendBlobU32(out, record.component);
    out.push_back(record.unpack ? '\1' : '\0');
    AppendBlobString(out, record.package);
    AppendBlobString(out, record.target);
    AppendBlobString(out, record.digest);
    AppendBlobString(out, record.version);
    AppendBlobList(out, record.stop_services);
    AppendBlobList(out, record.start_services);
    AppendBlobU32(out, record.desktop ? 1 : 0);
    if (record.desktop) AppendBlobString(out, kPlanBlobDesktopProgram);
  }
  return out;
}

// `error` may be null; when given, it receives the cursor's first fault on failure.
std::optional<PlanBlob> ReadPlanBlob(std::string_view bytes, std::string* error) {
  PlanBlobCursor cursor(bytes);
  PlanBlob blob;
  const auto fail = [&]() -> std::optional<PlanBlob> {
    if (error) *error = cursor.error();
    return std::nullopt;
  };
  std::string_view magic;
  if (!cursor.Bytes(kPlanBlobMagic.size(), magic, "magic")) return fail();
  if (magic != kPlanBlobMagic) {
    cursor.Fail("bad magic");
    return fail();
  }
  std::uint32_t version = 0;
  if (!cursor.U32(version, "format version")) return fail();
  if (version != kPlanBlobVersion) {
    cursor.Fail("format version " + std::to_string(version) + " is not 1");
    return fail();
  }
  std::string second;
  std::string third;
  if (!cursor.String(blob.updates_folder, "first folder") ||
      !cursor.String(second, "second folder") || !cursor.String(third, "third folder")) {
    return fail();
  }
  if (second != blob.updates_folder || third != blob.updates_folder) {
    cursor.Fail("the three folders differ");
    return fail();
  }
  std::uint32_t count = 0;
  if (!cursor.U32(count, "record count")) return fail();
  // A record takes at least 33 bytes, so with 100 bytes left at most 3 records pass, before any
  // are allocated.
  if (count > cursor.left() / kSmallestBlobRecord) {
    cursor.Fail("record count " + std::to_string(count) + " exceeds the bytes left");
    return fail();
  }
  blob.records.resize(count);
  for (PlanBlobRecord& record : blob.records) {
    if (!ReadBlobRecord(cursor, record)) return fail();
  }
  // Trailing bytes make the whole blob invalid rather than being ignored.
  if (cursor.left() != 0) {
    cursor.Fail(std::to_string(cursor.left()) + " bytes after the last record");
    return fail();
  }
  return blob;
}

}  // namespace Kestrune
