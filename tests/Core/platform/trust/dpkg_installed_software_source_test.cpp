// The package list of the dpkg database and the installed programs made
// from it, on the dpkg-software fixture tree and on this machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Core/platform/trust/dpkg_installed_software_source.h"
#include "Core/platform/trust/package_database.h"
#include "Core/platform/base/text_fields.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::HostTreeCopy;

// Host path of the dpkg status file, resolved through a tree's root, so the tests read the copied
// fixture and not this machine.
constexpr std::string_view kSoftwareStatusPath = "/var/lib/dpkg/status";

// 2024-03-05 07:08:09 UTC and a later stamp for the other .list files.
const Clock::WallTime kHelloUnpacked = Clock::WallTime(std::chrono::seconds(1709622489));
// Stamp for every other .list file; the entries built from those files expect InstallDate
// 20240610, and hello's expects 20240305.
const Clock::WallTime kOthersUnpacked = Clock::WallTime(std::chrono::seconds(1718000000));

// Sets the modification time of a file of the tree (git keeps none).
void SetSoftwareFileTime(const HostTreeCopy& tree, const std::string& host_path,
                         Clock::WallTime when) {
  // last_write_time takes a file_clock time point, so the system-clock stamp is converted with
  // from_sys; the sub-second test below expects the stamp to read back unchanged.
  std::filesystem::last_write_time(tree.Root().Path(host_path),
                                   std::chrono::file_clock::from_sys(when));
}

// The dpkg-software tree with every .list file (and the trap beside info/)
// stamped: hello's with kHelloUnpacked, the others with kOthersUnpacked.
struct SoftwareTree {
  // Stamps all of info/ first, then the trap file above it, and sets hello's list last, so that
  // the loop cannot overwrite hello's earlier stamp.
  SoftwareTree() {
    // The iterator yields every entry of info/, not only .list files, so each file there gets the
    // later stamp.
    for (const auto& file :
         std::filesystem::directory_iterator(tree.Root().Path("/var/lib/dpkg/info"))) {
      SetSoftwareFileTime(tree, "/var/lib/dpkg/info/" + file.path().filename().string(),
                          kOthersUnpacked);
    }
    SetSoftwareFileTime(tree, "/var/lib/dpkg/etc.list", kOthersUnpacked);
    SetSoftwareFileTime(tree, "/var/lib/dpkg/info/hello:amd64.list", kHelloUnpacked);
  }
  // Members are initialized before the constructor body runs, so the copied tree already exists
  // when the loop walks it.
  HostTreeCopy tree{"dpkg-software"};
};

// The text of a String value without its terminating NUL; nothing when the
// value is absent or not a String.
std::optional<std::string> EntryText(const UninstallEntry& entry, std::string_view name) {
  const UninstallValue* value = entry.FindValue(name);
  if (value == nullptr || value->type != UninstallValue::Type::String) return std::nullopt;
  // A String value must end in its NUL; a value without one counts as no text rather than being
  // cut short.
  if (value->data.empty() || value->data.back() != '\0') return std::nullopt;
  return value->data.substr(0, value->data.size() - 1);
}

// Reads exactly four bytes little-endian, byte i going to bits 8*i: bytes 00 08 00 00 give 0x0800
// = 2048.
std::optional<std::uint32_t> EntryDword(const UninstallEntry& entry, std::string_view name) {
  const UninstallValue* value = entry.FindValue(name);
  if (value == nullptr || value->type != UninstallValue::Type::Dword || value->data.size() != 4) {
    return std::nullopt;
  }
  std::uint32_t number = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    number |= static_cast<std::uint32_t>(static_cast<unsigned char>(value->data[i])) << (8 * i);
  }
  return number;
}

TEST(DpkgInstalledSoftwareSourceTest, PackagesWhoseFilesArePresentGiveTheirEntries) {
  const SoftwareTree software;
  const DpkgInstalledSoftwareSource source(software.tree.Root());
  // Enumerate takes a hive and key path as a registry would; LocalMachine with the native
  // uninstall root is the pairing that opens.
  const auto entries = source.Enumerate(RegistryHive::LocalMachine, kNativeUninstallRoot);
  ASSERT_TRUE(entries.has_value());

  struct Expected {
    const char* key;
    const char* name;
    const char* version;    // nullptr: absent
    const char* publisher;  // nullptr: absent
    // nullptr where the package has no stamped .list file inside info/, as for nolist and ../etc.
    const char* install_date;
    std::optional<std::uint32_t> size_kib;
  };
  // File order; oldconf (config-files), gone (not-installed) and the
  // paragraph without Package give no entry.
  const Expected expected[] = {
      {"hello:amd64", "hello", "1:2.0-3", "J\xC3\xB6rg M\xC3\xBCller <joerg@example.org>",
       "20240305", 2048},
      {"docs-common:all", "docs-common", "0.9", "Docs Team <docs@example.org>", "20240610",
       std::nullopt},
      {"nolist:amd64", "nolist", "1.0", "Nobody <nobody@example.org>", nullptr, std::nullopt},
      {"unpacked:amd64", "unpacked", "5.0", "Big Team <big@example.org>", "20240610",
       std::nullopt},
      {"halfconf:amd64", "halfconf", "6.0", "Big Team <big@example.org>", "20240610",
       4294967295u},
      {"trigpend:amd64", "trigpend", "7.0", "Trigger Team <trig@example.org>", "20240610", 1},
      {"leaving:amd64", "leaving", "8.0", "Leaving Team <leave@example.org>", "20240610", 3},
      {"lowercase:all", "lowercase", "3.1", "Lower Case <lower@example.org>", "20240610", 64},
      // etc.list lies one folder above info/: the name check keeps it out.
      {"../etc:all", "../etc", "1.0", "Path Trick <trick@example.org>", nullptr, std::nullopt},
      {"libpair:amd64", "libpair", "1.4-1", "Pair Team <pair@example.org>", "20240610", 100},
      {"libpair:i386", "libpair", "1.4-1", "Pair Team <pair@example.org>", "20240610", 100},
      {"lastpkg:amd64", "lastpkg", "2.2", "Last Team <last@example.org>", "20240610", 5},
  };
  // The size check comes first so the indexed loop below never reads past the entries.
  ASSERT_EQ(entries->size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Expected& want = expected[i];
    const UninstallEntry& entry = (*entries)[i];
    SCOPED_TRACE(want.key);
    EXPECT_EQ(entry.key_name, want.key);
    // The name is asked for as "displayname" here and as "DisplayName" in the machine test, and
    // both are expected to find the value.
    EXPECT_EQ(EntryText(entry, "displayname"), want.name);
    // Maps nullptr to nullopt, so a missing field is compared as absent and not as an empty
    // string.
    const auto text_or_absent = [](const char* text) {
      return text ? std::optional<std::string>(text) : std::nullopt;
    };
    EXPECT_EQ(EntryText(entry, "DisplayVersion"), text_or_absent(want.version));
    EXPECT_EQ(EntryText(entry, "Publisher"), text_or_absent(want.publisher));
    EXPECT_EQ(EntryText(entry, "InstallDate"), text_or_absent(want.install_date));
    EXPECT_EQ(EntryDword(entry, "EstimatedSize"), want.size_kib);
    // dpkg records neither; nothing is invented.
    EXPECT_EQ(entry.FindValue("InstallLocation"), nullptr);
    EXPECT_EQ(entry.FindValue("UninstallString"), nullptr);
  }
}

TEST(DpkgInstalledSoftwareSourceTest, RootsThatCannotBeOpened) {
  const SoftwareTree software;
  // The fixture status file's exact size, used as a cap that just admits it; one less is the
  // over-cap case.
  const auto status_size =
      static_cast<std::size_t>(std::filesystem::file_size(software.tree.Root().Path(kSoftwareStatusPath)));
  // A separate copy, so removing its status file leaves the tree the other cases read untouched.
  HostTreeCopy without_status("dpkg-software");
  without_status.Remove(std::string(kSoftwareStatusPath));

  struct Case {
    const char* name;
    // Held by reference; both trees outlive the case table, and the check below compares trees by
    // address.
    const HostTreeCopy& tree;
    std::size_t cap;
    RegistryHive hive;
    std::string root;
    bool opens;
  };
  const Case cases[] = {
      {"native root", software.tree, status_size, RegistryHive::LocalMachine,
       std::string(kNativeUninstallRoot), true},
      {"native root in other case", software.tree, status_size, RegistryHive::LocalMachine,
       "software\\MICROSOFT\\windows\\CurrentVersion\\uninstall", true},
      {"user root", software.tree, status_size, RegistryHive::CurrentUser,
       std::string(kNativeUninstallRoot), false},
      {"32-bit root", software.tree, status_size, RegistryHive::LocalMachine,
       std::string(kWow64UninstallRoot), false},
      {"missing status", without_status, status_size, RegistryHive::LocalMachine,
       std::string(kNativeUninstallRoot), false},
      {"status one byte over the cap", software.tree, status_size - 1,
       RegistryHive::LocalMachine, std::string(kNativeUninstallRoot), false},
  };
  for (const Case& c : cases) {
    // The second argument is the byte cap on the status file.
    const DpkgInstalledSoftwareSource source(c.tree.Root(), c.cap);
    const auto entries = source.Enumerate(c.hive, c.root);
    EXPECT_EQ(entries.has_value(), c.opens) << c.name;
    if (entries && c.opens) {
      // Twelve matches the entries of the first test, so an opened root gives the same list in
      // every case.
      EXPECT_EQ(entries->size(), 12u) << c.name;
    }
    // ListPackages takes no hive or root, so it succeeds only when the status file exists and fits
    // under the cap: the case-changed and other-root cases still list.
    EXPECT_EQ(PackageDatabase(c.tree.Root(), c.cap).ListPackages().has_value(),
              c.cap == status_size && &c.tree == &software.tree)
        << c.name;
  }
}

TEST(PackageDatabaseTest, ListsEveryParagraphWithItsListTime) {
  const SoftwareTree software;
  // Unlike Enumerate, the listing keeps every paragraph with a Package field, not-installed ones
  // included, each paired with its .list file's time.
  const auto listed = PackageDatabase(software.tree.Root()).ListPackages();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 14u);  // every paragraph with a Package
  const auto& hello = listed->front();
  EXPECT_EQ(hello.package.name, "hello");
  EXPECT_EQ(hello.package.status, "install ok installed");
  EXPECT_EQ(hello.package.installed_size, "2048");
  EXPECT_EQ(hello.list_modified, kHelloUnpacked);
  // oldconf is fourth in status order; with no .list file its time is absent rather than zero.
  const auto& oldconf = (*listed)[3];
  EXPECT_EQ(oldconf.package.name, "oldconf");
  EXPECT_EQ(oldconf.package.status, "deinstall ok config-files");
  EXPECT_FALSE(oldconf.list_modified.has_value());

  // A sub-second stamp is kept whole.
  const auto precise = kHelloUnpacked + std::chrono::microseconds(250000);
  // 250000 microseconds past the stamp must come back equal, so the time is not rounded to whole
  // seconds.
  SetSoftwareFileTime(software.tree, "/var/lib/dpkg/info/hello:amd64.list", precise);
  EXPECT_EQ(PackageDatabase(software.tree.Root()).ListPackages()->front().list_modified, precise);
}

TEST(PackageDatabaseTest, ParseStatusAndItsInstalledFilter) {
  const SoftwareTree software;
  const std::string status =
      testing::ReadFile(software.tree.Root().Path(kSoftwareStatusPath));
  const auto names = [](const std::vector<PackageDatabase::Package>& packages) {
    std::vector<std::string> result;
    for (const auto& package : packages) result.push_back(package.name);
    return result;
  };
  EXPECT_EQ(names(PackageDatabase::ParseStatus(status)),
            (std::vector<std::string>{"hello", "docs-common", "nolist", "oldconf", "gone",
                                      "unpacked", "halfconf", "trigpend", "leaving", "lowercase",
                                      "../etc", "libpair", "libpair", "lastpkg"}));
  // Beside ParseStatus this drops oldconf, gone, unpacked, halfconf, trigpend and leaving, while
  // Enumerate in the first test keeps the middle four, so the two apply different filters.
  EXPECT_EQ(names(PackageDatabase::ParseInstalledPackages(status)),
            (std::vector<std::string>{"hello", "docs-common", "nolist", "lowercase", "../etc",
                                      "libpair", "libpair", "lastpkg"}));

  // Field names in any letter case are accepted, and the last field is read even without a
  // trailing newline.
  const auto mixed = PackageDatabase::ParseStatus(
      "PACKAGE: upper\nsTaTuS: install ok installed\nVERSION: 1\nINSTALLED-SIZE: 7\n"
      "Architecture: arm64\nmaintainer: M <m@x>");
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_EQ(mixed[0].name, "upper");
  EXPECT_EQ(mixed[0].status, "install ok installed");
  EXPECT_EQ(mixed[0].version, "1");
  EXPECT_EQ(mixed[0].installed_size, "7");
  EXPECT_EQ(mixed[0].architecture, "arm64");
  EXPECT_EQ(mixed[0].maintainer, "M <m@x>");
}

// The trust index forms info paths through the same name check: a package
// named "../etc" would otherwise own whatever ../etc.md5sums lists.
TEST(PackageDatabaseTest, NamesOutsideDebianSyntaxReachNoFileOutsideInfo) {
  HostTreeCopy tree("dpkg-software");
  // A list file one folder above info/ that names /etc/passwd; a package named "../etc" must not
  // reach it.
  tree.Write("/var/lib/dpkg/etc.list", "/etc/passwd\n");
  tree.Write("/var/lib/dpkg/etc.md5sums", "0123456789abcdef0123456789abcdef  etc/passwd\n");
  // lastpkg's files inside info/ give the positive case, so an empty index cannot pass the test by
  // itself.
  tree.Write("/var/lib/dpkg/info/lastpkg:amd64.list", "/usr/share/doc/lastpkg/README\n");
  tree.Write("/var/lib/dpkg/info/lastpkg:amd64.md5sums",
             "fedcba9876543210fedcba9876543210  usr/share/doc/lastpkg/README\n");
  PackageDatabase packages(tree.Root());
  EXPECT_FALSE(packages.FindOwner("/etc/passwd").has_value());
  const auto owner = packages.FindOwner("/usr/share/doc/lastpkg/README");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->package, "lastpkg");
}

// The trust index reads the status file under the same cap: an oversized
// file gives an empty index, never a cut one.
TEST(PackageDatabaseTest, AnOversizedStatusGivesAnEmptyIndex) {
  // Uses the dpkg fixture, whose index owns /usr/bin/gputool, so an exact-size cap finds the owner
  // and a cap one byte less finds none.
  HostTreeCopy tree("dpkg");
  const auto size = static_cast<std::size_t>(
      std::filesystem::file_size(tree.Root().Path(kSoftwareStatusPath)));
  EXPECT_TRUE(PackageDatabase(tree.Root(), size).FindOwner("/usr/bin/gputool").has_value());
  EXPECT_FALSE(PackageDatabase(tree.Root(), size - 1).FindOwner("/usr/bin/gputool").has_value());
}

// This machine's own database, read-only, against the package manager's
// own query tool.
TEST(DpkgInstalledSoftwareSourceTest, ThisMachinesPackagesMatchTheQueryTool) {
  const std::filesystem::path query = "/usr/bin/dpkg-query";
  // Skips on machines without the database or the query tool instead of failing.
  if (!std::filesystem::exists("/var/lib/dpkg/status") || !std::filesystem::exists(query)) {
    GTEST_SKIP() << "no dpkg database";
  }
  // Uses EXPECT rather than ASSERT because the lambda returns a value, which a fatal assertion
  // cannot do.
  const auto field = [&](const std::string& format) {
    const auto result = testing::RunProgram(query, {"-W", "-f=" + format, "dpkg"}, {});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
  };
  const DpkgInstalledSoftwareSource source(HostRoot("/"));
  const auto entries = source.Enumerate(RegistryHive::LocalMachine, kNativeUninstallRoot);
  ASSERT_TRUE(entries.has_value());
  const UninstallEntry* dpkg = nullptr;
  for (const auto& entry : *entries) {
    // Compares with "DisplayName" on purpose; if more than one entry matches, the last one is
    // kept.
    if (EntryText(entry, "DisplayName") == "dpkg") dpkg = &entry;
  }
  ASSERT_NE(dpkg, nullptr);
  EXPECT_EQ(EntryText(*dpkg, "DisplayVersion"), field("${Version}"));
  EXPECT_EQ(EntryText(*dpkg, "Publisher"), field("${Maintainer}"));
  EXPECT_EQ(EntryDword(*dpkg, "EstimatedSize"), ParseUnsigned(field("${Installed-Size}")));
  // Only presence is checked, since the date comes from this machine's list file time.
  EXPECT_TRUE(EntryText(*dpkg, "InstallDate").has_value());

  // Prints one status word per known package, one per line.
  const auto states = testing::RunProgram(query, {"-W", "-f=${db:Status-Status}\n"}, {});
  ASSERT_EQ(states.exit_code, 0) << states.output;
  std::size_t present = 0;
  for (const std::string_view state : SplitLines(states.output)) {
    // Leaves out the same two states that gave no entry in the first test, so the count should
    // equal the entries.
    if (state != "not-installed" && state != "config-files") ++present;
  }
  EXPECT_EQ(entries->size(), present);
}

}  // namespace
}  // namespace kestrune::platform
