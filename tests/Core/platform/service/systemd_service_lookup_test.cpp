/*
 * Tests how SystemdServiceLookup maps a process to systemd service units and reads a unit's start
 * command. A process's /proc cgroup text yields a unit name. That name must pass the unit-name
 * check before any file path is built from it. The checked name then leads to a unit file whose
 * ExecStart= value becomes the command line. The parsers are fed literal texts, while the lookups
 * run against a fixture host tree or a temporary root passed as HostRoot.
 */
#include "Core/platform/service/systemd_service_lookup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using testing::FixturePath;
using testing::TempDir;
using testing::WriteFile;

// The unified "0::" line wins over the v1 "name=systemd" line whatever their order, and other
// controller lines are ignored. The last path component ending in ".service" is taken, so
// sub-cgroups below a service still map to it. A name failing IsValidUnitName gives nullopt rather
// than an unsafe name.
TEST(SystemdServiceLookupTest, UnitFromCgroup) {
  struct Case {
    std::string label;
    std::string text;
    std::optional<std::string> unit;
  };
  const std::vector<Case> cases = {
      {"unified line", "0::/system.slice/ssh.service\n", "ssh.service"},
      {"v1 name=systemd line", "4:memory:/system.slice/cron.service\n1:name=systemd:/system.slice/cron.service\n",
       "cron.service"},
      {"unified line wins", "1:name=systemd:/system.slice/old.service\n0::/system.slice/new.service\n",
       "new.service"},
      {"controller lines alone say nothing", "4:memory:/system.slice/cron.service\n", std::nullopt},
      {"no service", "0::/init.scope\n", std::nullopt},
      {"root cgroup", "0::/\n", std::nullopt},
      {"template instance", "0::/system.slice/system-getty.slice/getty@tty1.service\n",
       "getty@tty1.service"},
      {"last service component",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-foo.service\n",
       "app-foo.service"},
      {"sub-cgroup of a service", "0::/system.slice/docker.service/payload\n", "docker.service"},
      {"escaped name", "0::/system.slice/systemd-fsck@dev-disk-by\\x2duuid-1234.service\n",
       "systemd-fsck@dev-disk-by\\x2duuid-1234.service"},
      {"blank in name", "0::/user.slice/app.slice/bad name.service\n", std::nullopt},
      {"shell characters", "0::/user.slice/app.slice/x;rm -rf $HOME.service\n", std::nullopt},
      {"bare suffix", "0::/system.slice/.service\n", std::nullopt},
      {"overlong name", "0::/system.slice/" + std::string(250, 'a') + ".service\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  // The label trace tells which row failed, since all rows share one EXPECT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SystemdServiceLookup::UnitFromCgroup(c.text), c.unit);
  }
}

// '@', '-', '_', ':', '.' and backslash escapes such as "\x2d" are accepted. Empty names, "." and
// "..", anything with '/', blanks, '$' and a 256-character name are refused. This check is what
// keeps names out of paths above the unit folders.
TEST(SystemdServiceLookupTest, ValidUnitNames) {
  for (const std::string name : {"ssh.service", "getty@tty1.service", "a-b_c:d.service",
                                 "dev-disk\\x2d1.service"}) {
    EXPECT_TRUE(SystemdServiceLookup::IsValidUnitName(name)) << name;
  }
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../x.service",
                                                          "a/b.service", "a b.service",
                                                          "a$.service", std::string(256, 'a')}) {
    EXPECT_FALSE(SystemdServiceLookup::IsValidUnitName(name)) << name;
  }
}

// The ExecStart value loses its prefix characters ('!', '-', '@', ':', '+', even combined) and the
// blanks around key and value. An empty "ExecStart=" resets the list, so the command after it is
// taken, and otherwise the first of several wins. Keys such as ExecStartPre do not count, so the
// key must match exactly.
TEST(SystemdServiceLookupTest, ExecStartFromUnit) {
  struct Case {
    std::string label;
    std::string text;
    std::optional<std::string> command;
  };
  const std::vector<Case> cases = {
      {"plain", "[Service]\nExecStart=/usr/sbin/cron -f\n", "/usr/sbin/cron -f"},
      {"ignore failure", "ExecStart=-/usr/sbin/dnscache --foreground\n",
       "/usr/sbin/dnscache --foreground"},
      {"every prefix", "ExecStart=!!-@:+/bin/true x\n", "/bin/true x"},
      {"blanks around", "  ExecStart = @/usr/bin/a  \n", "/usr/bin/a"},
      {"first command after a reset", "ExecStart=\nExecStart=/usr/bin/second\n", "/usr/bin/second"},
      {"first of several", "ExecStart=/usr/bin/one\nExecStart=/usr/bin/two\n", "/usr/bin/one"},
      {"other Exec keys", "ExecStartPre=/bin/pre\nExecStartPost=/bin/post\n", std::nullopt},
      {"none", "[Service]\nType=oneshot\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SystemdServiceLookup::ExecStartFromUnit(c.text), c.command);
  }
}

TEST(SystemdServiceLookupTest, ServicesOfFixtureProcesses) {
  const SystemdServiceLookup lookup{HostRoot(FixturePath("host/processes"))};
  using Names = std::vector<std::string>;
  // pid 950 has only v1 cgroup lines, pid 1 sits in init.scope and pid 960's unit name fails
  // validation. pid 31337 has no /proc entry at all. Each of these gives an empty list, not an
  // error.
  EXPECT_EQ(lookup.ServicesOfProcess(901), Names{"dnscache.service"});
  EXPECT_EQ(lookup.ServicesOfProcess(950), Names{"ssh.service"});  // v1 hierarchy only
  EXPECT_EQ(lookup.ServicesOfProcess(612), Names{"postgresql@15-main.service"});
  EXPECT_EQ(lookup.ServicesOfProcess(1), Names{});    // init.scope
  EXPECT_EQ(lookup.ServicesOfProcess(960), Names{});  // rejected name
  EXPECT_EQ(lookup.ServicesOfProcess(31337), Names{});
}

// Unit files are found in etc/systemd/system or lib/systemd/system under the host root, and an
// instance without its own file falls back to its template's file. The command is kept as written,
// so "$SSHD_OPTS" and "%i" are not expanded.
TEST(SystemdServiceLookupTest, ServiceConfigFromUnitFiles) {
  const SystemdServiceLookup lookup{HostRoot(FixturePath("host/processes"))};
  struct Case {
    std::string service;
    std::optional<std::string> command;
  };
  const std::vector<Case> cases = {
      {"dnscache.service", "/usr/sbin/dnscache --foreground"},  // /etc/systemd/system
      {"ssh.service", "/usr/sbin/sshd -D $SSHD_OPTS"},          // /lib/systemd/system
      // The instance has no file of its own; its template has.
      {"postgresql@15-main.service",
       "/usr/bin/pg_ctlcluster postgres --skip-systemctl-redirect %i start"},
      {"app-updater.service", std::nullopt},  // no ExecStart=
      {"missing.service", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    const auto config = lookup.ReadServiceConfig(c.service);
    // ASSERT stops the row before `config` is dereferenced when the presence does not match.
    ASSERT_EQ(config.has_value(), c.command.has_value());
    if (!config) continue;
    EXPECT_EQ(config->command_line, *c.command);
    // A systemd service never has a service DLL, so the field stays empty.
    EXPECT_TRUE(config->service_dll.empty());
  }
}

// evil.service sits one folder above the unit folder. Because "../evil.service" and ".." fail name
// validation, they return nullopt even though the file they would reach exists. good.service shows
// that the same root does serve valid names.
TEST(SystemdServiceLookupTest, NameIsNeverJoinedOutsideTheUnitFolders) {
  TempDir root;
  WriteFile(root / "etc/systemd/evil.service", "[Service]\nExecStart=/bin/evil\n");
  WriteFile(root / "etc/systemd/system/good.service", "[Service]\nExecStart=/bin/good\n");
  const SystemdServiceLookup lookup{HostRoot(root.path())};
  EXPECT_EQ(lookup.ReadServiceConfig("../evil.service"), std::nullopt);
  EXPECT_EQ(lookup.ReadServiceConfig(".."), std::nullopt);
  ASSERT_TRUE(lookup.ReadServiceConfig("good.service").has_value());
}

TEST(SystemdServiceLookupTest, WithoutSystemdEverythingIsEmpty) {
  TempDir root;
  // A root cgroup and no unit folders, as on a host that does not run systemd.
  WriteFile(root / "proc/5/cgroup", "0::/\n");
  const SystemdServiceLookup lookup{HostRoot(root.path())};
  EXPECT_TRUE(lookup.ServicesOfProcess(5).empty());
  EXPECT_FALSE(lookup.ReadServiceConfig("ssh.service").has_value());
}

}  // namespace
}  // namespace kestrune::platform
