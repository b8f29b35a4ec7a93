/*
 * Imitates a kernel trace session for TCP traffic, fed by a socket-diagnostics source. Start
 * registers the session name in a process-wide registry, opens the source and runs Process.
 * Process sweeps the socket table each second and lets TcpTrafficSampler turn changes and
 * destroyed sockets into events. Each event is packed as the built-in TcpIp schema describes and
 * dispatched to the matching provider. Consumers decode records through EventSchema, whose lookups
 * EventSchemaCache keeps, and EventPropertyParser. StopTraceSession, from any thread, frees the
 * name and ends the loop; failures surface as krabs exceptions through CheckTraceStatus.
 */
#include "Core/hardware-monitoring/network/kernel_trace_session.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "Core/hardware-monitoring/network/tcp_traffic_sampler.h"
#include "Core/platform/base/file_system.h"
#include "Core/platform/base/random_guid.h"
#include "Core/platform/net/tcp_socket_sweeper.h"

namespace kestrune::hardware {
namespace {

// The interval between socket-table sweeps in Process.
constexpr auto kSweepInterval = std::chrono::milliseconds(1000);
// The array index PropertyLength passes to GetPropertySize; the built-in table ignores it.
constexpr std::uint32_t kNoArrayIndex = 0xFFFFFFFF;

// ---- The built-in schema table ----

TRACE_EVENT_INFO TcpIpSchema(std::uint8_t opcode, bool ipv6) {
  const std::uint16_t address_length = ipv6 ? 16 : 4;
  // IPv4 addresses are read as a 32-bit integer, IPv6 addresses as 16 raw bytes.
  const std::uint16_t address_in = ipv6 ? kInTypeBinary : kInTypeUInt32;
  const std::uint16_t address_out = ipv6 ? kOutTypeIpv6 : kOutTypeIpv4;
  TRACE_EVENT_INFO info;
  info.provider_id = kTcpIpEventClass;
  info.descriptor.opcode = opcode;
  // Every length is fixed, so user data is 4+4+4+4+2+2 = 20 bytes for IPv4 and 4+4+16+16+2+2 = 44
  // for IPv6. Process writes the fields in this same order.
  info.properties = {
      {u"PID", 0, kInTypeUInt32, 0, 4},
      {u"size", 0, kInTypeUInt32, 0, 4},
      {u"daddr", 0, address_in, address_out, address_length},
      {u"saddr", 0, address_in, address_out, address_length},
      {u"dport", 0, kInTypeUInt16, kOutTypePort, 2},
      {u"sport", 0, kInTypeUInt16, kOutTypePort, 2},
  };
  // All six properties are top level, which bounds how far EventPropertyParser walks.
  info.top_level_property_count = static_cast<std::uint32_t>(info.properties.size());
  return info;
}

class BuiltInSchemaTable final : public EventSchemaSource {
 public:
  BuiltInSchemaTable() {
    // Opcodes 10 and 11 get the IPv4 layout, and 26 and 27 the IPv6 one. No other opcode has a
    // schema.
    for (const std::uint8_t opcode : {std::uint8_t{10}, std::uint8_t{11}}) {
      schemas_.emplace(opcode, std::make_shared<const TRACE_EVENT_INFO>(TcpIpSchema(opcode, false)));
    }
    for (const std::uint8_t opcode : {std::uint8_t{26}, std::uint8_t{27}}) {
      schemas_.emplace(opcode, std::make_shared<const TRACE_EVENT_INFO>(TcpIpSchema(opcode, true)));
    }
  }

  std::uint32_t GetEventInformation(const EVENT_RECORD& record,
                                    std::shared_ptr<const TRACE_EVENT_INFO>& info) const override {
    info = Schema(record);
    // A null schema is reported as not found, so success never comes with an empty pointer.
    return info ? kTraceStatusSuccess : kTraceStatusNotFound;
  }

  std::uint32_t GetPropertySize(const EVENT_RECORD& record, std::u16string_view name,
                                std::uint32_t /*array_index*/, std::uint32_t& size) const override {
    const auto info = Schema(record);
    if (!info) return kTraceStatusNotFound;
    for (const auto& property : info->properties) {
      // The first property with that name supplies its fixed length.
      if (property.name == name) {
        size = property.length;
        return kTraceStatusSuccess;
      }
    }
    return kTraceStatusNotFound;
  }

 private:
  std::shared_ptr<const TRACE_EVENT_INFO> Schema(const EVENT_RECORD& record) const {
    // The provider must be the TcpIp class before the opcode is looked up.
    if (record.header.provider_id != kTcpIpEventClass) return nullptr;
    const auto found = schemas_.find(record.header.descriptor.opcode);
    return found == schemas_.end() ? nullptr : found->second;
  }

  std::map<std::uint8_t, std::shared_ptr<const TRACE_EVENT_INFO>> schemas_;
};

}  // namespace

struct RunningTraceSession {
  // Process reads this flag on each turn of its loop; Stop sets it from any thread.
  std::atomic<bool> stopped{false};
  std::shared_ptr<platform::SockDiagSource> source;

  void Stop() {
    // The flag is set before the interrupt, so a wait woken by Interrupt sees it and the loop
    // exits.
    stopped.store(true);
    if (source) source->Interrupt();
  }
};

namespace {

// ---- The registry of running sessions ----

// Every session that holds its name; stopping by name removes the entry at
// once, so a new session may claim the name while the old one winds down.
class SessionRegistry {
 public:
  std::uint32_t Claim(const std::u16string& name,
                      const std::shared_ptr<RunningTraceSession>& control) {
    std::lock_guard lock(mutex_);
    // try_emplace never replaces an entry, so claiming a live name returns
    // kTraceStatusAlreadyExists.
    return running_.try_emplace(name, control).second ? kTraceStatusSuccess
                                                      : kTraceStatusAlreadyExists;
  }

  std::shared_ptr<RunningTraceSession> Take(std::u16string_view name) {
    std::lock_guard lock(mutex_);
    const auto found = running_.find(std::u16string(name));
    if (found == running_.end()) return nullptr;
    // The entry is removed at once, so the name is free before the session it named has stopped.
    std::shared_ptr<RunningTraceSession> control = std::move(found->second);
    running_.erase(found);
    return control;
  }

  // Removes the entry only while it is still `control`'s.
  bool Release(const std::u16string& name, const RunningTraceSession* control) {
    std::lock_guard lock(mutex_);
    const auto found = running_.find(name);
    // A name that was taken and then reclaimed belongs to another session, whose entry must
    // survive.
    if (found == running_.end() || found->second.get() != control) return false;
    running_.erase(found);
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::u16string, std::shared_ptr<RunningTraceSession>> running_;
};

SessionRegistry& Registry() {
  static auto* registry = new SessionRegistry;  // never destroyed: sessions may outlive statics
  return *registry;
}

void Append(std::vector<std::uint8_t>& data, const void* bytes, std::size_t size) {
  // Copies bytes in memory order, so numbers land in host byte order unless converted first.
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  data.insert(data.end(), begin, begin + size);
}

}  // namespace

void CheckTraceStatus(std::uint32_t status) {
  switch (status) {
    case kTraceStatusSuccess:
      return;
    case kTraceStatusAccessDenied:
      throw krabs::need_to_be_admin_failure();
    case kTraceStatusNotSupported:
      throw krabs::function_not_supported();
    case kTraceStatusInvalidParameter:
      throw krabs::invalid_parameter();
    case kTraceStatusAlreadyExists:
      throw krabs::trace_already_registered();
    case kTraceStatusNotFound:
      throw krabs::could_not_find_schema();
    case kTraceStatusNoSystemResources:
      throw krabs::no_trace_sessions_remaining();
    default:
      // Any unlisted status becomes unexpected_error carrying the raw code.
      throw krabs::unexpected_error(status);
  }
}

std::optional<std::uint32_t> TraceStatusFromErrno(int error_number) {
  switch (error_number) {
    case EPERM:
    case EACCES:
      return kTraceStatusAccessDenied;
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT:
      return kTraceStatusNotSupported;
    case EINVAL:
      return kTraceStatusInvalidParameter;
    // Unlisted errno values give nullopt, and Open then reports them with the system's error text.
    default:
      return std::nullopt;
  }
}

std::string FormatGuid(const Guid& guid) {
  // The text is 36 characters in 8-4-4-4-12 groups, plus the terminator; hex digits are lowercase.
  char text[37];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                guid.data1, guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2],
                guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return text;
}

const EventSchemaSource& BuiltInEventSchemas() {
  static const BuiltInSchemaTable table;
  return table;
}

std::string TraceLoggingEventName(const EVENT_RECORD& record) {
  for (const auto& item : record.extended_data) {
    if (item.ext_type != kExtendedTypeTraceLoggingSchema) continue;
    // Only the first such item counts.
    if (item.data_ptr == nullptr || item.data_size < 2) return {};
    std::uint16_t stored_size = 0;
    std::memcpy(&stored_size, item.data_ptr, sizeof(stored_size));
    // The first two bytes hold the item's size in host order and must equal data_size, or the name
    // is empty.
    if (stored_size != item.data_size) return {};
    std::size_t at = 2;
    while (at < item.data_size && (item.data_ptr[at] & 0x80) != 0) ++at;
    std::string name;
    for (std::size_t i = at + 1; i < item.data_size && item.data_ptr[i] != 0; ++i) {
      name.push_back(static_cast<char>(item.data_ptr[i]));
    }
    return name;
  }
  return {};
}

std::size_t EventSchemaCache::KeyHash::operator()(const Key& key) const {
  // Starts from the TraceLogging name's hash and folds in each key field. Each step shifts the
  // running hash, so the same values in another order hash differently.
  std::size_t hash = std::hash<std::string>()(key.trace_logging_name);
  const auto mix = [&hash](std::uint64_t value) {
    hash ^= std::hash<std::uint64_t>()(value) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  };
  mix(key.provider_id.data1);
  mix((std::uint64_t{key.provider_id.data2} << 16) | key.provider_id.data3);
  std::uint64_t tail = 0;
  // The eight trailing GUID bytes are copied into one 64-bit word for a single mixing step.
  std::memcpy(&tail, key.provider_id.data4.data(), sizeof(tail));
  mix(tail);
  mix((std::uint64_t{key.id} << 24) | (std::uint64_t{key.version} << 16) |
      (std::uint64_t{key.opcode} << 8) | key.level);
  mix(key.keyword);
  return hash;
}

EventSchemaCache::Lookup EventSchemaCache::Find(const EVENT_RECORD& record) const {
  const EVENT_DESCRIPTOR& descriptor = record.header.descriptor;
  Key key{record.header.provider_id, descriptor.id,      descriptor.version,
          descriptor.opcode,         descriptor.level,   descriptor.keyword,
          TraceLoggingEventName(record)};
  // Failures are cached as well as successes, so the source is asked at most once per key.
  if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
  Lookup lookup;
  lookup.status = source_.GetEventInformation(record, lookup.info);
  // Success without a schema becomes not-found, and any failure drops a schema that was set. So a
  // cached entry holds a schema exactly when its status is success.
  if (lookup.status == kTraceStatusSuccess && !lookup.info) lookup.status = kTraceStatusNotFound;
  if (lookup.status != kTraceStatusSuccess) lookup.info.reset();
  entries_.emplace(std::move(key), lookup);
  return lookup;
}

EventSchema::EventSchema(const EVENT_RECORD& record, const krabs::trace_context& context)
    : record_(record), source_(context.schema_cache.source()) {
  const EventSchemaCache::Lookup lookup = context.schema_cache.Find(record);
  if (lookup.status == kTraceStatusSuccess) {
    info_ = lookup.info;
    return;
  }
  // Only not-found and unrecognized statuses carry this text. The statuses listed below are thrown
  // by CheckTraceStatus without it.
  const std::string detail = "status_code=" + std::to_string(lookup.status) +
                             " provider_id=" + FormatGuid(record.header.provider_id) +
                             " event_id=" + std::to_string(record.header.descriptor.id);
  if (lookup.status == kTraceStatusNotFound) throw krabs::could_not_find_schema(detail);
  switch (lookup.status) {
    case kTraceStatusAccessDenied:
    case kTraceStatusNotSupported:
    case kTraceStatusInvalidParameter:
    case kTraceStatusAlreadyExists:
    case kTraceStatusNoSystemResources:
      // CheckTraceStatus throws for each of these statuses, so control does not reach the break.
      CheckTraceStatus(lookup.status);
      break;
    default:
      break;
  }
  throw krabs::unexpected_error(detail);
}

EventPropertyParser::EventPropertyParser(const EventSchema& schema)
    : schema_(schema),
      position_(schema.record().user_data),
      end_(schema.record().user_data + schema.record().user_data_length) {}

std::uint32_t EventPropertyParser::PropertyLength(const EVENT_PROPERTY_INFO& property) const {
  // For a fixed-length property, the stored length is used. Pointers are the exception: 4 bytes
  // when the 32-bit header flag is set, otherwise 8.
  if ((property.flags & kPropertyParamLength) == 0 && property.length != 0) {
    if (property.in_type == kInTypePointer) {
      return (schema_.record().header.flags & kEventHeaderFlag32BitHeader) != 0 ? 4 : 8;
    }
    return property.length;
  }
  std::uint32_t length = 0;
  const auto available = static_cast<std::uint32_t>(end_ - position_);
  // Only plain string properties with no stored length are measured from the data. The measured
  // length includes the terminator.
  if (property.flags == 0 && property.length == 0 && property.out_type == kOutTypeString) {
    if (property.in_type == kInTypeUnicodeString) {
      length = available;  // no terminator: to the end
      // UTF-16 text is scanned in 2-byte steps for a zero unit; 'h' 0 'i' 0 0 0 gives 6. Without a
      // terminator the string runs to the end.
      for (std::uint32_t at = 0; at + 1 < available; at += 2) {
        if (position_[at] == 0 && position_[at + 1] == 0) {
          length = at + 2;
          break;
        }
      }
    } else if (property.in_type == kInTypeAnsiString) {
      // memchr is never called on an empty range. An ANSI string without a NUL runs to the end.
      const void* zero = available == 0 ? nullptr : std::memchr(position_, 0, available);
      length = zero == nullptr
                   ? available
                   : static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(zero) - position_) + 1;
    }
  }
  // Any other property, or a string with no bytes left, asks the schema source for its size.
  if (length == 0) {
    std::uint32_t size = 0;
    // As with the trace data helper, a failing status is not checked: the
    // length stays 0.
    if (schema_.source().GetPropertySize(schema_.record(), property.name, kNoArrayIndex, size) ==
        kTraceStatusSuccess) {
      length = size;
    }
  }
  return length;
}

std::optional<EventPropertyParser::Property> EventPropertyParser::FindProperty(
    std::u16string_view name) {
  // Properties already parsed are answered from parsed_ without reading the buffer again.
  for (const Property& property : parsed_) {
    if (property.name == name) return property;
  }
  const TRACE_EVENT_INFO& info = schema_.info();
  // The walk never passes the declared top-level count or the properties actually present.
  const std::size_t count =
      std::min<std::size_t>(info.top_level_property_count, info.properties.size());
  // Properties are parsed strictly in schema order, because each offset is the sum of the lengths
  // before it. The walk stops at the requested name, and later calls resume from there.
  while (parsed_.size() < count) {
    const EVENT_PROPERTY_INFO& property_info = info.properties[parsed_.size()];
    const std::uint32_t length = PropertyLength(property_info);
    // A length running past the data throws before the property is recorded, so a retry throws
    // again.
    if (length > static_cast<std::size_t>(end_ - position_)) {
      throw std::out_of_range("Property length past end of property buffer");
    }
    // The stored pointer points into the record's user data, so it is valid only while that record
    // lives.
    parsed_.push_back({property_info.name, position_, length, &property_info});
    position_ += length;
    if (property_info.name == name) return parsed_.back();
  }
  // An unknown name leaves every top-level property parsed.
  return std::nullopt;
}

void KernelEventProvider::OnEvent(const EVENT_RECORD& record,
                                  const krabs::trace_context& context) const {
  for (const auto& callback : callbacks_) callback(record, context);
}

KernelTraceSession::KernelTraceSession(std::u16string name, KernelTraceSources sources)
    : name_(std::move(name)),
      sources_(std::move(sources)),
      context_(sources_.schemas != nullptr ? *sources_.schemas : BuiltInEventSchemas()) {
  if (name_.empty()) {
    const auto guid = platform::NewRandomGuid();
    if (!guid) throw std::bad_alloc();  // as when the GUID text cannot be made
    const std::string text = platform::FormatRegistryGuid(*guid);
    // Each character of the GUID text is widened to one UTF-16 unit.
    name_.assign(text.begin(), text.end());
  }
}

KernelTraceSession::~KernelTraceSession() {
  try {
    // Stops the session only if the registry still maps the name to it. If StopTraceSession
    // already took the entry, or another session reclaimed the name, nothing is stopped.
    if (control_ && Registry().Release(name_, control_.get())) control_->Stop();
    // The source is closed only if Open succeeded.
    if (opened_ && sources_.diag_source) sources_.diag_source->Close();
  } catch (...) {
    // A destructor cannot report a failure to stop; the session is gone
    // from the registry either way.
  }
}

void KernelTraceSession::Register() {
  auto control = std::make_shared<RunningTraceSession>();
  control->source = sources_.diag_source;
  std::uint32_t status = Registry().Claim(name_, control);
  // A live session with this name is stopped by name and the claim retried once.
  // kTraceStatusNoSuchInstance means it was released in between, which is not an error.
  if (status == kTraceStatusAlreadyExists) {
    const std::uint32_t stopped = StopTraceSession(name_);
    if (stopped != kTraceStatusNoSuchInstance) CheckTraceStatus(stopped);
    status = Registry().Claim(name_, control);
  }
  // A second refusal throws trace_already_registered. control_ is set only once the name is held.
  CheckTraceStatus(status);
  control_ = std::move(control);
}

void KernelTraceSession::Open() {
  // All three sources are required, because Process dereferences each of them.
  if (!sources_.diag_source || sources_.owners == nullptr || sources_.clock == nullptr) {
    throw krabs::open_trace_failure();
  }
  const int error = sources_.diag_source->Open();
  if (error == 0) {
    opened_ = true;
    return;
  }
  // Known errno values throw their matching exception, and any other error throws with the system
  // text. So a failed open never returns.
  if (const auto status = TraceStatusFromErrno(error)) CheckTraceStatus(*status);
  throw krabs::unexpected_error(platform::SystemErrorText(error));
}

void KernelTraceSession::Start() {
  // Registration and opening happen only until Open succeeds; after that, Start goes straight to
  // Process. A retry after a failed Open skips Register when control_ is already set.
  if (!opened_) {
    if (!control_) Register();
    Open();
  }
  if (!opened_) throw krabs::open_trace_failure();
  // Blocks the calling thread until the session is stopped.
  Process();
}

void KernelTraceSession::Dispatch(const EVENT_RECORD& record) const {
  // Only the first provider for the record's event class receives it. A record without a matching
  // provider is dropped.
  for (const KernelEventProvider* provider : providers_) {
    if (provider->event_class() == record.header.provider_id) {
      provider->OnEvent(record, context_);
      return;
    }
  }
}

void KernelTraceSession::Process() {
  platform::SockDiagSource& source = *sources_.diag_source;
  const platform::Clock& clock = *sources_.clock;
  TcpTrafficSampler sampler(*sources_.owners, clock);
  platform::TcpSocketSweeper sweeper(source);
  // One buffer is reused for every event, so a record's user data is valid only during its
  // Dispatch.
  std::vector<std::uint8_t> data;
  const auto emit = [&](const TcpTrafficEvent& event) {
    const platform::TcpSocketCounters& socket = *event.socket;
    // Address sizes match the built-in schema: 16 bytes for IPv6, 4 otherwise.
    const std::size_t address_length = socket.family == AF_INET6 ? 16 : 4;
    // Ports are stored in network byte order; the other fields are copied in host order.
    const std::uint16_t dport = htons(socket.destination_port);
    const std::uint16_t sport = htons(socket.source_port);
    data.clear();
    Append(data, &event.pid, sizeof(event.pid));
    Append(data, &event.size, sizeof(event.size));
    Append(data, socket.destination_address.data(), address_length);
    Append(data, socket.source_address.data(), address_length);
    Append(data, &dport, sizeof(dport));
    Append(data, &sport, sizeof(sport));
    EVENT_RECORD record;
    // The 64-bit header flag makes pointer-typed properties 8 bytes in PropertyLength.
    record.header.flags = kEventHeaderFlag64BitHeader;
    record.header.process_id = event.pid;
    record.header.provider_id = kTcpIpEventClass;
    record.header.descriptor.opcode = event.opcode;
    record.user_data = data.data();
    record.user_data_length = static_cast<std::uint16_t>(data.size());
    record.user_context = this;
    Dispatch(record);
  };

  // The first sweep runs immediately.
  auto next_sweep = clock.SteadyNow();
  while (!control_->stopped.load()) {
    const auto now = clock.SteadyNow();
    if (now >= next_sweep) {
      // A failed dump skips one sweep; the next one compares with the last
      // good one.
      const platform::TcpSocketDump dump = sweeper.Sweep();
      if (dump.error == 0) sampler.Sweep(dump.sockets, emit);
      // After a stall the schedule restarts from now instead of running missed sweeps. With a
      // sweep due at 1000 ms but run at 3500 ms, the next is due at 4500 ms, not 2000 ms.
      next_sweep += kSweepInterval;
      if (next_sweep <= now) next_sweep = now + kSweepInterval;
    }
    // Checked again so a stop that arrives during the sweep does not enter the wait.
    if (control_->stopped.load()) break;
    // Waits for destroyed-socket notices with next_sweep as the deadline. The sampler reports them
    // between sweeps.
    const auto destroyed = source.WaitForDestroyed(next_sweep, clock);
    if (!destroyed.empty()) sampler.Destroyed(destroyed, emit);
  }
}

std::uint32_t StopTraceSession(std::u16string_view name) {
  // Taking the entry frees the name at once; the session's loop exits when it next sees the flag.
  const std::shared_ptr<RunningTraceSession> taken = Registry().Take(name);
  // Returns kTraceStatusNoSuchInstance rather than throwing, which Register tolerates.
  if (!taken) return kTraceStatusNoSuchInstance;
  taken->Stop();
  return kTraceStatusSuccess;
}

}  // namespace kestrune::hardware
