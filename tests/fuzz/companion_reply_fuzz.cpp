// A companion reply through the client's exchange: LHMServiceWrapper
// connected over a scripted transport gets the input as the answer to its
// "BATCH:ALL" request, cuts it into its sections and parses each section's
// JSON. The same bytes also go through the stand-in's request parser.
// Invariants: no crash or sanitizer report; no exception leaves the client;
// a reply without a section tag gives no readings.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Core/shared-utils/logger.h"
#include "LHMService/integration/lhm_service_loader.h"
#include "tests/LHMService/integration/fake_pipe_transport.h"
#include "tests/support/fake_clock.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/KestruneLHMService/standin_server.h"

namespace {

namespace hardware = kestrune::hardware;

void QuietLogging() {
  static const bool quiet = [] {
    ::SetFileLoggingEnabled(false);
    ::SetGlobalLogLevel(LogLevel::OFF);
    return true;
  }();
  (void)quiet;
}

std::size_t ReadingCount(const hardware::AllSensorData& data) {
  return data.cpu.size() + data.gpu.size() + data.memory.size() + data.storage.size() +
         data.motherboard.size() + data.battery.size();
}

}  // namespace

KESTRUNE_FUZZ_SHORT_ALLOCATION_STACKS()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QuietLogging();
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  (void)kestrune::lhm_standin::ParseRequest(reply);

  kestrune::testing::FakeClock clock;
  clock.SetAutoAdvance(true);
  auto transport = std::make_shared<hardware::testing::FakePipeTransport>();
  transport->QueueReply(std::string(reply));
  hardware::LHMServiceWrapperOptions options;
  options.transport = transport;
  options.clock = &clock;
  options.executable_folder = "/nonexistent";
  options.data_root = "/nonexistent";
  hardware::LHMServiceWrapper client(std::move(options));
  KESTRUNE_FUZZ_CHECK(client.ConnectPipe());
  const hardware::AllSensorData sensors = client.GetAllSensors();

  bool tagged = false;
  for (const std::string_view tag : {"CPU:", "GPU:", "MEMORY:", "STORAGE:", "MOTHERBOARD:", "BATTERY:"}) {
    tagged = tagged || reply.find(tag) != std::string_view::npos;
  }
  if (!tagged) KESTRUNE_FUZZ_CHECK(ReadingCount(sensors) == 0);
  client.Shutdown();
  return 0;
}
