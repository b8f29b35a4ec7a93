#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrune::platform {

// The management interface's plain "int" kind, distinct from its 32-bit
// integer kind although it holds the same range.
struct ManagementInt {
  std::int32_t value = 0;
  bool operator==(const ManagementInt&) const = default;
};

// One property value of a management-data row, in the kinds the system's
// management interface delivers: absent (a NULL value), text, signed and
// unsigned 16, 32 and 64-bit numbers, single and double floats, and the
// plain int. Large unsigned numbers (a module's capacity) come as decimal
// text, as that interface delivers them.
using ManagementValue =
    std::variant<std::monostate, std::string, std::int16_t, std::uint16_t, std::int32_t,
                 std::uint32_t, std::int64_t, std::uint64_t, float, double, ManagementInt>;

// The interface's type code of a value: NULL 1, I2 2, I4 3, R4 4, R8 5,
// BSTR 8, UI2 18, UI4 19, I8 20, UI8 21, INT 22.
std::uint16_t ManagementValueTypeCode(const ManagementValue& value);

// A row: (property name, value) pairs in the source's order.
using ManagementRow = std::vector<std::pair<std::string, ManagementValue>>;

// The value of `name` in `row`; absent (monostate) when the row lacks it.
ManagementValue FindProperty(const ManagementRow& row, std::string_view name);

// The value of `name` in `row`, or nothing when the row has no such
// property (a NULL value is a present monostate).
const ManagementValue* LookupProperty(const ManagementRow& row, std::string_view name);

// Where a firmware table's walk stopped when it did not end cleanly.
struct ManagementTableStop {
  std::size_t offset = 0;           // byte offset of the structure where it stopped
  std::size_t structure_count = 0;  // structures kept before it, of every type
};

struct ManagementQueryResult {
  std::uint32_t code = 0;  // 0, or an HRESULT-style failure code
  std::vector<ManagementRow> rows;
  std::optional<ManagementTableStop> malformed;
};

// HRESULT-style codes the sources return.
inline constexpr std::uint32_t kManagementAccessDenied = 0x80070005;
inline constexpr std::uint32_t kManagementFailure = 0x80004005;
inline constexpr std::uint32_t kManagementDisconnected = 0x80010108;
inline constexpr std::uint32_t kManagementInvalidClass = 0x80041010;

// A small management-data interface: connect, then query a class's rows.
// Sources return codes and never log; their callers do.
//
// Threading: one thread at a time per source.
class ManagementDataSource {
 public:
  virtual ~ManagementDataSource() = default;

  // 0 or an HRESULT-style failure code.
  virtual std::uint32_t Connect() = 0;

  // The rows of `class_name` (for example "Win32_PhysicalMemory").
  virtual ManagementQueryResult Query(std::string_view class_name) = 0;
};

// A source with no data behind it: every connect fails. Stands where the
// system has nothing comparable (a vendor's management namespace).
//
// Threading: stateless; safe from any thread.
class UnavailableManagementSource final : public ManagementDataSource {
 public:
  std::uint32_t Connect() override { return kManagementFailure; }
  ManagementQueryResult Query(std::string_view) override { return {kManagementFailure, {}, {}}; }
};

}  // namespace kestrune::platform
