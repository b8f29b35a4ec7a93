// What the trust checks read: digests, the safe open, the dpkg database and
// the hash-registry reply parser.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Core/platform/base/file_system.h"
#include "Core/platform/trust/hash_lookup_resolver.h"
#include "Core/platform/trust/package_database.h"
#include "Core/platform/trust/sha256.h"
#include "tests/fakes/host_tree_copy.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;
using kestrune::testing::HostTreeCopy;
using kestrune::testing::TempDir;
using kestrune::testing::WriteFile;

// Views the characters as bytes without copying, so the span is valid only while its text lives;
// every call here passes a literal.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(DigestTest, KnownAnswersOverBytesAndDescriptors) {
  EXPECT_EQ(Sha256(Bytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256(Bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const TempDir dir("kestrune-digest");
  const auto path = dir.path() / "abc";
  WriteFile(path, "abcdef");
  auto file = OpenRegularFile(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size, 6u);
  // Up to a limit: the first three bytes only.
  EXPECT_EQ(Sha256(file->fd.get(), 3), Sha256(Bytes("abc")));
  ::lseek(file->fd.get(), 0, SEEK_SET);
  // The lseek above rewinds the descriptor, which the three-byte read left at offset 3. Without it
  // the MD5 would cover only the last three bytes.
  EXPECT_EQ(DigestHex(DigestAlgorithm::kMd5, file->fd.get(), file->size),
            "e80b5017098950fc58aad83c8c14978e");
  ::lseek(file->fd.get(), 0, SEEK_SET);
  // The callback passed last answers false, so the digest gives up and returns no value instead of
  // a partial hash.
  EXPECT_FALSE(Sha256(file->fd.get(), file->size, [] { return false; }).has_value());
}

TEST(OpenRegularFileTest, RefusesEverythingButARegularFile) {
  const TempDir dir("kestrune-open");
  WriteFile(dir.path() / "plain", "x");
  // A FIFO is not a regular file and is expected to be refused with EINVAL.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // Both links give ELOOP whether they point at a device or at a plain file, so the open does not
  // follow a final symlink at all.
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero");
  std::filesystem::create_symlink(dir.path() / "plain", dir.path() / "link");
  std::filesystem::create_directory(dir.path() / "folder");

  const struct {
    const char* name;
    int error;  // 0: opens
  } cases[] = {
      {"plain", 0},  {"fifo", EINVAL}, {"zero", ELOOP}, {"link", ELOOP},
      {"folder", EISDIR}, {"missing", ENOENT},
  };
  for (const auto& c : cases) {
    // Starting at -1 shows that a successful open writes 0 into the error rather than leaving it
    // untouched.
    int error = -1;
    const auto file = OpenRegularFile(dir.path() / c.name, error);
    EXPECT_EQ(file.has_value(), c.error == 0) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// The alias swaps a path between /usr and the root-level bin, sbin, lib and lib64 folders, in
// either direction. Folders with no root-level twin, such as /usr/share, have no alias.
TEST(PackageDatabaseTest, MergedUsrAliases) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/sleep", "/bin/sleep"},
      {"/bin/sleep", "/usr/bin/sleep"},
      {"/usr/sbin/sshd", "/sbin/sshd"},
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6"},
      {"/lib64/ld-linux-x86-64.so.2", "/usr/lib64/ld-linux-x86-64.so.2"},
  };
  for (const auto& [path, alias] : cases) EXPECT_EQ(MergedUsrAlias(path), alias) << path;
  EXPECT_FALSE(MergedUsrAlias("/opt/tools/loose").has_value());
  EXPECT_FALSE(MergedUsrAlias("/usr/share/doc").has_value());
}

TEST(PackageDatabaseTest, FindsInstalledOwnersOnly) {
  // The database reads the dpkg files of a fixture host tree instead of the machine's own.
  PackageDatabase packages(HostRoot(FixturePath("host/dpkg")));
  const struct {
    const char* path;
    const char* package;  // nullptr: no owner
  } cases[] = {
      {"/usr/bin/sleep", "coreutils"},  // recorded as /bin/sleep
      {"/bin/sleep", "coreutils"},
      {"/usr/bin/gputool", "gputool"},
      {"/usr/lib/x86_64-linux-gnu/libfoo.so.1", "libfoo1"},  // multiarch info files
      {"/etc/oldpkg.conf", nullptr},                          // config files only
      {"/usr/share/nomaint/data", nullptr},                   // no md5sums entry
      {"/usr/share/doc/coreutils/README", nullptr},           // malformed md5sums line
      {"/opt/tools/loose", nullptr},
      {"relative/path", nullptr},
  };
  for (const auto& c : cases) {
    const auto owner = packages.FindOwner(c.path);
    EXPECT_EQ(owner.has_value(), c.package != nullptr) << c.path;
    // The name is compared only when both sides have one, so a wrong presence fails once instead
    // of dereferencing an empty optional.
    if (owner && c.package) {
      EXPECT_EQ(owner->package, c.package) << c.path;
    }
  }
  const auto sleep = packages.FindOwner("/usr/bin/sleep");
  EXPECT_EQ(sleep->md5, "9ccef5c521787faca18786f4fd540287");
  EXPECT_EQ(sleep->maintainer, "Michael Stone <mstone@debian.org>");
  // The recorded path is /bin/sleep although /usr/bin/sleep was asked for, so the lookup reached
  // the entry through its merged-/usr alias.
  EXPECT_EQ(sleep->dpkg_path, "/bin/sleep");
}

TEST(PackageDatabaseTest, RebuildsItsIndexWhenTheStatusChanges) {
  HostTreeCopy host("dpkg");
  PackageDatabase packages(host.Root());
  EXPECT_TRUE(packages.FindOwner("/usr/bin/gputool").has_value());
  const std::string status =
      testing::ReadFile(host.Root().Path("/var/lib/dpkg/status"));
  // The original text stays in status, and only this copy is edited.
  std::string removed = status;
  const std::string installed = "Package: gputool\nStatus: install ok installed";
  removed.replace(removed.find(installed), installed.size(),
                  "Package: gputool\nStatus: deinstall ok config-files");
  host.Write("/var/lib/dpkg/status", removed);
  // The same PackageDatabase, which the test never rebuilt, now finds no owner: it noticed the
  // changed status file and rebuilt its own index.
  EXPECT_FALSE(packages.FindOwner("/usr/bin/gputool").has_value());
}

TEST(PackageDatabaseTest, StatusParagraphsWithoutSomeFieldsStillCount) {
  const auto packages = PackageDatabase::ParseInstalledPackages(
      "Package: a\nStatus: install ok installed\n\n"
      "Package: b\nStatus: install ok installed\nMaintainer: M <m@x>\nArchitecture: all\n"
      "Description: d\n more text\n\n\n"
      "Status: install ok installed\n\n"  // no Package: ignored
      "Package: c\nStatus: purge ok not-installed\n");
  // Two of the four paragraphs count. a and b are installed, the paragraph without Package is
  // skipped, and c is purged. b's indented Description line does not start a new field.
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0].name, "a");
  // A paragraph without Maintainer still counts, with an empty maintainer.
  EXPECT_EQ(packages[0].maintainer, "");
  EXPECT_EQ(packages[1].maintainer, "M <m@x>");
  EXPECT_EQ(packages[1].architecture, "all");
}

TEST(PackageDatabaseTest, ThisMachinesSleepIsOwnedThroughItsAlias) {
  if (!std::filesystem::exists("/var/lib/dpkg/status")) GTEST_SKIP() << "no dpkg database";
  // The default constructor reads the machine's own database, hence the skip when there is none.
  PackageDatabase packages;
  const auto owner = packages.FindOwner("/usr/bin/sleep");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->package, "coreutils");
}

// A DNS reply to an A query for "x.example" with `rcode` and, when given,
// one answer record of type `type` carrying `address`.
std::vector<std::uint8_t> Reply(int rcode, std::vector<std::uint8_t> address = {},
                                std::uint16_t type = 1) {
  std::vector<std::uint8_t> bytes = {0x12, 0x34, 0x81, static_cast<std::uint8_t>(0x80 | rcode),
                                     0, 1, 0, static_cast<std::uint8_t>(address.empty() ? 0 : 1), 0, 0, 0, 0};
  const std::vector<std::uint8_t> question = {1, 'x', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0,
                                              0, 1, 0, 1};
  bytes.insert(bytes.end(), question.begin(), question.end());
  if (!address.empty()) {
    const std::vector<std::uint8_t> answer = {0xc0, 0x0c, 0, static_cast<std::uint8_t>(type),
                                              0, 1, 0, 0, 0, 60, 0,
                                              static_cast<std::uint8_t>(address.size())};
    bytes.insert(bytes.end(), answer.begin(), answer.end());
    bytes.insert(bytes.end(), address.begin(), address.end());
  }
  return bytes;
}

std::vector<std::uint8_t> Truncated(std::vector<std::uint8_t> bytes, std::size_t cut) {
  // std::min keeps a cut larger than the reply from moving the iterator before begin; such a cut
  // simply empties the vector.
  bytes.erase(bytes.end() - static_cast<std::ptrdiff_t>(std::min(cut, bytes.size())), bytes.end());
  return bytes;
}

// A reply counts as listed only when it carries a record of the default type with the listed
// address, and as not listed only on NXDOMAIN. Another address, another record type, an empty
// answer section, SERVFAIL, a cut reply or no bytes at all give no answer.
TEST(HashLookupResolverTest, ReadsTheRegistrysAnswers) {
  using A = HashLookupAnswer;
  const struct {
    const char* name;
    std::vector<std::uint8_t> reply;
    A answer;
  } cases[] = {
      {"127.0.0.2 is listed", Reply(0, {127, 0, 0, 2}), A::kListed},
      {"127.0.0.3 is no answer", Reply(0, {127, 0, 0, 3}), A::kNoAnswer},
      {"a record of another type", Reply(0, {127, 0, 0, 2}, 16), A::kNoAnswer},
      {"no records", Reply(0), A::kNoAnswer},
      {"NXDOMAIN is not listed", Reply(3), A::kNotListed},
      {"SERVFAIL", Reply(2), A::kNoAnswer},
      {"a truncated reply", Truncated(Reply(0, {127, 0, 0, 2}), 3), A::kNoAnswer},
      {"nothing", {}, A::kNoAnswer},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHashLookupReply(c.reply), c.answer) << c.name;
}

TEST(HashLookupResolverTest, ADigestLabelTooLongForDnsIsNoAnswer) {
  // 64 hex digits make one label beyond DNS's 63: the resolver refuses to
  // encode the name, so nothing is sent, and that is not "not listed".
  const std::string name = std::string(64, 'a') + ".hash.example.invalid";
  EXPECT_EQ(SystemHashLookupResolver().Lookup(name), HashLookupAnswer::kNoAnswer);
}

}  // namespace
}  // namespace kestrune::platform
