/*
 * Checks the static helpers of GrpcDatabaseOps on fixed inputs: the inventory signature text, the
 * megabyte-to-gigabyte value, the OS version and build texts taken from a kernel release, and the
 * shape and uniqueness of snapshot ids and timestamps.
 */
#include "Bridge/browser/grpc-server/grpc_database_ops.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/Bridge/browser/grpc-server/text_pattern.h"

namespace kestrune::service {
namespace {

// Sets only the letter and the size, the two disk fields that appear in the signature.
hardware::DiskInfo LetteredDisk(const char* letter, int total_gb) {
  hardware::DiskInfo disk;
  disk.drive_letter = letter;
  disk.total_gb = total_gb;
  return disk;
}

TEST(GrpcDatabaseOpsTest, SignatureSpellsOutTheComparedFields) {
  hardware::CpuInfo cpu;
  cpu.name = "Test CPU";
  cpu.cores = 4;
  cpu.threads = 8;
  hardware::GpuInfo gpu;
  gpu.name = "Test GPU";
  gpu.vram_total_mb = 8192;
  hardware::MemoryInfo memory;
  memory.total_mb = 16004;
  // Each section has a label, fields are separated and ended by "|", and the disk count comes
  // before the disks. The letter "C:" followed by a separator gives "C::953". A default GpuInfo
  // gives an empty name and 0.
  EXPECT_EQ(GrpcDatabaseOps::BuildInventorySignature(
                cpu, gpu, memory, {LetteredDisk("C:", 953), LetteredDisk("D:", 1863)}),
            "CPU:Test CPU|4|8|RAM:16004|GPU:Test GPU|8192|DISKS:2|C::953|D::1863|");
  EXPECT_EQ(GrpcDatabaseOps::BuildInventorySignature(cpu, hardware::GpuInfo{}, memory, {}),
            "CPU:Test CPU|4|8|RAM:16004|GPU:|0|DISKS:0|");
}

// 16004 / 1024 = 15.62890625, and at six significant digits that is 15.6289. That rounding lets an
// exact comparison pass. Zero and negative inputs keep their sign.
TEST(GrpcDatabaseOpsTest, GigabytesKeepSixSignificantDigits) {
  const struct {
    int mb;
    double gb;
  } cases[] = {{512, 0.5}, {768, 0.75}, {16004, 15.6289}, {16384, 16.0}, {0, 0.0}, {-1024, -1.0}};
  for (const auto& c : cases) EXPECT_EQ(GrpcDatabaseOps::MegabytesToGigabytes(c.mb), c.gb) << c.mb;
}

// The version is "Linux" plus the major and minor numbers, and the build is the release text
// unchanged. An empty release gives bare "Linux", and text without a dot is appended as it is.
TEST(GrpcDatabaseOpsTest, OperatingSystemTextsFromTheKernelRelease) {
  const struct {
    const char* release;
    const char* version;
    const char* build;
  } cases[] = {
      {"6.1.0-28-amd64", "Linux 6.1", "6.1.0-28-amd64"},
      {"5.15.153.1-microsoft-standard-WSL2", "Linux 5.15", "5.15.153.1-microsoft-standard-WSL2"},
      {"6.10", "Linux 6.10", "6.10"},
      {"", "Linux", ""},
      {"weird", "Linux weird", "weird"},
  };
  for (const auto& c : cases) {
    const auto texts = GrpcDatabaseOps::OsTextsFromKernelRelease(c.release);
    EXPECT_EQ(texts.version, c.version) << c.release;
    EXPECT_EQ(texts.build, c.build) << c.release;
  }
}

// Each of 64 ids has to match a 32-character pattern, and the set checks that no two are the same.
TEST(GrpcDatabaseOpsTest, SnapshotIdsAreFreshHex) {
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    const std::string id = GrpcDatabaseOps::NewSnapshotId();
    EXPECT_TRUE(testing::MatchesPattern(id, std::string(32, '~'))) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_TRUE(testing::MatchesPattern(GrpcDatabaseOps::GetCurrentTimestamp(),
                                      "####-##-## ##:##:##.###"));
}

}  // namespace
}  // namespace kestrune::service
