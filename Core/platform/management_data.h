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

// One property value of a management-data row, in the kinds the system's
// management interface delivers: absent, text, and signed and unsigned 16,
// 32 and 64-bit numbers. Large unsigned numbers (a module's capacity) come
// as decimal text, as that interface delivers them.
using ManagementValue = std::variant<std::monostate, std::string, std::int16_t, std::uint16_t,
                                     std::int32_t, std::uint32_t, std::int64_t, std::uint64_t>;

// A row: (property name, value) pairs in the source's order.
using ManagementRow = std::vector<std::pair<std::string, ManagementValue>>;

// The value of `name` in `row`; absent (monostate) when the row lacks it.
ManagementValue FindProperty(const ManagementRow& row, std::string_view name);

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

}  // namespace kestrune::platform
