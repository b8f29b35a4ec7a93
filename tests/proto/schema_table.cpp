/*
 * Splits a fixture table into rows of tab-separated cells, skipping empty lines and lines that
 * start with '#'. It also joins a row back together with tabs for failure messages.
 */
#include "tests/proto/schema_table.h"

#include <sstream>

#include "tests/support/temp_dir.h"

namespace kestrune::testing {

std::vector<SchemaRow> ReadSchemaTable(std::string_view name) {
  std::vector<SchemaRow> rows;
  std::istringstream in(ReadFile(FixturePath(std::filesystem::path("proto") / name)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    SchemaRow row;
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      // On the last cell tab is npos, so tab - start wraps around and substr takes the rest of the
      // line; a line ending in a tab therefore gives a final empty cell.
      row.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string JoinRow(const SchemaRow& row) {
  std::string joined;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) joined += '\t';
    joined += row[i];
  }
  return joined;
}

}  // namespace kestrune::testing
