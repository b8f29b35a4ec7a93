#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "Core/database/db_operations_handler.h"
#include "Core/platform/files/registry_store.h"

namespace Kestrune::CHE {

// The pseudonym the machine goes out under: SHA-256 of a 32-byte
// installation salt followed by the machine id. The salt is made at random
// on first use and kept in the key store (HKLM "SOFTWARE\Kestrune\Cloud",
// "MachineHashSalt", 64 hex digits), so the pseudonym stays the same across
// starts while no one can recompute it from the hardware facts behind the
// machine id. When the salt cannot be stored, a salt held in memory serves
// this process.
//
// Threading: every member may be called from any thread; the salt is read
// or made once under salt_once_.
class CloudMachineHash {
 public:
  static constexpr const char* kSaltKey = "SOFTWARE\\Kestrune\\Cloud";
  static constexpr const char* kSaltValue = "MachineHashSalt";
  // What goes out when the machine has no identity row.
  static constexpr const char* kUnknownMachine = "m_unknown";

  explicit CloudMachineHash(kestrune::platform::RegistryStore& store);

  CloudMachineHash(const CloudMachineHash&) = delete;
  CloudMachineHash& operator=(const CloudMachineHash&) = delete;

  // Over the service's key store.
  static CloudMachineHash& Instance();

  // 64 lower-case hex digits.
  std::string HashOf(std::string_view machine_id);

  // The hash of the identity row's machine id; kUnknownMachine when there
  // is no row or reading it fails.
  std::string ForStoredIdentity(Database::DbOperationsHandler& handler);

  // The salt as stored: 64 lower-case hex digits.
  std::string SaltHex();

 private:
  const std::array<std::uint8_t, 32>& Salt();

  kestrune::platform::RegistryStore& store_;
  std::once_flag salt_once_;
  std::array<std::uint8_t, 32> salt_{};  // written once under salt_once_
};

}  // namespace Kestrune::CHE
