/*
 * Checks RegistryStore, which keeps registry-style keys and values in one text file per hive under
 * a folder. Each file holds [key] headers followed by "name"= lines with quoted strings or dword:
 * and eight hex digits. Key and value names match ignoring ASCII case and keep their first
 * spelling. WriteString, WriteDword, DeleteValue and ReadValue answer with a bool or optional,
 * while SetString, SetDword, SetValues and ReadKeyValues return a numeric status; both families
 * work on the same files. Writes go through a temporary file and a .lock file beside the hive, and
 * the last test spawns this test binary twice to write at the same time.
 */
#include "Core/platform/files/registry_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/platform/process/child_process.h"
#include "Core/platform/base/process.h"
#include "Core/platform/base/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::ReadFile;
using kestrune::testing::TempDir;
using kestrune::testing::TemporaryFilesBeside;
using kestrune::testing::WriteFile;

namespace fs = std::filesystem;

// Most tests use the LocalMachine hive and this key.
constexpr RegistryHive kHklm = RegistryHive::LocalMachine;
constexpr const char* kBaseKey = "SOFTWARE\\Kestrune";

TEST(RegistryStoreTest, TypedValuesRoundTripWithCaseInsensitiveNames) {
  TempDir root;
  RegistryStore store(root.path() / "Kestrune");
  // Before any write there is no hive file, and the read simply finds nothing.
  EXPECT_FALSE(store.ReadValue(kHklm, "Software\\Kestrune", "Version"));

  ASSERT_TRUE(store.WriteString(kHklm, "SOFTWARE\\Kestrune", "Version", "1.2.3"));
  ASSERT_TRUE(store.WriteDword(kHklm, "SOFTWARE\\Kestrune", "EnableAdvancedSensors", 5));
  // Texts that need escaping survive.
  const std::string awkward = "a \"quoted\" C:\\path\nline two\r";
  ASSERT_TRUE(store.WriteString(kHklm, "SOFTWARE\\Kestrune\\Components", "UI", awkward));

  // A second store on the same folder reads what the first one wrote, in any ASCII case of key and
  // name.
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
  // The value now comes back as a String, although it was first written as a Dword.
  adv = store.ReadValue(kHklm, "Software\\Kestrune", "EnableAdvancedSensors");
  ASSERT_TRUE(adv);
  EXPECT_EQ(adv->type, RegistryValue::Type::String);
  const std::string file = ReadFile(store.HivePath(kHklm));
  // Exactly one header for the key remains, in the spelling that was written first.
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
  // The hive file is 0600 and its folder is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.HivePath(kHklm).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The write must not leave a .tmp file beside the hive.
  for (const auto& entry : std::filesystem::directory_iterator(store.HivePath(kHklm).parent_path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "temporary file left behind: " << entry.path();
  }
  // This is the exact form: the header, the quoted name, the dword as eight hex digits, and a
  // blank line closing the section.
  EXPECT_EQ(ReadFile(store.HivePath(kHklm)),
            "[SOFTWARE\\Kestrune]\n\"IdentityInitialized\"=dword:00000001\n\n");
}

TEST(RegistryStoreTest, HandWrittenFilesAndBadInput) {
  TempDir root;
  RegistryStore store(root.path() / "Kestrune");
  // Comment and garbage lines are skipped, a CR before LF is dropped, and a value before any
  // header belongs to no key. Only Good survives, and 0000000A is 10. A one-digit dword, an open
  // quote or an unknown escape each drop their line.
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
  EXPECT_FALSE(store.WriteString(kHklm, "", "Name", "x"));
  // A key holding ] and a newline would start another section in the file, so it is refused like
  // the empty key, the empty name and the NUL byte in the text.
  EXPECT_FALSE(store.WriteString(kHklm, "Key]\n[Other", "Name", "x"));
  EXPECT_FALSE(store.WriteString(kHklm, "Key", "", "x"));
  EXPECT_FALSE(store.WriteString(kHklm, "Key", "Name", std::string("a\0b", 3)));
  EXPECT_EQ(ReadFile(store.HivePath(kHklm)), before);

  // A store without a folder holds nothing.
  RegistryStore nowhere{std::filesystem::path()};
  // With an empty folder path, writes fail and reads find nothing.
  EXPECT_FALSE(nowhere.WriteDword(kHklm, "Key", "Name", 1));
  EXPECT_FALSE(nowhere.ReadValue(kHklm, "Key", "Name"));
}

// The statuses a caller logs, from one read of a key. 2 means "not there"
// for the file and the key alike; anything else names the failure.
TEST(RegistryStoreTest, ReadKeyValuesStatuses) {
  struct Row {
    const char* name;
    std::function<void(RegistryStore&)> arrange;
    int status;
    bool needs_unprivileged = false;  // root reads any file
  };
  const std::vector<Row> rows = {
      {"no hive file", [](RegistryStore&) {}, 2},
      {"no registry folder at all, store without folder", nullptr, 2},
      {"another key only",
       [](RegistryStore& s) { ASSERT_TRUE(s.WriteDword(kHklm, "SOFTWARE\\Other", "V", 1)); }, 2},
      {"a longer key sharing the name's start",
       [](RegistryStore& s) { ASSERT_TRUE(s.WriteDword(kHklm, "SOFTWARE\\KestruneX\\Y", "V", 1)); },
       2},
      // As in the registry, a key below makes the key exist, without values.
      {"only a key below",
       [](RegistryStore& s) {
         // Written in lower case, the subkey still makes SOFTWARE\Kestrune exist for the read,
         // giving status 0 with no values.
         ASSERT_TRUE(s.WriteString(kHklm, "software\\kestrune\\Components", "UI", "1"));
       },
       0},
      {"folder where the hive file should be",
       [](RegistryStore& s) { fs::create_directories(s.HivePath(kHklm)); }, 21},
      {"hive file over its size limit",
       [](RegistryStore& s) {
         // A valid key and value are followed by (1 << 20) + 1 comment bytes, so the whole file is
         // refused with 27 and no values.
         WriteFile(s.HivePath(kHklm), "[SOFTWARE\\Kestrune]\n\"V\"=dword:00000001\n" +
                                          std::string((1 << 20) + 1, ';'));
       },
       27},
      {"unreadable hive file",
       [](RegistryStore& s) {
         ASSERT_TRUE(s.WriteDword(kHklm, kBaseKey, "V", 1));
         // Removing every permission makes the open fail with status 5.
         fs::permissions(s.HivePath(kHklm), fs::perms::none);
       },
       5, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows marked needs_unprivileged are skipped under effective uid 0.
    if (row.needs_unprivileged && ::geteuid() == 0) continue;
    TempDir root;
    // A row without arrange gets a store with an empty folder, which reads as status 2.
    RegistryStore store(row.arrange ? root.path() / "Kestrune" : fs::path());
    if (row.arrange) row.arrange(store);
    const RegistryKeyRead read = store.ReadKeyValues(kHklm, kBaseKey);
    EXPECT_EQ(read.status, row.status);
    // Every row, even the successful one, ends with no values.
    EXPECT_TRUE(read.values.empty());
  }
}

TEST(RegistryStoreTest, ReadKeyValuesKeepsFileOrderAndStoredSpelling) {
  TempDir root;
  RegistryStore store(root.path() / "Kestrune");
  WriteFile(store.HivePath(kHklm),
            "[SOFTWARE\\Kestrune\\Components]\n"
            "\"UI\"=\"1.0\"\n"
            "[SOFTWARE\\Kestrune]\n"
            "\"UpdatedAt\"=\"2024-03-05T07:08:09.045Z\"\n"
            "\"firstRunDone\"=dword:00000001\n"
            "\"Empty\"=\"\"\n"
            // A later line for the same name replaces the value in place,
            // keeping the first spelling.
            "\"UPDATEDAT\"=\"later\"\n"
            "[software\\kestrune]\n"
            "\"Tail\"=\"t\"\n");
  // The lookup matches both header spellings and merges their values in file order; the Components
  // subkey is not included.
  const RegistryKeyRead read = store.ReadKeyValues(kHklm, "Software\\KESTRUNE");
  ASSERT_EQ(read.status, 0);
  ASSERT_EQ(read.values.size(), 4u);
  EXPECT_EQ(read.values[0].name, "UpdatedAt");
  // UPDATEDAT replaced the text of UpdatedAt in place, so the value stays first and keeps its
  // first spelling.
  EXPECT_EQ(read.values[0].value.text, "later");
  EXPECT_EQ(read.values[1].name, "firstRunDone");
  EXPECT_EQ(read.values[1].value.type, RegistryValue::Type::Dword);
  EXPECT_EQ(read.values[1].value.dword, 1u);
  EXPECT_EQ(read.values[2].name, "Empty");
  EXPECT_EQ(read.values[2].value.type, RegistryValue::Type::String);
  EXPECT_EQ(read.values[2].value.text, "");
  EXPECT_EQ(read.values[3].name, "Tail");

  // A write replaces in place and appends a new name at the end.
  ASSERT_EQ(store.SetString(kHklm, kBaseKey, "firstrundone", "yes"), 0);
  ASSERT_EQ(store.SetDword(kHklm, kBaseKey, "New", 7), 0);
  const RegistryKeyRead after = store.ReadKeyValues(kHklm, kBaseKey);
  ASSERT_EQ(after.values.size(), 5u);
  EXPECT_EQ(after.values[1].name, "firstRunDone");
  EXPECT_EQ(after.values[1].value.text, "yes");
  EXPECT_EQ(after.values[4].name, "New");
  EXPECT_EQ(after.values[4].value.dword, 7u);
  // The Components subkey still holds its single value.
  EXPECT_EQ(store.ReadKeyValues(kHklm, "SOFTWARE\\Kestrune\\Components").values.size(), 1u);
}

TEST(RegistryStoreTest, NonAsciiNamesAndTextsRoundTrip) {
  TempDir root;
  RegistryStore store(root.path() / "Kestrune");
  // The key, the name and the text all carry non-ASCII bytes.
  const std::string key = "SOFTWARE\\Kestrune\\Συστατικά";
  const std::string name = "Έκδοση ü";
  const std::string text = "2.0 βήτα \xF0\x9F\x9A\x80 \xE4\xB8\xAD";
  ASSERT_EQ(store.SetString(kHklm, key, name, text), 0);
  RegistryStore reopened(root.path() / "Kestrune");
  const RegistryKeyRead read = reopened.ReadKeyValues(kHklm, key);
  ASSERT_EQ(read.status, 0);
  ASSERT_EQ(read.values.size(), 1u);
  EXPECT_EQ(read.values[0].name, name);
  EXPECT_EQ(read.values[0].value.text, text);
  // Letter case is folded for ASCII only: another Greek case is another name.
  EXPECT_FALSE(reopened.ReadValue(kHklm, key, "ΈΚΔΟΣΗ ü"));
  // The ASCII letters of the key fold, but Ü against ü does not.
  EXPECT_FALSE(reopened.ReadValue(kHklm, "software\\KESTRUNE\\Συστατικά", "Έκδοση Ü"));
  EXPECT_TRUE(reopened.ReadValue(kHklm, "software\\KESTRUNE\\Συστατικά", name));
}

// Every write's status, and the file left as it was on each failure.
TEST(RegistryStoreTest, WriteStatusesLeaveTheFileUnchanged) {
  using Write = std::function<int(RegistryStore&)>;
  // Each write below is tried against every arranged row, on a fresh folder each time.
  const std::vector<std::pair<const char*, Write>> writes = {
      {"SetString", [](RegistryStore& s) { return s.SetString(kHklm, kBaseKey, "V", "x"); }},
      {"SetDword", [](RegistryStore& s) { return s.SetDword(kHklm, kBaseKey, "V", 9); }},
      {"SetValues",
       [](RegistryStore& s) {
         const RegistryNamedValue values[] = {{"A", {RegistryValue::Type::String, "a", 0}},
                                              {"B", {RegistryValue::Type::Dword, "", 2}}};
         return s.SetValues(kHklm, kBaseKey, values);
       }},
  };
  struct Row {
    const char* name;
    std::function<void(RegistryStore&)> arrange;
    int status;
    bool needs_unprivileged = false;
  };
  // Creates the hive file holding one Dword value.
  const auto seed = [](RegistryStore& s) { ASSERT_TRUE(s.WriteDword(kHklm, kBaseKey, "Seed", 1)); };
  const std::vector<Row> rows = {
      {"fresh store", [](RegistryStore&) {}, 0},
      {"existing hive", seed, 0},
      {"folder where the hive file should be",
       [](RegistryStore& s) { fs::create_directories(s.HivePath(kHklm) / "inner"); }, 21},
      {"folder where the lock file should be",
       [&](RegistryStore& s) {
         seed(s);
         // The lock file is the hive path plus .lock. Seeding created it, so it is removed before
         // a folder takes its place.
         const fs::path lock = s.HivePath(kHklm).string() + ".lock";
         fs::remove(lock);
         fs::create_directories(lock);
       },
       21},
      {"file where the registry folder should be",
       [](RegistryStore& s) { WriteFile(s.HivePath(kHklm).parent_path(), "x"); }, ENOTDIR},
      {"hive would pass its size limit",
       [](RegistryStore& s) {
         // The file comes to 20 + 7 + (1 << 20) - 30 + 2 bytes, one byte under 1 << 20, so any
         // added value takes it past that size.
         WriteFile(s.HivePath(kHklm), "[SOFTWARE\\Kestrune]\n\"Big\"=\"" +
                                          std::string((1 << 20) - 30, 'b') + "\"\n");
       },
       EFBIG},
      {"read-only registry folder",
       [&](RegistryStore& s) {
         seed(s);
         // The folder is left with owner read and execute only, so the hive can be read but no
         // file can be created beside it.
         fs::permissions(s.HivePath(kHklm).parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       5, true},
  };
  for (const Row& row : rows) {
    if (row.needs_unprivileged && ::geteuid() == 0) continue;
    for (const auto& [write_name, write] : writes) {
      SCOPED_TRACE(std::string(row.name) + ", " + write_name);
      TempDir root;
      RegistryStore store(root.path() / "Kestrune");
      row.arrange(store);
      const fs::path hive = store.HivePath(kHklm);
      // A missing hive counts as empty text for the comparison.
      const std::string before = fs::is_regular_file(hive) ? ReadFile(hive) : "";
      EXPECT_EQ(write(store), row.status);
      if (row.status != 0) {
        EXPECT_EQ(fs::is_regular_file(hive) ? ReadFile(hive) : "", before);
        // A failed write also leaves no temporary file beside the hive.
        EXPECT_TRUE(TemporaryFilesBeside(hive).empty());
      } else {
        EXPECT_NE(ReadFile(hive), before);
      }
      std::error_code ec;
      // Gives write access back so TempDir can remove the folder. Errors, such as a missing
      // folder, are ignored.
      fs::permissions(hive.parent_path(), fs::perms::owner_all, ec);
    }
  }

  // Refused arguments, and a store that has no folder.
  TempDir root;
  RegistryStore store(root.path() / "Kestrune");
  // An empty key, a key that would open another section, an empty name and a NUL in the text each
  // give EINVAL.
  EXPECT_EQ(store.SetString(kHklm, "", "V", "x"), EINVAL);
  EXPECT_EQ(store.SetString(kHklm, "A]\n[B", "V", "x"), EINVAL);
  EXPECT_EQ(store.SetDword(kHklm, kBaseKey, "", 1), EINVAL);
  EXPECT_EQ(store.SetString(kHklm, kBaseKey, "V", std::string("a\0b", 3)), EINVAL);
  const RegistryNamedValue one_bad[] = {{"Good", {RegistryValue::Type::Dword, "", 1}},
                                        {"Bad", {RegistryValue::Type::String, std::string("\0", 1), 0}}};
  // SetValues checks every value before writing anything, so the good value is not stored either.
  EXPECT_EQ(store.SetValues(kHklm, kBaseKey, one_bad), EINVAL);
  EXPECT_FALSE(store.ReadValue(kHklm, kBaseKey, "Good")) << "all or nothing";
  EXPECT_EQ(store.SetValues(kHklm, kBaseKey, {}), 0);
  EXPECT_FALSE(fs::exists(store.HivePath(kHklm))) << "an empty list creates no key";
  RegistryStore nowhere{fs::path()};
  // A store with an empty folder gives status 2 on write.
  EXPECT_EQ(nowhere.SetString(kHklm, kBaseKey, "V", "x"), 2);
}

// The lock file serialises writers of every process; readers never wait
// for it.
TEST(RegistryStoreTest, WritersWaitForTheHiveLockAndReadersDoNot) {
  TempDir root;
  RegistryStore store(root.path() / "Kestrune");
  ASSERT_TRUE(store.WriteString(kHklm, kBaseKey, "Held", "before"));
  const std::string lock_path = store.HivePath(kHklm).string() + ".lock";
  // The earlier write left the lock file behind, so opening it without O_CREAT must succeed.
  UniqueFd held(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held) << "the write made the lock file beside the hive";
  // The test takes the exclusive flock itself, without blocking, just as another writer would.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  auto writer = std::async(std::launch::async,
                           [&] { return store.SetString(kHklm, kBaseKey, "Held", "after"); });
  // After 200 ms the writer thread is still waiting for the lock.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // A read during the hold returns the old value at once.
  const RegistryKeyRead read = store.ReadKeyValues(kHklm, kBaseKey);
  ASSERT_EQ(read.status, 0);
  ASSERT_EQ(read.values.size(), 1u);
  EXPECT_EQ(read.values[0].value.text, "before");

  // Closing the descriptor drops the flock, so the waiting writer finishes with 0 and its value is
  // read back.
  held.reset();
  EXPECT_EQ(writer.get(), 0);
  const auto held_value = store.ReadValue(kHklm, kBaseKey, "Held");
  ASSERT_TRUE(held_value);
  EXPECT_EQ(held_value->text, "after");
}

// The parent passes the shared folder and each child's tag through these variables.
constexpr const char* kWriterRootVariable = "KESTRUNE_REGISTRY_WRITER_ROOT";
constexpr const char* kWriterTagVariable = "KESTRUNE_REGISTRY_WRITER_TAG";
// Each child writes 200 names, so the key must end with 400 values.
constexpr int kWritesPerProcess = 200;

// Both processes write their own value names under one key at the same
// time; a read-modify-write that is not serialised across processes would
// drop the other's newest values.
TEST(RegistryStoreTest, TwoProcessesWritingOneKeyBothKeepTheirValues) {
  TempDir root;
  // Each child is this test binary, filtered to the disabled writer test and told to run disabled
  // tests.
  const auto self = ExecutablePath();
  ASSERT_TRUE(self);
  ChildProcess writers[2];
  const char* tags[2] = {"A", "B"};
  for (int i = 0; i < 2; ++i) {
    SpawnRequest request;
    request.program = *self;
    request.argv = {self->string(),
                    "--gtest_filter=RegistryStoreWriterProcess.DISABLED_WritesItsValues",
                    "--gtest_also_run_disabled_tests"};
    request.envp = EnvironmentWith(
        {{kWriterRootVariable, root.path().string()}, {kWriterTagVariable, tags[i]}});
    request.working_directory = root.path();
    ASSERT_EQ(ChildProcess::Spawn(request, writers[i]), 0);
  }
  for (ChildProcess& writer : writers) {
    // Each child gets up to 120 s to exit and must exit with 0, which a failed assertion inside it
    // would prevent.
    ASSERT_TRUE(writer.WaitForExit(std::chrono::seconds(120)));
    EXPECT_EQ(writer.ExitCode(), 0);
  }

  RegistryStore store(root.path() / "Kestrune");
  const RegistryKeyRead read = store.ReadKeyValues(kHklm, kBaseKey);
  ASSERT_EQ(read.status, 0);
  std::vector<std::string> missing;
  for (const char* tag : tags) {
    for (int n = 0; n < kWritesPerProcess; ++n) {
      const std::string name = std::string(tag) + std::to_string(n);
      const auto value = store.ReadValue(kHklm, kBaseKey, name);
      // A name counts as missing when it is absent or holds a text other than "value " plus its
      // name.
      if (!value || value->text != "value " + name) missing.push_back(name);
    }
  }
  // Exactly 2 × 200 = 400 values must be present, one per name written.
  EXPECT_EQ(read.values.size(), 2u * kWritesPerProcess);
  EXPECT_TRUE(missing.empty()) << missing.size() << " lost, for example " << missing[0];
}

// The child side of the test above, run only through it: waits until its
// sibling has started too, then writes its values.
TEST(RegistryStoreWriterProcess, DISABLED_WritesItsValues) {
  const char* root = std::getenv(kWriterRootVariable);
  const char* tag = std::getenv(kWriterTagVariable);
  // Without both variables the test was started directly, so it skips.
  if (root == nullptr || tag == nullptr) GTEST_SKIP() << "started only by its parent test";
  const fs::path folder(root);
  // Writes ready-A or ready-B and waits up to 60 s for both files, so the two writing loops
  // overlap.
  WriteFile(folder / (std::string("ready-") + tag), "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(fs::exists(folder / "ready-A") && fs::exists(folder / "ready-B"))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the other writer never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  RegistryStore store(folder / "Kestrune");
  for (int n = 0; n < kWritesPerProcess; ++n) {
    const std::string name = tag + std::to_string(n);
    // Names run from A0 to A199 or B0 to B199, each holding "value " plus the name.
    ASSERT_EQ(store.SetString(kHklm, kBaseKey, name, "value " + name), 0) << name;
  }
}

}  // namespace
}  // namespace kestrune::platform
