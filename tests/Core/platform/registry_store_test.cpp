/*
 * Tests RegistryStore, which keeps each hive as its own text file under the given folder, with
 * bracketed key lines followed by quoted name=value lines. Key and value names match regardless of
 * case. A second store opened on the same folder reads what the first wrote, so values come from
 * the file and not from one instance's memory. Writes must leave the file private and complete,
 * and refused or malformed input must neither change the file nor show up as a value.
 */
#include "Core/platform/registry_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

// Every test uses this hive; CurrentUser appears only to show that hives are kept apart.
constexpr RegistryHive kHklm = RegistryHive::LocalMachine;

TEST(RegistryStoreTest, TypedValuesRoundTripWithCaseInsensitiveNames) {
  TempDir root;
  RegistryStore store(root.path() / "Kestrune");
  // A fresh folder has no hive file yet, which reads as no value rather than as a failure.
  EXPECT_FALSE(store.ReadValue(kHklm, "Software\\Kestrune", "Version"));

  ASSERT_TRUE(store.WriteString(kHklm, "SOFTWARE\\Kestrune", "Version", "1.2.3"));
  ASSERT_TRUE(store.WriteDword(kHklm, "SOFTWARE\\Kestrune", "EnableAdvancedSensors", 5));
  // Texts that need escaping survive.
  const std::string awkward = "a \"quoted\" C:\\path\nline two\r";
  // Quotes, backslashes, CR and LF would break the line format if stored raw, so the read-back
  // below must compare equal byte for byte.
  ASSERT_TRUE(store.WriteString(kHklm, "SOFTWARE\\Kestrune\\Components", "UI", awkward));

  RegistryStore reopened(root.path() / "Kestrune");
  auto version = reopened.ReadValue(kHklm, "software\\KESTRUNE", "version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->type, RegistryValue::Type::String);
  EXPECT_EQ(version->text, "1.2.3");
  auto adv = reopened.ReadValue(kHklm, "Software\\Kestrune", "ENABLEADVANCEDSENSORS");
  ASSERT_TRUE(adv);
  EXPECT_EQ(adv->type, RegistryValue::Type::Dword);
  EXPECT_EQ(adv->dword, 5u);
  auto ui = reopened.ReadValue(kHklm, "Software\\Kestrune\\Components", "ui");
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->text, awkward);

  // The other hive is a separate file.
  EXPECT_FALSE(reopened.ReadValue(RegistryHive::CurrentUser, "SOFTWARE\\Kestrune", "Version"));

  // Replacing changes type and keeps the first spelling of the key.
  ASSERT_TRUE(store.WriteString(kHklm, "software\\kestrune", "EnableAdvancedSensors", "1"));
  adv = store.ReadValue(kHklm, "Software\\Kestrune", "EnableAdvancedSensors");
  ASSERT_TRUE(adv);
  EXPECT_EQ(adv->type, RegistryValue::Type::String);
  const std::string file = ReadFile(store.HivePath(kHklm));
  EXPECT_NE(file.find("[SOFTWARE\\Kestrune]\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("[software\\kestrune]"), std::string::npos) << file;

  ASSERT_TRUE(store.DeleteValue(kHklm, "Software\\Kestrune", "version"));
  EXPECT_FALSE(store.ReadValue(kHklm, "Software\\Kestrune", "Version"));
  // Deleting from a key that does not exist still reports success.
  EXPECT_TRUE(store.DeleteValue(kHklm, "Software\\Missing", "Version"));
}

TEST(RegistryStoreTest, FileIsPrivateAndWrittenThroughATempFile) {
  TempDir root;
  RegistryStore store(root.path() / "Kestrune");
  ASSERT_TRUE(store.WriteDword(kHklm, "SOFTWARE\\Kestrune", "IdentityInitialized", 1));
  struct stat st {};
  ASSERT_EQ(::stat(store.HivePath(kHklm).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.HivePath(kHklm).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(store.HivePath(kHklm).parent_path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "temporary file left behind: " << entry.path();
  }
  // The exact layout is the key line, then the value with its dword as eight hex digits, then a
  // blank line that closes the section.
  EXPECT_EQ(ReadFile(store.HivePath(kHklm)),
            "[SOFTWARE\\Kestrune]\n\"IdentityInitialized\"=dword:00000001\n\n");
}

TEST(RegistryStoreTest, HandWrittenFilesAndBadInput) {
  TempDir root;
  RegistryStore store(root.path() / "Kestrune");
  // Mixes CRLF and LF endings, a comment, a value before any key and several malformed lines. Only
  // the well-formed Good line must yield a value, and each bad line is dropped on its own without
  // losing the others.
  WriteFile(store.HivePath(kHklm),
            "; comment\r\n"
            "\"Orphan\"=\"before any key\"\n"
            "[Software\\Kestrune]\r\n"
            "\"Good\"=dword:0000000A\n"
            "\"Short\"=dword:1\n"
            "\"Unterminated\"=\"abc\n"
            "\"BadEscape\"=\"\\q\"\n"
            "garbage line\n");
  auto good = store.ReadValue(kHklm, "software\\kestrune", "good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->dword, 10u);
  for (const char* name : {"Orphan", "Short", "Unterminated", "BadEscape"}) {
    EXPECT_FALSE(store.ReadValue(kHklm, "Software\\Kestrune", name)) << name;
  }

  // Refused writes leave the file as it was.
  const std::string before = ReadFile(store.HivePath(kHklm));
  // Rejected in turn: an empty key, a key that would inject a new section, an empty value name,
  // and a value that holds a NUL.
  EXPECT_FALSE(store.WriteString(kHklm, "", "Name", "x"));
  EXPECT_FALSE(store.WriteString(kHklm, "Key]\n[Other", "Name", "x"));
  EXPECT_FALSE(store.WriteString(kHklm, "Key", "", "x"));
  EXPECT_FALSE(store.WriteString(kHklm, "Key", "Name", std::string("a\0b", 3)));
  EXPECT_EQ(ReadFile(store.HivePath(kHklm)), before);

  // A store without a folder holds nothing.
  RegistryStore nowhere{std::filesystem::path()};
  EXPECT_FALSE(nowhere.WriteDword(kHklm, "Key", "Name", 1));
  EXPECT_FALSE(nowhere.ReadValue(kHklm, "Key", "Name"));
}

}  // namespace
}  // namespace kestrune::platform
