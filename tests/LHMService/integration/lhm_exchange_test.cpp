// The per-cycle exchange: cutting the reply into sections, reading their
// JSON, and what every kind of pipe failure returns and leaves behind.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "Core/shared-utils/logger.h"
#include "LHMService/integration/lhm_service_loader.h"
#include "tests/LHMService/integration/fake_pipe_transport.h"
#include "tests/support/capture_log_sink.h"
#include "tests/support/fake_clock.h"

namespace kestrune::hardware {
namespace {

using testing::FakePipeTransport;

// One reading named after its section.
std::string Payload(const std::string& name, const std::string& value = "1") {
  // Builds one Load reading named after its section; the value is spliced in as raw JSON text, so
  // callers can pass non-numbers.
  return R"({"Sensors":[{"Name":")" + name + R"(","Identifier":"/x/0/load/0","Hardware":"HW",)"
         R"("Type":"Load","Value":)" + value + "}]}";
}

// Six distinct payloads, one per section, each of which parses to exactly one reading.
const std::string P1 = Payload("cpu");
const std::string P2 = Payload("gpu");
const std::string P3 = Payload("memory");
const std::string P4 = Payload("storage");
const std::string P5 = Payload("board");
const std::string P6 = Payload("battery");

// Joins all six tagged sections in the order CPU, GPU, MEMORY, STORAGE, MOTHERBOARD, BATTERY with
// the separator and ends in CR LF, so a good exchange yields one reading in every list.
std::string Reply(const std::string& separator = "\n") {
  return "CPU:" + P1 + separator + "GPU:" + P2 + separator + "MEMORY:" + P3 + separator +
         "STORAGE:" + P4 + separator + "MOTHERBOARD:" + P5 + separator + "BATTERY:" + P6 + "\r\n";
}

// Counts follow the same section order as Reply and the tables' expected arrays.
std::array<std::size_t, 6> Counts(const AllSensorData& data) {
  return {data.cpu.size(),     data.gpu.size(),         data.memory.size(),
          data.storage.size(), data.motherboard.size(), data.battery.size()};
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetAutoAdvance(true);  // Shutdown's pause after "SHUTDOWN"
    // The capture sink stays attached for the whole test so that ErrorTexts sees everything the
    // client logged.
    Logger::Instance().AttachSink(&log_);
  }
  void TearDown() override { Logger::Instance().DetachSink(&log_); }

  // A client connected through the fake transport.
  std::unique_ptr<LHMServiceWrapper> Connected() {
    // transport_ is read at call time, so a test that swaps in a new fake first gets a client on
    // that fake.
    LHMServiceWrapperOptions options;
    options.transport = transport_;
    options.clock = &clock_;
    auto client = std::make_unique<LHMServiceWrapper>(std::move(options));
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(client->ConnectPipe());
    return client;
  }

  // Keeps only ERROR lines in the sensors category; the tables compare these in order.
  std::vector<std::string> ErrorTexts() const {
    std::vector<std::string> texts;
    for (const auto& entry : log_.Entries()) {
      if (entry.category == LogCategory::sensors && entry.level == LogLevel::ERROR) {
        texts.push_back(entry.text);
      }
    }
    return texts;
  }

  kestrune::testing::FakeClock clock_;
  std::shared_ptr<FakePipeTransport> transport_ = std::make_shared<FakePipeTransport>();
  kestrune::testing::CaptureLogSink log_;
};

TEST_F(ExchangeTest, ReplyTable) {
  const std::string full = Reply();
  const std::string nul_inside = "CPU:" + P1 + "\nGPU:" + P2 + "\nMEM" + std::string(1, '\0') +
                                 "ORY:" + P3 + "\nSTORAGE:" + P4 + "\nMOTHERBOARD:" + P5 + "\n";
  const std::string text_value =
      R"(CPU:{"Sensors":[{"Name":"a","Value":1},{"Name":"b","Value":"hot"},{"Name":"c","Value":3}]})"
      "\nGPU:\nMEMORY:\nSTORAGE:\nMOTHERBOARD:\n";
  const std::string tag_in_name = R"(CPU:{"Sensors":[{"Name":"Fan GPU: 1","Value":1}]})"
                                  "\nGPU:" + P2 + "\nMEMORY:" + P3 + "\nSTORAGE:" + P4 +
                                  "\nMOTHERBOARD:" + P5 + "\nBATTERY:" + P6;
  struct Case {
    const char* name;
    std::string reply;
    std::array<std::size_t, 6> counts;
    std::vector<std::string> errors;  // prefixes of the ERROR lines, in order
  };
  // Losing GPU's tag also loses CPU's reading, and losing STORAGE's tag loses MEMORY's, with no
  // ERROR line. INITIALIZING or an empty payload gives no readings and logs nothing. Of the two
  // non-JSON payloads, only the longer one logs. A text Value keeps the first reading and drops
  // the rest. A null element still counts as a reading, and an object under Sensors gives none.
  // With the NUL, storage and motherboard read nothing although they are whole, so reading stops
  // at the NUL.
  const Case cases[] = {
      {"full reply ending in CR LF", full, {1, 1, 1, 1, 1, 1}, {}},
      {"no BATTERY section", "CPU:" + P1 + "\nGPU:" + P2 + "\nMEMORY:" + P3 + "\nSTORAGE:" + P4 +
                                 "\nMOTHERBOARD:" + P5 + "\r\n\n",
       {1, 1, 1, 1, 1, 0}, {}},
      {"no GPU section", "CPU:" + P1 + "\nMEMORY:" + P3 + "\nSTORAGE:" + P4 + "\nMOTHERBOARD:" + P5 + "\n",
       {0, 0, 1, 1, 1, 0}, {}},
      {"no STORAGE section", "CPU:" + P1 + "\nGPU:" + P2 + "\nMEMORY:" + P3 + "\nMOTHERBOARD:" + P5 + "\n",
       {1, 1, 0, 0, 1, 0}, {}},
      {"INITIALIZING payload", "CPU:INITIALIZING\nGPU:" + P2 + "\nMEMORY:" + P3 + "\nSTORAGE:" + P4 +
                                   "\nMOTHERBOARD:" + P5 + "\n",
       {0, 1, 1, 1, 1, 0}, {}},
      {"empty CPU payload", "CPU:\nGPU:" + P2 + "\nMEMORY:" + P3 + "\nSTORAGE:" + P4 +
                                "\nMOTHERBOARD:" + P5 + "\n",
       {0, 1, 1, 1, 1, 0}, {}},
      {"CR LF between sections", "CPU:" + P1 + "\r\nGPU:" + P2 + "\r\nMEMORY:INITIALIZING\r\nSTORAGE:" +
                                     P4 + "\r\nMOTHERBOARD:" + P5 + "\r\nBATTERY:" + P6 + "\r\n",
       {1, 1, 0, 1, 1, 1}, {"Failed to parse sensor JSON: "}},
      {"short non-JSON payload", "CPU:not json\nGPU:\nMEMORY:\nSTORAGE:\nMOTHERBOARD:\n",
       {0, 0, 0, 0, 0, 0}, {}},
      {"long non-JSON payload", "CPU:this is not json at all\nGPU:\nMEMORY:\nSTORAGE:\nMOTHERBOARD:\n",
       {0, 0, 0, 0, 0, 0}, {"Failed to parse sensor JSON: "}},
      {"text Value in the second element", text_value, {1, 0, 0, 0, 0, 0}, {"Error parsing sensor JSON: "}},
      {"null element", "CPU:{\"Sensors\":[null]}\nGPU:\nMEMORY:\nSTORAGE:\nMOTHERBOARD:\n",
       {1, 0, 0, 0, 0, 0}, {}},
      {"Sensors is an object", "CPU:{\"Sensors\":{\"Name\":\"a\"}}\nGPU:{\"Other\":[]}\nMEMORY:\nSTORAGE:\n"
                               "MOTHERBOARD:\n",
       {0, 0, 0, 0, 0, 0}, {}},
      {"NUL in the middle", nul_inside, {1, 0, 0, 0, 0, 0}, {}},
      // The CPU payload is cut inside a string; the GPU payload starts inside
      // the CPU JSON and reads as a bare number.
      {"GPU: inside a CPU reading's name", tag_in_name, {0, 0, 1, 1, 1, 1},
       {"Failed to parse sensor JSON: ", "Error parsing sensor JSON: "}},
      {"zero bytes", "", {0, 0, 0, 0, 0, 0}, {}},
      {"nesting deeper than the JSON reader's limit",
       "CPU:" + std::string(2000, '[') + "\nGPU:" + P2 + "\nMEMORY:\nSTORAGE:\nMOTHERBOARD:\n",
       {0, 1, 0, 0, 0, 0}, {"Failed to parse sensor JSON: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps one case's leftover scripts and handles away from the next.
    transport_ = std::make_shared<FakePipeTransport>();
    auto client = Connected();
    transport_->QueueReply(full);
    // Priming with a full reply fills every list, so each case shows whether its own reply
    // replaces the cache.
    ASSERT_EQ(Counts(client->GetAllSensors()), (std::array<std::size_t, 6>{1, 1, 1, 1, 1, 1}));
    // Cleared after priming, so only lines logged for the case's reply are checked.
    log_.Clear();

    transport_->QueueReply(c.reply);
    const AllSensorData data = client->GetAllSensors();
    EXPECT_EQ(Counts(data), c.counts);
    // The cache is replaced whole by what this reply held.
    EXPECT_EQ(client->GetCpuSensors().size(), c.counts[0]);
    EXPECT_EQ(client->GetGpuSensors().size(), c.counts[1]);
    EXPECT_EQ(client->GetMemorySensors().size(), c.counts[2]);
    EXPECT_EQ(client->GetStorageSensors().size(), c.counts[3]);
    EXPECT_EQ(client->GetMotherboardSensors().size(), c.counts[4]);
    // No reply content, however malformed, drops the connection.
    EXPECT_TRUE(client->IsConnected());

    const auto errors = ErrorTexts();
    ASSERT_EQ(errors.size(), c.errors.size());
    for (std::size_t i = 0; i < errors.size(); ++i) {
      // rfind from position 0 tests for a prefix, and the next check requires text after that
      // prefix.
      EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
      EXPECT_GT(errors[i].size(), c.errors[i].size()) << "carries the reader's own text";
    }
  }
}

TEST_F(ExchangeTest, ReadingsCarryTheirFieldsAndLibraryConversions) {
  auto client = Connected();
  transport_->QueueReply(
      R"(CPU:{"Sensors":[{"Name":"CPU Total","Identifier":"/cpu/0/load/0","Hardware":"Fake CPU",)"
      R"("Type":"Load","Value":12.5,"Min":3},{"Name":"t","Value":true},{"Name":"n","Value":null},)"
      R"(null,{"Name":7,"Type":false}]})"
      "\nGPU:\nMEMORY:\nSTORAGE:\nMOTHERBOARD:\n");
  // Five elements give five readings, including the bare null and the one with non-string fields.
  const auto cpu = client->GetAllSensors().cpu;
  ASSERT_EQ(cpu.size(), 5u);
  EXPECT_EQ(cpu[0].name, "CPU Total");
  EXPECT_EQ(cpu[0].identifier, "/cpu/0/load/0");
  EXPECT_EQ(cpu[0].hardware, "Fake CPU");
  EXPECT_EQ(cpu[0].type, "Load");
  EXPECT_DOUBLE_EQ(cpu[0].value, 12.5);
  EXPECT_DOUBLE_EQ(cpu[0].min, 0.0) << "the pipe carries no minimum";
  // JSON true reads as 1.0, and a null Value reads as 0.0.
  EXPECT_DOUBLE_EQ(cpu[1].value, 1.0);
  EXPECT_DOUBLE_EQ(cpu[2].value, 0.0);
  // A null element becomes a reading with empty fields and a zero value.
  EXPECT_EQ(cpu[3].name, "");
  EXPECT_DOUBLE_EQ(cpu[3].value, 0.0);
  // A number name and a false type are converted into their JSON text.
  EXPECT_EQ(cpu[4].name, "7");
  EXPECT_EQ(cpu[4].type, "false");
  EXPECT_TRUE(ErrorTexts().empty());
}

TEST_F(ExchangeTest, InitializingSectionReplacesEarlierReadings) {
  auto client = Connected();
  transport_->QueueReply(Reply());
  client->GetAllSensors();
  ASSERT_EQ(client->GetGpuSensors().size(), 1u);

  // GPU reports INITIALIZING while every other section is full.
  transport_->QueueReply("CPU:" + P1 + "\nGPU:INITIALIZING\nMEMORY:" + P3 + "\nSTORAGE:" + P4 +
                         "\nMOTHERBOARD:" + P5 + "\nBATTERY:" + P6 + "\n");
  // The GPU list is emptied rather than keeping the earlier reading; the other sections refresh as
  // usual.
  EXPECT_TRUE(client->GetAllSensors().gpu.empty());
  EXPECT_TRUE(client->GetGpuSensors().empty()) << "replaced, not merged";
  EXPECT_EQ(client->GetCpuSensors().size(), 1u);
}

TEST_F(ExchangeTest, FreshClientTouchesNothing) {
  LHMServiceWrapperOptions options;
  options.transport = transport_;
  {
    // Without ConnectPipe, GetAllSensors returns empty lists, and Shutdown has no open pipe to
    // use.
    LHMServiceWrapper client(std::move(options));
    EXPECT_EQ(Counts(client.GetAllSensors()), (std::array<std::size_t, 6>{}));
    EXPECT_TRUE(client.GetCpuSensors().empty());
    EXPECT_TRUE(client.GetMotherboardSensors().empty());
    EXPECT_FALSE(client.IsConnected());
    client.Shutdown();
  }
  // Neither reading nor shutting down opened the pipe or wrote to it.
  EXPECT_EQ(transport_->open_calls, 0);
  EXPECT_TRUE(transport_->written.empty());
}

TEST_F(ExchangeTest, PeerOfAnotherUserIsNeverConnected) {
  // The fake reports a peer uid one above this process's effective uid.
  transport_->peer.uid = ::geteuid() + 1;
  LHMServiceWrapperOptions options;
  options.transport = transport_;
  LHMServiceWrapper client(std::move(options));
  // The open itself succeeds; the refusal comes from checking the peer's credentials afterwards.
  EXPECT_FALSE(client.ConnectPipe());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(transport_->open_handles.empty()) << "the refused connection is closed";
}

// Every row of the failure table: what the exchange returns, what the cache
// keeps, and the connection afterwards.
TEST_F(ExchangeTest, PipeFailureTable) {
  using Reads = std::deque<FakePipeTransport::ReadResult>;
  // One case scripts the writes, the reopens and the reads for a single exchange, optionally
  // starting disconnected. It then gives what the exchange should return and the client's
  // connection state, open-handle count and handle identity afterwards.
  struct Case {
    const char* name;
    bool disconnect_first;
    std::deque<std::uint32_t> writes;
    std::deque<bool> reopen;
    Reads reads;
    bool fresh_lists;   // the exchange returned (and cached) new readings
    bool connected;
    std::size_t open_handles;
    bool same_handle;
  };
  // A write failing with broken-pipe or not-connected makes the client reopen and write once more,
  // and a failed reopen leaves it disconnected with no handle. A timed-out write or read, or a
  // read failing with broken-pipe or not-connected, closes the handle and never reopens, since an
  // empty reopen script would have let an open succeed. Any other code keeps the same handle
  // connected.
  const Case cases[] = {
      {"not connected", true, {}, {}, {}, false, false, 0, false},
      {"write 109, reopen fails", false, {kErrorBrokenPipe}, {false}, {}, false, false, 0, false},
      {"write 233, reopen fails", false, {kErrorPipeNotConnected}, {false}, {}, false, false, 0, false},
      {"write 109, reopened, second write fails", false, {kErrorBrokenPipe, 5}, {true}, {}, false, true, 1,
       false},
      {"write 109, reopened, exchange completes", false, {kErrorBrokenPipe, kPipeOk}, {true},
       {{kPipeOk, Reply()}}, true, true, 1, false},
      {"write fails with another code", false, {22}, {}, {}, false, true, 1, true},
      {"write times out", false, {kErrorTimeout}, {}, {}, false, false, 0, false},
      {"read 109", false, {}, {}, {{kErrorBrokenPipe, ""}}, false, false, 0, false},
      {"read 233", false, {}, {}, {{kErrorPipeNotConnected, ""}}, false, false, 0, false},
      {"read fails with another code", false, {}, {}, {{22, ""}}, false, true, 1, true},
      {"read times out", false, {}, {}, {{kErrorTimeout, ""}}, false, false, 0, false},
      {"read succeeds", false, {}, {}, {{kPipeOk, "CPU:" + P1 + P1 + "\nGPU:"}}, true, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_ = std::make_shared<FakePipeTransport>();
    auto client = Connected();
    transport_->QueueReply(Reply());
    ASSERT_EQ(client->GetAllSensors().cpu.size(), 1u);
    // Right after connecting only one handle is open; keeping it tells a reopened pipe apart from
    // the original.
    const int first_handle = *transport_->open_handles.begin();
    if (c.disconnect_first) {
      // A scripted empty read with a broken-pipe code disconnects the client before the case's own
      // exchange.
      transport_->QueueReply("");
      transport_->reads.front().code = kErrorBrokenPipe;
      client->GetAllSensors();
      ASSERT_FALSE(client->IsConnected());
    }
    // The scripts are installed after priming so that they affect only the exchange under test.
    transport_->writes = c.writes;
    transport_->opens = c.reopen;
    transport_->reads = c.reads;
    const std::size_t writes_before = transport_->written.size();

    const AllSensorData data = client->GetAllSensors();
    if (c.fresh_lists) {
      EXPECT_FALSE(data.cpu.empty());
    } else {
      // A failed exchange returns empty lists but leaves the cached lists from the priming reply
      // in place.
      EXPECT_EQ(Counts(data), (std::array<std::size_t, 6>{}));
      EXPECT_EQ(client->GetCpuSensors().size(), 1u) << "cache keeps the last reply";
      EXPECT_EQ(client->GetMotherboardSensors().size(), 1u);
    }
    if (c.disconnect_first) {
      // A disconnected client sends nothing and does not try to reopen.
      EXPECT_EQ(transport_->written.size(), writes_before) << "no traffic";
    }
    EXPECT_EQ(client->IsConnected(), c.connected);
    EXPECT_EQ(transport_->open_handles.size(), c.open_handles);
    if (c.open_handles == 1) {
      // The fake hands each open a new number, so same_handle is false exactly when the client
      // reopened.
      EXPECT_EQ(*transport_->open_handles.begin() == first_handle, c.same_handle);
    }
  }
}

TEST_F(ExchangeTest, ZeroByteReplyEmptiesTheCache) {
  auto client = Connected();
  transport_->QueueReply(Reply());
  client->GetAllSensors();
  ASSERT_EQ(client->GetCpuSensors().size(), 1u);
  // Unlike a failed read, a successful zero-byte reply replaces the cache with empty lists and
  // keeps the connection.
  transport_->QueueReply("");
  EXPECT_EQ(Counts(client->GetAllSensors()), (std::array<std::size_t, 6>{}));
  EXPECT_TRUE(client->GetCpuSensors().empty());
  EXPECT_TRUE(client->IsConnected());
}

}  // namespace
}  // namespace kestrune::hardware
