// The service manager's record files and the product's key store. The first
// byte picks the reader, the rest is the text:
//   0: a service record, 1: a status record; a record that parses and
//      holds only storable values reads back the same after a rewrite;
//   2: a hive file, then (after its first NUL) "key\0name\0value" to read
//      and write: a value that was written reads back as written, and every
//      value the file held under another name is still there.
// Invariants: no crash, no sanitizer report, no exception.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Core/platform/base/ascii_case.h"
#include "Core/platform/files/registry_store.h"
#include "Core/platform/service/service_records.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/temp_dir.h"

namespace {

namespace platform = kestrune::platform;
using kestrune::fuzz::NextPart;

bool Storable(const platform::ServiceConfig& config) {
  return platform::IsRecordValue(config.name) && platform::IsRecordValue(config.display_name) &&
         platform::IsRecordValue(config.description) && platform::IsRecordValue(config.binary_path);
}

void CheckHive(std::string_view text) {
  static const kestrune::testing::TempDir folder("kestrune-hive-fuzz");
  platform::RegistryStore store(folder.path());
  const std::string_view hive_text = NextPart(text);
  kestrune::testing::WriteFile(store.HivePath(platform::RegistryHive::LocalMachine), hive_text);
  const std::string_view key = NextPart(text);
  const std::string_view name = NextPart(text);
  const std::string_view value = text;

  (void)store.ReadValue(platform::RegistryHive::LocalMachine, key, name);
  const std::optional<platform::RegistryValue> other =
      store.ReadValue(platform::RegistryHive::LocalMachine, key, "other");
  if (!store.WriteString(platform::RegistryHive::LocalMachine, key, name, value)) return;
  const std::optional<platform::RegistryValue> read =
      store.ReadValue(platform::RegistryHive::LocalMachine, key, name);
  KESTRUNE_FUZZ_CHECK(read && read->type == platform::RegistryValue::Type::String && read->text == value);
  if (other && platform::ToLowerAscii(name) != "other") {
    const std::optional<platform::RegistryValue> kept =
        store.ReadValue(platform::RegistryHive::LocalMachine, key, "other");
    KESTRUNE_FUZZ_CHECK(kept && kept->type == other->type && kept->text == other->text &&
                        kept->dword == other->dword);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (const auto config = platform::ParseServiceRecord(text); config && Storable(*config)) {
        KESTRUNE_FUZZ_CHECK(platform::ParseServiceRecord(platform::SerializeServiceRecord(*config)) == config);
      }
      break;
    case 1:
      if (const auto record = platform::ParseStatusRecord(text);
          record && platform::IsRecordValue(record->token) && platform::IsRecordValue(record->boot_id)) {
        KESTRUNE_FUZZ_CHECK(platform::ParseStatusRecord(platform::SerializeStatusRecord(*record)) == record);
      }
      break;
    default:
      CheckHive(text);
      break;
  }
  return 0;
}
