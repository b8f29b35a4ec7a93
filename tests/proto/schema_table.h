#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

// One table of the schema fixtures in tests/fixtures/proto: tab-separated
// rows, lines starting with '#' are comments (the column header).
using SchemaRow = std::vector<std::string>;

// Rows of tests/fixtures/proto/<name>; empty when the file is missing.
std::vector<SchemaRow> ReadSchemaTable(std::string_view name);

// The row with its cells joined by tabs, for readable failure output.
std::string JoinRow(const SchemaRow& row);

}  // namespace kestrune::testing
