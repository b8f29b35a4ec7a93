/*
 * Tests the kernel trace session layer: how trace status codes map to typed errors, how event
 * schemas are looked up and cached per event kind, how properties are parsed by name with their
 * length rules, and a whole session fed by a fake socket-diagnostics source and owner lookup on a
 * fake clock. Schemas come from an EventSchemaSource, either a counting fake or the built-in
 * table, reached through a krabs::trace_context. An EventSchema built from a record and that
 * context then feeds an EventPropertyParser. Each session runs Start on its own thread, and the
 * test ends it by name with StopTraceSession, which makes Start return so the thread can be
 * joined.
 */
#include "Core/hardware-monitoring/network/kernel_trace_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Core/platform/base/file_system.h"
#include "tests/Core/hardware-monitoring/network/fake_sock_diag_source.h"
#include "tests/support/fake_clock.h"

namespace kestrune::hardware::testing {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::FakeClock;
using kestrune::testing::FakeSockDiagSource;
using kestrune::testing::FakeSocketOwnerLookup;
using kestrune::testing::TcpSocket;

// The error a call throws: its type name and text, or "none".
std::pair<std::string, std::string> Thrown(const std::function<void()>& call) {
  // The krabs types and std::out_of_range are caught before std::runtime_error, so an error that
  // is also a runtime_error is still reported under its own name. A call that throws nothing gives
  // {"none", ""}, and any other exception type escapes the helper.
  try {
    call();
  } catch (const krabs::need_to_be_admin_failure& e) {
    return {"need_to_be_admin_failure", e.what()};
  } catch (const krabs::function_not_supported& e) {
    return {"function_not_supported", e.what()};
  } catch (const krabs::invalid_parameter& e) {
    return {"invalid_parameter", e.what()};
  } catch (const krabs::trace_already_registered& e) {
    return {"trace_already_registered", e.what()};
  } catch (const krabs::could_not_find_schema& e) {
    return {"could_not_find_schema", e.what()};
  } catch (const krabs::no_trace_sessions_remaining& e) {
    return {"no_trace_sessions_remaining", e.what()};
  } catch (const krabs::unexpected_error& e) {
    return {"unexpected_error", e.what()};
  } catch (const krabs::open_trace_failure& e) {
    return {"open_trace_failure", e.what()};
  } catch (const std::out_of_range& e) {
    return {"out_of_range", e.what()};
  } catch (const std::runtime_error& e) {
    return {"runtime_error", e.what()};
  }
  return {"none", ""};
}

// Status 0 must throw nothing, and each listed status must throw exactly its type with its fixed
// text; an unlisted status such as 4242 falls through to unexpected_error with the code appended
// as "status_code=4242".
TEST(CheckTraceStatusTest, EveryStatusThrowsItsTypeWithItsText) {
  const struct {
    std::uint32_t status;
    const char* type;
    const char* text;
  } cases[] = {
      {0, "none", ""},
      {5, "need_to_be_admin_failure", "Need to be an admin"},
      {50, "function_not_supported", "This function is not supported on this system."},
      {87, "invalid_parameter", "Invalid parameter given"},
      {183, "trace_already_registered", "The trace session has already been registered"},
      {1168, "could_not_find_schema", "Could not find the schema"},
      {1450, "no_trace_sessions_remaining", "No more trace sessions available."},
      {4242, "unexpected_error", "An unexpected error occurred: status_code=4242"},
  };
  for (const auto& c : cases) {
    // The lambda captures by reference, so each case is thrown and classified before the loop
    // moves on.
    const auto [type, text] = Thrown([&] { CheckTraceStatus(c.status); });
    EXPECT_EQ(type, c.type) << c.status;
    EXPECT_EQ(text, c.text) << c.status;
  }
  // invalid_parameter is a logic error, the others runtime errors.
  EXPECT_THROW(CheckTraceStatus(87), std::logic_error);
}

// A schema source that counts its calls and answers from a list.
class CountingSchemaSource final : public EventSchemaSource {
 public:
  // Only opcode 1 is given the schema; any other opcode returns `status`, which is 1168 unless a
  // test changes it, and CheckTraceStatus maps 1168 to could_not_find_schema.
  std::uint32_t GetEventInformation(const EVENT_RECORD& record,
                                    std::shared_ptr<const TRACE_EVENT_INFO>& info) const override {
    ++information_calls;
    if (record.header.descriptor.opcode != 1) return status;
    info = schema;
    return 0;
  }
  // Keeps the index it was asked for so a test can check it; a nonzero size_status is returned
  // without writing `size`.
  std::uint32_t GetPropertySize(const EVENT_RECORD&, std::u16string_view, std::uint32_t index,
                                std::uint32_t& size) const override {
    ++size_calls;
    last_index = index;
    if (size_status != 0) return size_status;
    size = size_answer;
    return 0;
  }

  std::shared_ptr<const TRACE_EVENT_INFO> schema;
  std::uint32_t status = 1168;
  std::uint32_t size_status = 0;
  std::uint32_t size_answer = 0;
  // The counters are mutable because both overrides are const.
  mutable int information_calls = 0;
  mutable int size_calls = 0;
  mutable std::uint32_t last_index = 0;
};

// Every record gets the TCP/IP event class and event id 7, so the opcode alone tells kinds apart.
// user_data points into `data`, so the vector must outlive the record, and the length is cut to 16
// bits.
EVENT_RECORD Record(std::uint8_t opcode, const std::vector<std::uint8_t>& data = {}) {
  EVENT_RECORD record;
  record.header.provider_id = kTcpIpEventClass;
  record.header.descriptor.id = 7;
  record.header.descriptor.opcode = opcode;
  record.user_data = data.data();
  record.user_data_length = static_cast<std::uint16_t>(data.size());
  return record;
}

// Building the schema twice for the same kind throws the same text twice, yet the source is asked
// only once, so the failure itself is cached; the text adds the status, provider id and event id
// to the base message.
TEST(EventSchemaTest, AMissingSchemaFailsOnceAndIsRememberedByKind) {
  CountingSchemaSource source;
  const krabs::trace_context context(source);
  const EVENT_RECORD record = Record(99);
  const std::string detail =
      "Could not find the schema: status_code=1168 "
      "provider_id=9a280ac0-c8e0-11d1-84e2-00c04fb998a2 event_id=7";
  EXPECT_EQ(Thrown([&] { EventSchema schema(record, context); }),
            std::make_pair(std::string("could_not_find_schema"), detail));
  EXPECT_EQ(Thrown([&] { EventSchema schema(record, context); }).second, detail);
  EXPECT_EQ(source.information_calls, 1);

  // Another kind is asked anew; an unknown status gives the detail form.
  source.status = 4000;
  // Opcode 98 differs from 99, so this is a new kind and the source is asked again; status 4000
  // has no own type and gives the unexpected_error form.
  EXPECT_EQ(Thrown([&] { EventSchema schema(Record(98), context); }).second,
            "An unexpected error occurred: status_code=4000 "
            "provider_id=9a280ac0-c8e0-11d1-84e2-00c04fb998a2 event_id=7");
  EXPECT_EQ(source.information_calls, 2);
}

// The extended item of type 11 must hold a little-endian 16-bit size equal to the item's own size,
// then bytes with the top bit set up to one with it clear, then the NUL-terminated name. A size
// mismatch, no clear byte, a null pointer, fewer than two bytes or another item type each give "".
TEST(EventSchemaTest, TheTraceLoggingNameIsPartOfTheKind) {
  // Size 10, two bytes with the top bit set, one without, then "net\0".
  const std::uint8_t good[] = {10, 0, 0x81, 0x82, 0x03, 'n', 'e', 't', 0, 0};
  const std::uint8_t wrong_size[] = {9, 0, 0x01, 'n', 'e', 't', 0, 0, 0, 0};
  const std::uint8_t only_high[] = {4, 0, 0x81, 0x82};
  const struct {
    const char* name;
    EVENT_HEADER_EXTENDED_DATA_ITEM item;
    const char* expected;
  } cases[] = {
      {"well formed", {11, sizeof(good), good}, "net"},
      {"stored size differs", {11, sizeof(wrong_size), wrong_size}, ""},
      {"no clear byte", {11, sizeof(only_high), only_high}, ""},
      {"no data", {11, 10, nullptr}, ""},
      {"too short", {11, 1, good}, ""},
      {"another type", {10, sizeof(good), good}, ""},
  };
  // Each case gets a fresh opcode-1 record whose extended data is that single item.
  for (const auto& c : cases) {
    EVENT_RECORD record = Record(1);
    record.extended_data = std::span(&c.item, 1);
    EXPECT_EQ(TraceLoggingEventName(record), c.expected) << c.name;
  }
  // Two kinds that differ only by that name are looked up separately.
  CountingSchemaSource source;
  // With a schema set, opcode 1 now succeeds, so only the lookup count is measured.
  source.schema = std::make_shared<TRACE_EVENT_INFO>();
  const krabs::trace_context context(source);
  EVENT_RECORD named = Record(1);
  named.extended_data = std::span(&cases[0].item, 1);
  EventSchema first(named, context);
  EventSchema second(Record(1), context);
  EventSchema third(named, context);
  // `named` and the unnamed record are two kinds and are asked once each; `third` reuses the
  // cached schema of `first`, giving 2 calls in all.
  EXPECT_EQ(source.information_calls, 2);
}

// A schema of the listed properties over `data`, parsed by name.
struct ParserCase {
  const char* name;
  std::vector<EVENT_PROPERTY_INFO> properties;
  std::vector<std::uint8_t> data;
  std::uint16_t header_flags = 0;
  const char16_t* asked;
  std::string outcome;  // "length N" or the thrown text
};

// A pointer's length follows the header flag, not its declared length: 4 declared gives 8 on a
// 64-bit header, and 8 declared gives 4 with the 32-bit flag. A string of length 0 runs up to and
// including its terminator ("hi" plus a 2-byte NUL is 6 bytes, "ok" plus NUL is 3), or to the end
// of the data when there is none. Length 0 or a parameter length on binary data asks the size
// function. In "past the end", b starts at offset 8 and needs 8 bytes, which overruns the 12.
TEST(EventPropertyParserTest, LengthRules) {
  const std::vector<std::uint8_t> twelve(12, 0xAB);
  const ParserCase cases[] = {
      {"fixed length", {{u"a", 0, kInTypeUInt32, 0, 4}, {u"b", 0, kInTypeUInt16, 0, 2}},
       twelve, 0, u"b", "length 2"},
      {"pointer, 64-bit header", {{u"p", 0, kInTypePointer, 0, 4}}, twelve, 0, u"p", "length 8"},
      {"pointer, 32-bit header", {{u"p", 0, kInTypePointer, 0, 8}}, twelve,
       kEventHeaderFlag32BitHeader, u"p", "length 4"},
      {"UTF-16 up to its terminator", {{u"s", 0, kInTypeUnicodeString, kOutTypeString, 0}},
       {'h', 0, 'i', 0, 0, 0, 'x', 0}, 0, u"s", "length 6"},
      {"UTF-16 to the end", {{u"s", 0, kInTypeUnicodeString, kOutTypeString, 0}},
       {'h', 0, 'i', 0}, 0, u"s", "length 4"},
      {"8-bit up to its terminator", {{u"s", 0, kInTypeAnsiString, kOutTypeString, 0}},
       {'o', 'k', 0, 'x'}, 0, u"s", "length 3"},
      {"8-bit to the end", {{u"s", 0, kInTypeAnsiString, kOutTypeString, 0}},
       {'o', 'k'}, 0, u"s", "length 2"},
      {"length 0 asked of the size function", {{u"z", 0, kInTypeBinary, 0, 0}}, twelve, 0, u"z",
       "length 5"},
      {"parameter length asked of the size function",
       {{u"z", kPropertyParamLength, kInTypeBinary, 0, 1}}, twelve, 0, u"z", "length 5"},
      {"past the end", {{u"a", 0, kInTypeUInt32, 0, 8}, {u"b", 0, kInTypeUInt32, 0, 8}}, twelve,
       0, u"b", "Property length past end of property buffer"},
      {"no such name", {{u"a", 0, kInTypeUInt32, 0, 4}}, twelve, 0, u"missing", "empty"},
  };
  for (const auto& c : cases) {
    CountingSchemaSource source;
    // 5 is what the size function answers, so the two cases that consult it expect "length 5".
    source.size_answer = 5;
    auto info = std::make_shared<TRACE_EVENT_INFO>();
    info->properties = c.properties;
    // Every listed property counts as top level, so all of them are searched by name.
    info->top_level_property_count = static_cast<std::uint32_t>(c.properties.size());
    source.schema = info;
    const krabs::trace_context context(source);
    EVENT_RECORD record = Record(1, c.data);
    record.header.flags = c.header_flags;
    const EventSchema schema(record, context);
    EventPropertyParser parser(schema);
    std::string outcome;
    try {
      const auto property = parser.FindProperty(c.asked);
      outcome = property ? "length " + std::to_string(property->length) : "empty";
    } catch (const std::out_of_range& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// The data is little-endian: z gets length 0 from the failing size function, PID then reads 0x39
// 0x30 0 0 = 0x3039 = 12345 at offset 0, and port reads 0x50 0x00 = 0x50 at offset 4. Asking for
// port first parses all three in order, so the later lookups of z and PID make no further size
// call.
TEST(EventPropertyParserTest, AFailingSizeFunctionLeavesZeroAndValuesAreChecked) {
  CountingSchemaSource source;
  source.size_status = 1168;
  auto info = std::make_shared<TRACE_EVENT_INFO>();
  info->properties = {{u"z", 0, kInTypeBinary, 0, 0},
                      {u"PID", 0, kInTypeUInt32, 0, 4},
                      {u"port", 0, kInTypeUInt16, 0, 2}};
  info->top_level_property_count = 3;
  source.schema = info;
  const krabs::trace_context context(source);
  const std::vector<std::uint8_t> data = {0x39, 0x30, 0, 0, 0x50, 0x00};
  const EVENT_RECORD record = Record(1, data);
  const EventSchema schema(record, context);
  EventPropertyParser parser(schema);

  EXPECT_EQ(parser.Parse<std::uint16_t>(u"port"), 0x50);
  EXPECT_EQ(parser.FindProperty(u"z")->length, 0u);  // status ignored, length 0
  // The size function is called with index 0xFFFFFFFF, not with z's position 0.
  EXPECT_EQ(source.last_index, 0xFFFFFFFFu);
  EXPECT_EQ(parser.Parse<std::uint32_t>(u"PID"), 12345u);
  // Earlier and repeated lookups come from the parsed list.
  EXPECT_EQ(parser.ParsedCount(), 3u);
  EXPECT_EQ(source.size_calls, 1);
  // PID is 4 bytes, so reading it as 8 must throw rather than read past it.
  EXPECT_EQ(Thrown([&] { parser.Parse<std::uint64_t>(u"PID"); }).second,
            "Property size doesn't match requested size");
  EXPECT_EQ(Thrown([&] { parser.Parse<std::uint32_t>(u"nothing"); }).second,
            "Property with the given name does not exist");
}

// Opcode 10 is laid out as PID at 0, size at 4 and more fields to 20 bytes, so setting bytes 0 and
// 4 gives PID 42 and size 9. Opcode 27 carries 16-byte addresses in 44 bytes, and opcode 12 is not
// in the table.
TEST(EventPropertyParserTest, TheBuiltInTableDescribesTheTcpIpEvents) {
  const krabs::trace_context context(BuiltInEventSchemas());
  std::vector<std::uint8_t> ipv4(4 + 4 + 4 + 4 + 2 + 2, 0);
  ipv4[0] = 42;
  ipv4[4] = 9;
  const EVENT_RECORD v4_record = Record(10, ipv4);  // the schema refers to its record
  EventSchema v4(v4_record, context);
  EventPropertyParser v4_parser(v4);
  EXPECT_EQ(v4_parser.Parse<std::uint32_t>(u"PID"), 42u);
  EXPECT_EQ(v4_parser.Parse<std::uint32_t>(u"size"), 9u);
  EXPECT_EQ(v4_parser.FindProperty(u"sport")->length, 2u);
  const std::vector<std::uint8_t> ipv6(4 + 4 + 16 + 16 + 2 + 2, 0);
  const EVENT_RECORD v6_record = Record(27, ipv6);
  EventSchema v6(v6_record, context);
  EventPropertyParser v6_parser(v6);
  EXPECT_EQ(v6_parser.FindProperty(u"saddr")->length, 16u);
  EXPECT_EQ(v6_parser.FindProperty(u"dport")->length, 2u);
  EXPECT_EQ(Thrown([&] { EventSchema none(Record(12), context); }).first,
            "could_not_find_schema");
}

// A session on a fake diag source and owner cache, run on its own thread.
class SessionTest : public ::testing::Test {
 protected:
  // Binds the given diag source to the fixture's owner lookup, clock and the built-in schemas;
  // these are fixture members, so they outlive the sessions the tests create.
  KernelTraceSources Sources(std::shared_ptr<FakeSockDiagSource> source) {
    return {std::move(source), &owners_, &clock_, &BuiltInEventSchemas()};
  }

  FakeClock clock_;
  FakeSocketOwnerLookup owners_;
};

// Only the first provider enabled for the TCP/IP class receives the event; the second of that
// class and the one of another class get nothing. The socket's third field grows from 10 to 1010
// between sweeps, so the one event reports size 1000 with PID 100, the holder registered under 11.
TEST_F(SessionTest, EventsReachTheFirstProviderOfTheirClass) {
  auto source = std::make_shared<FakeSockDiagSource>();
  owners_.SetHolders(11, {100});
  source->SetSockets({TcpSocket(1, 11, 10, 0)});
  KernelTraceSession session(u"KestruneSessionTest", Sources(source));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> first_calls;
  std::atomic<int> second_calls{0};
  std::atomic<int> other_calls{0};
  KernelEventProvider other(0x1, Guid{1, 2, 3, {}});
  other.AddEventCallback([&](const EVENT_RECORD&, const krabs::trace_context&) { ++other_calls; });
  KernelEventProvider first(kTcpIpEnableFlags, kTcpIpEventClass);
  first.AddEventCallback([&](const EVENT_RECORD& record, const krabs::trace_context& context) {
    const EventSchema schema(record, context);
    EventPropertyParser parser(schema);
    first_calls.emplace_back(parser.Parse<std::uint32_t>(u"PID"),
                             parser.Parse<std::uint32_t>(u"size"));
  });
  KernelEventProvider second(kTcpIpEnableFlags, kTcpIpEventClass);
  second.AddEventCallback([&](const EVENT_RECORD&, const krabs::trace_context&) { ++second_calls; });
  session.Enable(other);
  session.Enable(first);
  session.Enable(second);

  std::thread runner([&] { session.Start(); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the baseline sweep is done
  // The change is made only after the baseline sweep, so the next sweep sees it as growth.
  source->SetSockets({TcpSocket(1, 11, 1010, 0)});
  clock_.Advance(1s);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The session thread runs on its own, so the test polls real time, for at most 10 s, until the
  // second dump has happened.
  while (source->Dumps() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Waiting for the session to sleep again means that sweep, callbacks included, is done before
  // the stop.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Stopping by name returns 0 and ends Start, so the join below completes.
  EXPECT_EQ(StopTraceSession(u"KestruneSessionTest"), 0u);
  runner.join();
  EXPECT_EQ(first_calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{100, 1000}}));
  EXPECT_EQ(second_calls.load(), 0);
  EXPECT_EQ(other_calls.load(), 0);
}

// Starting a second session under the same name makes the first Start return without the clock
// moving, while the second keeps running with its source open until it is stopped by name.
TEST_F(SessionTest, ASecondSessionOfTheNameStopsTheFirst) {
  auto first_source = std::make_shared<FakeSockDiagSource>();
  auto second_source = std::make_shared<FakeSockDiagSource>();
  KernelTraceSession first(u"KestruneSameName", Sources(first_source));
  KernelTraceSession second(u"KestruneSameName", Sources(second_source));
  std::atomic<bool> first_returned{false};
  std::thread first_runner([&] {
    first.Start();
    first_returned = true;
  });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  std::thread second_runner([&] { second.Start(); });
  first_runner.join();  // returns without any advance of the clock
  EXPECT_TRUE(first_returned.load());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_TRUE(second_source->IsOpen());
  EXPECT_EQ(StopTraceSession(u"KestruneSameName"), 0u);
  second_runner.join();
  // Nothing runs under the name any more.
  EXPECT_EQ(StopTraceSession(u"KestruneSameName"), kTraceStatusNoSuchInstance);
}

// Stopping a name that never ran returns kTraceStatusNoSuchInstance, and an empty name is replaced
// by a generated name in upper-case GUID form.
TEST_F(SessionTest, NamesAndOpenFailures) {
  EXPECT_EQ(StopTraceSession(u"KestruneNeverStarted"), kTraceStatusNoSuchInstance);

  const KernelTraceSession unnamed(u"", Sources(nullptr));
  const std::string name(unnamed.name().begin(), unnamed.name().end());
  // "{XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX}", upper-case hex.
  ASSERT_EQ(name.size(), 38u) << name;
  // Position 0 must be a brace, 37 a brace, 9, 14, 19 and 24 dashes, and every other position an
  // upper-case hex digit.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 0) {
      EXPECT_EQ(c, '{');
    } else if (i == 37) {
      EXPECT_EQ(c, '}');
    } else if (i == 9 || i == 14 || i == 19 || i == 24) {
      EXPECT_EQ(c, '-') << i;
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << name;
    }
  }
  EXPECT_EQ(name[15], '4') << name;  // version 4
  // Position 20 must be one of 8, 9, A or B.
  EXPECT_NE(std::string("89AB").find(name[20]), std::string::npos) << name;

  // Each errno from opening the diag source maps to a krabs type with fixed text: EPERM and EACCES
  // to admin, the two "not supported" errors to function_not_supported, EINVAL to
  // invalid_parameter, and any other error to unexpected_error with the system's error text.
  const struct {
    int error;
    const char* type;
    std::string text;
  } cases[] = {
      {EPERM, "need_to_be_admin_failure", "Need to be an admin"},
      {EACCES, "need_to_be_admin_failure", "Need to be an admin"},
      {EPROTONOSUPPORT, "function_not_supported", "This function is not supported on this system."},
      {EAFNOSUPPORT, "function_not_supported", "This function is not supported on this system."},
      {EINVAL, "invalid_parameter", "Invalid parameter given"},
      {EMFILE, "unexpected_error",
       "An unexpected error occurred: " + platform::SystemErrorText(EMFILE)},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<FakeSockDiagSource>();
    source->SetOpenError(c.error);
    // Start, not the constructor, opens the source, so the error surfaces from Start.
    KernelTraceSession session(u"KestruneOpenFailure", Sources(source));
    EXPECT_EQ(Thrown([&] { session.Start(); }), std::make_pair(std::string(c.type), c.text))
        << c.error;
  }
  // No consumer to open.
  KernelTraceSession without_source(u"KestruneNoSource", Sources(nullptr));
  // With no source, Start throws open_trace_failure.
  EXPECT_EQ(Thrown([&] { without_source.Start(); }).first, "open_trace_failure");
}

}  // namespace
}  // namespace kestrune::hardware::testing
