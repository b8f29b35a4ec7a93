/*
 * Tests how DRM client statistics are found and read. ListAdapters turns the card links of a sysfs
 * tree into adapters with their driver, PCI name and device nodes. ParseDrmFdinfo turns one fdinfo
 * text into a client id, a device name, engine counters and memory regions. ReadClients walks a
 * process's descriptors, parses each that leads to a listed adapter and keys the client as device
 * name and client id. Trees come from fixtures, or from a HostTreeCopy that a test extends file by
 * file.
 */
#include "Core/platform/gpu/drm_client_source.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/fakes/host_tree_copy.h"
#include "tests/support/temp_dir.h"

namespace kestrune::platform {
namespace {

using kestrune::testing::FixturePath;
using kestrune::testing::HostTreeCopy;

// Mebibyte for the region sizes the fdinfo cases expect, so "512 MiB" is 512 * kMiB bytes.
constexpr std::uint64_t kMiB = 1024 * 1024;

std::vector<DrmAdapter> Adapters(const HostRoot& root, int* error = nullptr) {
  // Starts at -1 so a caller can tell that ListAdapters stored its error number, 0 included.
  int error_number = -1;
  auto adapters = DrmClientSource(root).ListAdapters(error_number);
  if (error) *error = error_number;
  return adapters;
}

// A card whose device/driver link names `driver`.
void AddCard(const HostTreeCopy& host, int index, const std::string& driver) {
  // Builds the sysfs shape the source follows: a platform device folder with a vendor file, a
  // driver link into the bus's driver folder, a drm/cardN folder with a device link back to the
  // device, and a /sys/class/drm link to that card folder. Relative targets resolve from the
  // link's own folder, so from /sys/devices/platform/gpu0/driver, three levels up is /sys.
  const std::string device = "/sys/devices/platform/gpu" + std::to_string(index);
  const std::string card = "card" + std::to_string(index);
  host.Write(device + "/vendor", "0x1234\n");
  // An empty file makes the driver folder exist, so the driver link has a real target.
  host.Write("/sys/bus/platform/drivers/" + driver + "/.keep", "");
  std::filesystem::create_directories(host.Root().Path(device + "/drm/" + card));
  std::filesystem::create_directory_symlink("../../../bus/platform/drivers/" + driver,
                                            host.Root().Path(device + "/driver"));
  // From the card folder, three levels up is /sys/devices/platform, so this link points back at
  // gpuN.
  std::filesystem::create_directory_symlink("../../../gpu" + std::to_string(index),
                                            host.Root().Path(device + "/drm/" + card + "/device"));
  // Shared by every card; for the second card create_directories finds it present and does
  // nothing.
  std::filesystem::create_directories(host.Root().Path("/sys/class/drm"));
  std::filesystem::create_directory_symlink("../../devices/platform/gpu" + std::to_string(index) +
                                                "/drm/" + card,
                                            host.Root().Path("/sys/class/drm/" + card));
}

TEST(DrmClientSourceTest, AcceptsOnlyAdaptersWithClientStatistics) {
  struct Case {
    const char* name;
    std::vector<std::string> drivers;  // card0, card1, ...
    std::vector<std::string> expected_cards;
  };
  // Firmware framebuffers, the proprietary driver and the virtual devices are expected to give no
  // adapter. Accepted cards keep index order, and an excluded card0 does not rename card1.
  const Case cases[] = {
      {"no drm folder", {}, {}},
      {"firmware framebuffer only", {"simpledrm"}, {}},
      {"framebuffer under its platform driver's name", {"simple-framebuffer"}, {}},
      {"proprietary driver only", {"nvidia"}, {}},
      {"virtual devices", {"vgem", "vkms"}, {}},
      {"two cards in index order", {"i915", "amdgpu"}, {"card0", "card1"}},
      {"excluded cards left out", {"simpledrm", "xe"}, {"card1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostTreeCopy host;
    for (std::size_t i = 0; i < c.drivers.size(); ++i) {
      AddCard(host, static_cast<int>(i), c.drivers[i]);
    }
    int error = -1;
    std::vector<std::string> cards;
    // The error is fetched too, to check that an absent drm folder and one without cards both
    // still report success.
    for (const DrmAdapter& adapter : Adapters(host.Root(), &error)) cards.push_back(adapter.card);
    EXPECT_EQ(cards, c.expected_cards);
    EXPECT_EQ(error, 0);
  }
}

TEST(DrmClientSourceTest, AdaptersCarryTheirRenderNodesAndDrivers) {
  const auto adapters = Adapters(HostRoot(FixturePath("host/drm-clients")));
  ASSERT_EQ(adapters.size(), 2u);  // the framebuffer card2 is no adapter
  EXPECT_EQ(adapters[0].card, "card0");
  EXPECT_EQ(adapters[0].driver, "amdgpu");
  EXPECT_EQ(adapters[0].device_name, "0000:03:00.0");
  // Card node and render node both lead to this adapter; in the client test, process 300 opens one
  // of each and both map to adapter 0.
  EXPECT_EQ(adapters[0].nodes, (std::vector<std::string>{"card0", "renderD128"}));
  EXPECT_EQ(adapters[1].card, "card1");
  EXPECT_EQ(adapters[1].driver, "i915");
  EXPECT_EQ(adapters[1].nodes, (std::vector<std::string>{"card1", "renderD129"}));
}

TEST(DrmClientSourceTest, AnUnlistableDrmFolderReportsItsError) {
  HostTreeCopy host;
  // A regular file where the folder should be makes listing fail with ENOTDIR, which ListAdapters
  // hands back next to an empty list.
  host.Write("/sys/class/drm", "not a folder\n");
  int error = 0;
  EXPECT_TRUE(Adapters(host.Root(), &error).empty());
  EXPECT_EQ(error, ENOTDIR);
}

TEST(DrmClientSourceTest, ParsesTheFdinfoFormsOfEachDriver) {
  // busy_ns comes from an engine's ns line, cycles and total_cycles from its two cycle lines, and
  // capacity defaults to 1 unless a capacity line sets it.
  struct Engine {
    std::string key;
    std::optional<std::uint64_t> busy_ns;
    std::uint64_t capacity;
    std::optional<std::uint64_t> cycles;
    std::optional<std::uint64_t> total_cycles;
  };
  struct Region {
    std::string name;
    std::uint64_t resident;
  };
  // Engine and region keys lose the drm- prefix and the kind word, so "drm-memory-vram" gives
  // region vram and "drm-engine-capacity-video: 2" sets the capacity of engine video.
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::uint64_t> client_id;
    std::string pdev;
    std::vector<Engine> engines;
    std::vector<Region> regions;
  };
  // A unit scales the number: 524288 KiB is 524288 * 1024 bytes, 512 MiB, and a bare number is
  // bytes. In the last case each bad line fails alone: an unknown unit, a negative or overflowing
  // value (17179869184 GiB is 2^64 bytes), a time not in ns, a non-numeric capacity or id, an
  // empty value, a missing colon, an empty engine name. Only ok survives.
  const Case cases[] = {
      {"amdgpu, older keys in KiB",
       "pos:\t0\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:03:00.0\ndrm-client-id:\t12\n"
       "drm-memory-vram:\t524288 KiB\ndrm-memory-gtt:\t262144 KiB\ndrm-memory-cpu:\t0 KiB\n"
       "drm-engine-gfx:\t3909000000000 ns\n",
       12, "0000:03:00.0",
       {{"gfx", 3909000000000ull, 1, std::nullopt, std::nullopt}},
       {{"cpu", 0}, {"gtt", 256 * kMiB}, {"vram", 512 * kMiB}}},
      {"amdgpu, newer keys",
       "drm-client-id:\t6\ndrm-total-vram:\t1 GiB\ndrm-shared-vram:\t0\n"
       "drm-resident-vram:\t32 MiB\ndrm-total-gtt:\t4096 KiB\n",
       6, "", {}, {{"gtt", 4 * kMiB}, {"vram", 32 * kMiB}}},
      {"i915 with a capacity",
       "drm-client-id:\t7\ndrm-engine-render:\t20000000000 ns\ndrm-engine-video:\t1800 ns\n"
       "drm-engine-capacity-video:\t2\ndrm-resident-system0:\t48 MiB\ndrm-total-local0:\t0\n",
       7, "",
       {{"render", 20000000000ull, 1, std::nullopt, std::nullopt},
        {"video", 1800, 2, std::nullopt, std::nullopt}},
       {{"local0", 0}, {"system0", 48 * kMiB}}},
      {"xe, cycles only",
       "drm-client-id:\t3\ndrm-cycles-rcs:\t28257900\ndrm-total-cycles-rcs:\t7655183225\n"
       "drm-cycles-bcs:\t0\ndrm-total-cycles-bcs:\t7655183225\n"
       "drm-total-vram0:\t8 MiB\ndrm-total-gtt:\t2 MiB\ndrm-total-stolen:\t0\n",
       3, "",
       {{"bcs", std::nullopt, 1, 0, 7655183225ull},
        {"rcs", std::nullopt, 1, 28257900ull, 7655183225ull}},
       {{"gtt", 2 * kMiB}, {"stolen", 0}, {"vram0", 8 * kMiB}}},
      {"units: none, KiB, MiB, GiB",
       "drm-client-id:\t1\ndrm-memory-a:\t5\ndrm-memory-b:\t5 KiB\ndrm-memory-c:\t5 MiB\n"
       "drm-memory-d:\t5 GiB\n",
       1, "", {}, {{"a", 5}, {"b", 5 * 1024}, {"c", 5 * kMiB}, {"d", 5 * 1024 * kMiB}}},
      {"malformed lines affect only themselves",
       "drm-client-id:\tx1\ndrm-memory-vram:\t5 TiB\ndrm-memory-gtt:\t-1\n"
       "drm-memory-cpu:\t99999999999999999999 KiB\ndrm-memory-big:\t17179869184 GiB\n"
       "drm-engine-gfx:\t12 ms\ndrm-engine-capacity-dec:\tlots\ndrm-engine-enc:\t\n"
       "drm-memory-vram\t7\nnot a line\ndrm-memory-ok:\t7 KiB\ndrm-cycles-:\t3\n",
       std::nullopt, "", {}, {{"ok", 7 * 1024}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DrmClientInfo info = ParseDrmFdinfo(c.text);
    EXPECT_EQ(info.client_id, c.client_id);
    EXPECT_EQ(info.pdev, c.pdev);
    ASSERT_EQ(info.engines.size(), c.engines.size());
    for (const Engine& engine : c.engines) {
      SCOPED_TRACE(engine.key);
      // Checked first because an absent key would make at() throw; ASSERT ends the test instead.
      ASSERT_TRUE(info.engines.contains(engine.key));
      const DrmEngineCounters& got = info.engines.at(engine.key);
      EXPECT_EQ(got.busy_ns, engine.busy_ns);
      EXPECT_EQ(got.capacity, engine.capacity);
      EXPECT_EQ(got.cycles, engine.cycles);
      EXPECT_EQ(got.total_cycles, engine.total_cycles);
    }
    ASSERT_EQ(info.regions.size(), c.regions.size());
    for (const Region& region : c.regions) {
      SCOPED_TRACE(region.name);
      ASSERT_TRUE(info.regions.contains(region.name));
      // ResidentBytes chooses among a region's figures, so in the newer keys case vram is 32 MiB
      // from its resident line although its total says 1 GiB, and gtt is 4 MiB from its total
      // alone.
      EXPECT_EQ(info.regions.at(region.name).ResidentBytes(), region.resident);
    }
  }
}

TEST(DrmClientSourceTest, ResidentBytesPreferResidentThenOlderNameThenTotal) {
  // Nothing set reports 0; each later figure takes over only if it ranks higher: resident, then
  // memory, then total.
  DrmMemoryRegion region;
  EXPECT_EQ(region.ResidentBytes(), 0u);
  region.total = 30;
  EXPECT_EQ(region.ResidentBytes(), 30u);
  region.memory = 20;
  EXPECT_EQ(region.ResidentBytes(), 20u);
  region.resident = 10;
  EXPECT_EQ(region.ResidentBytes(), 10u);
}

TEST(DrmClientSourceTest, ReadsEachDistinctClientOfAProcessOnce) {
  const HostRoot root(FixturePath("host/drm-clients"));
  const DrmClientSource source(root);
  int error = 0;
  const auto adapters = source.ListAdapters(error);
  ASSERT_EQ(adapters.size(), 2u);

  struct Case {
    std::uint32_t pid;
    std::vector<std::string> keys;
    std::vector<std::size_t> adapter_indexes;
  };
  // Process 100 holds one client through two descriptors, process 300 holds two clients of one
  // adapter, and processes 400 and 500 hold descriptors that give no client.
  const Case cases[] = {
      {1, {}, {}},                                    // no GPU descriptor
      {100, {"0000:03:00.0/12"}, {0}},                // fd 4 is a dup of fd 3
      {200, {"0000:00:02.0/7"}, {1}},
      {300, {"0000:03:00.0/5", "0000:03:00.0/6"}, {0, 0}},  // card and render node
      {400, {}, {}},                                  // the framebuffer is no adapter
      {500, {}, {}},                                  // no drm-client-id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    // Every fixture process is expected to yield a list, empty or not; only a missing process
    // gives none.
    const auto clients = source.ReadClients(c.pid, adapters);
    ASSERT_TRUE(clients.has_value());
    std::vector<std::string> keys;
    std::vector<std::size_t> indexes;
    for (const DrmClient& client : *clients) {
      keys.push_back(client.key);
      indexes.push_back(client.adapter);
    }
    // Keys are sorted because descriptor order is not part of the check; indexes stay in returned
    // order, and they are equal wherever a process has two clients.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(indexes, c.adapter_indexes);
  }
  EXPECT_FALSE(source.ReadClients(4242, adapters).has_value());  // no such process
}

TEST(DrmClientSourceTest, ClientWithoutPdevIsKeyedByItsAdapterDevice) {
  HostTreeCopy host("drm-clients");
  // The rewritten fdinfo has no drm-pdev line, so the key takes the device name of the adapter the
  // descriptor leads to, 0000:00:02.0, joined to client id 9.
  host.Write("/proc/200/fdinfo/3", "drm-client-id:\t9\ndrm-engine-render:\t5 ns\n");
  const DrmClientSource source(host.Root());
  int error = 0;
  const auto clients = source.ReadClients(200, source.ListAdapters(error));
  ASSERT_TRUE(clients.has_value());
  ASSERT_EQ(clients->size(), 1u);
  EXPECT_EQ((*clients)[0].key, "0000:00:02.0/9");
}

}  // namespace
}  // namespace kestrune::platform
