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

#ifdef KESTRUNE_LIBFUZZER_BINARY
// The client parses each section with Debian's libjsoncpp, which is built
// without frame pointers. ASan records the stack of every allocation and
// free with its frame-pointer unwinder; past the jsoncpp function that
// called operator new it follows whatever that library keeps in %rbp and
// takes stack words for return addresses. Those words change with the
// input, so nearly every execution stored new "stacks" in the sanitizer's
// stack depot, which is never freed: the fuzzer grew by about 2 KB per
// execution up to its memory limit while the live heap stayed near 25 MB.
// Two frames (operator new and its caller, read from the runtime's own
// frame) are always real. Only the allocation and free stacks in a report
// get shorter; the replay test prints them in full for any input saved.
// Options given in ASAN_OPTIONS still win.
extern "C" __attribute__((no_sanitize("address", "undefined"))) const char*
__asan_default_options() {
  return "malloc_context_size=2";
}
#endif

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
