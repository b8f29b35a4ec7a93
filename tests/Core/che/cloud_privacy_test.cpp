#include <gtest/gtest.h>

#include <string>

#include "Core/che/cloud_machine_hash.h"
#include "Core/platform/files/registry_store.h"
#include "tests/support/temp_dir.h"

namespace Kestrune::CHE {
namespace {

using kestrune::platform::RegistryHive;
using kestrune::platform::RegistryStore;

bool IsLowerHex64(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string StoredSalt(const RegistryStore& store) {
  const auto value = store.ReadValue(RegistryHive::LocalMachine, CloudMachineHash::kSaltKey,
                                     CloudMachineHash::kSaltValue);
  return value ? value->text : "<none>";
}

// The pseudonym must stay the same across starts (the cloud joins a
// machine's rollups by it) while no one can recompute it from the machine id.
TEST(CloudPrivacyTest, SaltIsMadeOnceAndKeptForTheNextStart) {
  kestrune::testing::TempDir root("kestrune-salt");
  std::string first_salt;
  std::string first_hash;
  {
    RegistryStore store(root.path());
    CloudMachineHash hash(store);
    first_salt = hash.SaltHex();
    first_hash = hash.HashOf("1f2e3d4c5b6a7988");
    EXPECT_TRUE(IsLowerHex64(first_salt)) << first_salt;
    EXPECT_EQ(StoredSalt(store), first_salt);
    EXPECT_TRUE(IsLowerHex64(first_hash)) << first_hash;
    EXPECT_EQ(first_hash.find("1f2e3d4c5b6a7988"), std::string::npos);
    EXPECT_EQ(hash.SaltHex(), first_salt);
  }
  {
    // The next start: a new store and hash over the same data root.
    RegistryStore store(root.path());
    CloudMachineHash hash(store);
    EXPECT_EQ(hash.SaltHex(), first_salt);
    EXPECT_EQ(hash.HashOf("1f2e3d4c5b6a7988"), first_hash);
    EXPECT_NE(hash.HashOf("1f2e3d4c5b6a7989"), first_hash);
  }
  {
    // Another installation gets another pseudonym for the same machine id.
    kestrune::testing::TempDir other_root("kestrune-salt");
    RegistryStore store(other_root.path());
    CloudMachineHash hash(store);
    EXPECT_NE(hash.SaltHex(), first_salt);
    EXPECT_NE(hash.HashOf("1f2e3d4c5b6a7988"), first_hash);
  }
}

TEST(CloudPrivacyTest, MalformedStoredSaltIsReplaced) {
  const char* stored_values[] = {
      "",
      "00",
      "not a salt",
      "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeX",
  };
  for (const char* stored : stored_values) {
    SCOPED_TRACE(stored);
    kestrune::testing::TempDir root("kestrune-salt");
    RegistryStore store(root.path());
    ASSERT_TRUE(store.WriteString(RegistryHive::LocalMachine, CloudMachineHash::kSaltKey,
                                  CloudMachineHash::kSaltValue, stored));
    CloudMachineHash hash(store);
    const std::string salt = hash.SaltHex();
    EXPECT_TRUE(IsLowerHex64(salt)) << salt;
    EXPECT_EQ(StoredSalt(store), salt);
  }
}

}  // namespace
}  // namespace Kestrune::CHE
