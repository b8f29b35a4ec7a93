#pragma once

// The kernel trace layer through which the network monitor receives the
// kernel's TCP/IP events: sessions, the providers enabled in them, the
// per-event schema lookup with its cache, the reader of an event's
// properties, and the error types every failing status becomes.
//
// On this system the kernel's real-time trace is a stand-in: a session
// samples the kernel's TCP socket diagnostics once a second and delivers
// the traffic as TCP/IP events (opcodes 10/11 and 26/27, see
// TcpTrafficSampler), described by a built-in schema table.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Core/platform/base/clock.h"
#include "Core/platform/net/sock_diag_source.h"
#include "Core/platform/net/socket_owner_lookup.h"

namespace kestrune::hardware {

// Statuses of the trace functions.
inline constexpr std::uint32_t kTraceStatusSuccess = 0;
inline constexpr std::uint32_t kTraceStatusAccessDenied = 5;
inline constexpr std::uint32_t kTraceStatusNotSupported = 50;
inline constexpr std::uint32_t kTraceStatusInvalidParameter = 87;
inline constexpr std::uint32_t kTraceStatusAlreadyExists = 183;
inline constexpr std::uint32_t kTraceStatusNotFound = 1168;
inline constexpr std::uint32_t kTraceStatusNoSystemResources = 1450;
inline constexpr std::uint32_t kTraceStatusNoSuchInstance = 4201;

namespace krabs {

struct need_to_be_admin_failure : std::runtime_error {
  need_to_be_admin_failure() : std::runtime_error("Need to be an admin") {}
};
struct function_not_supported : std::runtime_error {
  function_not_supported()
      : std::runtime_error("This function is not supported on this system.") {}
};
struct invalid_parameter : std::logic_error {
  invalid_parameter() : std::logic_error("Invalid parameter given") {}
};
struct trace_already_registered : std::runtime_error {
  trace_already_registered()
      : std::runtime_error("The trace session has already been registered") {}
};
struct could_not_find_schema : std::runtime_error {
  could_not_find_schema() : std::runtime_error("Could not find the schema") {}
  explicit could_not_find_schema(const std::string& detail)
      : std::runtime_error("Could not find the schema: " + detail) {}
};
struct no_trace_sessions_remaining : std::runtime_error {
  no_trace_sessions_remaining() : std::runtime_error("No more trace sessions available.") {}
};
struct unexpected_error : std::runtime_error {
  explicit unexpected_error(std::uint32_t status)
      : std::runtime_error("An unexpected error occurred: status_code=" + std::to_string(status)) {}
  explicit unexpected_error(const std::string& detail)
      : std::runtime_error("An unexpected error occurred: " + detail) {}
};
struct open_trace_failure : std::runtime_error {
  open_trace_failure() : std::runtime_error("Failure to open trace") {}
};

}  // namespace krabs

// Returns for status 0; otherwise throws the error type of the status with
// its fixed text (an unknown status gives unexpected_error "status_code=").
void CheckTraceStatus(std::uint32_t status);

// The status an errno of the socket diagnostics stands for: EPERM/EACCES 5,
// EPROTONOSUPPORT/EAFNOSUPPORT 50, EINVAL 87; nothing for any other errno.
std::optional<std::uint32_t> TraceStatusFromErrno(int error_number);

// ---- Event records -------------------------------------------------------

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

// "9a280ac0-c8e0-11d1-84e2-00c04fb998a2": lower case, no braces.
std::string FormatGuid(const Guid& guid);

// The kernel's TCP/IP event class.
inline constexpr Guid kTcpIpEventClass{
    0x9A280AC0, 0xC8E0, 0x11D1, {0x84, 0xE2, 0x00, 0xC0, 0x4F, 0xB9, 0x98, 0xA2}};
// The kernel's event-group flag of TCP/IP network events.
inline constexpr std::uint32_t kTcpIpEnableFlags = 0x10000;

struct EVENT_DESCRIPTOR {
  std::uint16_t id = 0;
  std::uint8_t version = 0;
  std::uint8_t channel = 0;
  std::uint8_t level = 0;
  std::uint8_t opcode = 0;
  std::uint16_t task = 0;
  std::uint64_t keyword = 0;
};

inline constexpr std::uint16_t kEventHeaderFlag32BitHeader = 0x20;
inline constexpr std::uint16_t kEventHeaderFlag64BitHeader = 0x40;

struct EVENT_HEADER {
  std::uint16_t flags = 0;
  std::uint32_t process_id = 0;
  Guid provider_id;
  EVENT_DESCRIPTOR descriptor;
};

inline constexpr std::uint16_t kExtendedTypeTraceLoggingSchema = 11;

struct EVENT_HEADER_EXTENDED_DATA_ITEM {
  std::uint16_t ext_type = 0;
  std::uint16_t data_size = 0;
  const std::uint8_t* data_ptr = nullptr;
};

struct EVENT_RECORD {
  EVENT_HEADER header;
  std::span<const EVENT_HEADER_EXTENDED_DATA_ITEM> extended_data;
  const std::uint8_t* user_data = nullptr;
  std::uint16_t user_data_length = 0;
  const void* user_context = nullptr;
};

// Property flags and types of an event schema.
inline constexpr std::uint16_t kPropertyParamLength = 0x2;
inline constexpr std::uint16_t kInTypeUnicodeString = 1;
inline constexpr std::uint16_t kInTypeAnsiString = 2;
inline constexpr std::uint16_t kInTypeUInt16 = 6;
inline constexpr std::uint16_t kInTypeUInt32 = 8;
inline constexpr std::uint16_t kInTypeBinary = 14;
inline constexpr std::uint16_t kInTypePointer = 16;
inline constexpr std::uint16_t kOutTypeString = 1;
inline constexpr std::uint16_t kOutTypeIpv4 = 12;
inline constexpr std::uint16_t kOutTypePort = 16;
inline constexpr std::uint16_t kOutTypeIpv6 = 24;

struct EVENT_PROPERTY_INFO {
  std::u16string name;
  std::uint16_t flags = 0;
  std::uint16_t in_type = 0;
  std::uint16_t out_type = 0;
  std::uint16_t length = 0;
};

struct TRACE_EVENT_INFO {
  Guid provider_id;
  EVENT_DESCRIPTOR descriptor;
  std::uint32_t top_level_property_count = 0;
  std::vector<EVENT_PROPERTY_INFO> properties;
};

// ---- Schemas -------------------------------------------------------------

// Where event schemas come from (the trace data helper). Threading:
// implementations are safe to call from any thread.
class EventSchemaSource {
 public:
  virtual ~EventSchemaSource() = default;
  // 0 with the event's information, or a failing status.
  virtual std::uint32_t GetEventInformation(const EVENT_RECORD& record,
                                            std::shared_ptr<const TRACE_EVENT_INFO>& info) const = 0;
  // 0 with the size of a property, or a failing status.
  virtual std::uint32_t GetPropertySize(const EVENT_RECORD& record, std::u16string_view name,
                                        std::uint32_t array_index, std::uint32_t& size) const = 0;
};

// The built-in table: opcodes 10 and 11 of the TCP/IP class (PID, size as
// uint32; daddr, saddr 4 bytes; dport, sport uint16) and 26 and 27 (the same
// with 16-byte addresses). Every other event gives 1168.
const EventSchemaSource& BuiltInEventSchemas();

// The TraceLogging event name carried by a record's first extended item of
// type 11, or empty when there is none or it is malformed.
std::string TraceLoggingEventName(const EVENT_RECORD& record);

// Event schemas by event kind (provider, id, version, opcode, level,
// keyword and TraceLogging name); failures are remembered like successes,
// so each kind is asked of the source once.
//
// Threading: one thread (the session's) uses a cache.
class EventSchemaCache {
 public:
  struct Lookup {
    std::uint32_t status = 0;
    std::shared_ptr<const TRACE_EVENT_INFO> info;  // set when status is 0
  };

  explicit EventSchemaCache(const EventSchemaSource& source) : source_(source) {}
  EventSchemaCache(const EventSchemaCache&) = delete;
  EventSchemaCache& operator=(const EventSchemaCache&) = delete;

  Lookup Find(const EVENT_RECORD& record) const;
  const EventSchemaSource& source() const { return source_; }

 private:
  struct Key {
    Guid provider_id;
    std::uint16_t id = 0;
    std::uint8_t version = 0;
    std::uint8_t opcode = 0;
    std::uint8_t level = 0;
    std::uint64_t keyword = 0;
    std::string trace_logging_name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

  const EventSchemaSource& source_;
  mutable std::unordered_map<Key, Lookup, KeyHash> entries_;
};

namespace krabs {

// What every event callback receives beside the record: the session's
// schema cache.
class trace_context {
 public:
  explicit trace_context(const EventSchemaSource& source) : schema_cache(source) {}
  EventSchemaCache schema_cache;
};

}  // namespace krabs

// One event with its schema from the context's cache. Throws the error
// type of a failing lookup (1168 and unknown statuses with the detail
// "status_code=… provider_id=… event_id=…").
class EventSchema {
 public:
  EventSchema(const EVENT_RECORD& record, const krabs::trace_context& context);

  const EVENT_RECORD& record() const { return record_; }
  const TRACE_EVENT_INFO& info() const { return *info_; }
  const EventSchemaSource& source() const { return source_; }

 private:
  const EVENT_RECORD& record_;
  std::shared_ptr<const TRACE_EVENT_INFO> info_;
  const EventSchemaSource& source_;
};

// Reads an event's properties lazily: each lookup parses only as far as the
// property asked for and remembers what it parsed.
//
// Threading: one thread uses a parser, for as long as its schema lives.
class EventPropertyParser {
 public:
  struct Property {
    std::u16string_view name;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    const EVENT_PROPERTY_INFO* info = nullptr;
  };

  explicit EventPropertyParser(const EventSchema& schema);

  // The property of that name, or nothing. Throws std::out_of_range when a
  // property's length runs past the event's data.
  std::optional<Property> FindProperty(std::u16string_view name);

  // The value of a fixed-size property.
  template <typename T>
  T Parse(std::u16string_view name) {
    const std::optional<Property> property = FindProperty(name);
    if (!property) throw std::runtime_error("Property with the given name does not exist");
    if (property->length != sizeof(T)) {
      throw std::runtime_error("Property size doesn't match requested size");
    }
    T value;
    std::memcpy(&value, property->data, sizeof(T));
    return value;
  }

  // How many properties have been parsed so far.
  std::size_t ParsedCount() const { return parsed_.size(); }

 private:
  std::uint32_t PropertyLength(const EVENT_PROPERTY_INFO& property) const;

  const EventSchema& schema_;
  const std::uint8_t* position_;
  const std::uint8_t* end_;
  std::vector<Property> parsed_;
};

// ---- Sessions ------------------------------------------------------------

using EventCallback = std::function<void(const EVENT_RECORD&, const krabs::trace_context&)>;

// A kernel event class enabled in a session, with its callbacks.
//
// Threading: configured before the session starts; its callbacks then run
// on the session's thread.
class KernelEventProvider {
 public:
  KernelEventProvider(std::uint32_t enable_flags, const Guid& event_class)
      : enable_flags_(enable_flags), event_class_(event_class) {}

  void AddEventCallback(EventCallback callback) { callbacks_.push_back(std::move(callback)); }

  std::uint32_t enable_flags() const { return enable_flags_; }
  const Guid& event_class() const { return event_class_; }
  std::uint32_t group_mask() const { return group_mask_; }

  // Runs every callback in order.
  void OnEvent(const EVENT_RECORD& record, const krabs::trace_context& context) const;

 private:
  std::uint32_t enable_flags_;
  Guid event_class_;
  std::uint32_t group_mask_ = 0;
  std::vector<EventCallback> callbacks_;
};

// What a session reads: the socket diagnostics (opened by Start), the owner
// cache that maps sockets to processes, the clock of its once-a-second
// sweeps and the schema table.
struct KernelTraceSources {
  std::shared_ptr<platform::SockDiagSource> diag_source;
  platform::SocketOwnerLookup* owners = nullptr;
  const platform::Clock* clock = nullptr;
  const EventSchemaSource* schemas = nullptr;
};

// The stop flag of a running session, shared with the registry of names.
struct RunningTraceSession;

// One real-time kernel trace session. Its name is claimed in a process-wide
// registry of running sessions while it runs; StopTraceSession ends it by
// name from anywhere.
//
// Threading: constructed, started and destroyed on one thread; Start blocks
// that thread, which runs every callback, until the session is stopped by
// name (from any thread) or fails. The sources must outlive the session.
class KernelTraceSession {
 public:
  // An empty name becomes a new GUID in registry form.
  KernelTraceSession(std::u16string name, KernelTraceSources sources);
  // Stops the session if it still runs under its name, and closes it;
  // errors are swallowed.
  ~KernelTraceSession();
  KernelTraceSession(const KernelTraceSession&) = delete;
  KernelTraceSession& operator=(const KernelTraceSession&) = delete;

  // Appends a provider; the caller keeps it alive while the session runs.
  void Enable(const KernelEventProvider& provider) { providers_.push_back(&provider); }

  // Registers (stopping a running session of the same name first), opens
  // the socket diagnostics and processes events until the session is
  // stopped. Throws the krabs error types.
  void Start();

  const std::u16string& name() const { return name_; }

 private:
  void Register();
  void Open();
  void Process();
  void Dispatch(const EVENT_RECORD& record) const;

  std::u16string name_;
  KernelTraceSources sources_;
  std::vector<const KernelEventProvider*> providers_;
  krabs::trace_context context_;
  std::shared_ptr<RunningTraceSession> control_;  // set once registered
  bool opened_ = false;
};

// Stops the running session of that name: 0, or 4201 when none runs.
std::uint32_t StopTraceSession(std::u16string_view name);

}  // namespace kestrune::hardware
