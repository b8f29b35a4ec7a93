#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::Database {

// The result of every operation of the database operations facade.
// `code` is 0 for ordinary results and for failures an operation reports
// itself; the facade's own codes are -1 (an exception inside an operation,
// or Initialize/Shutdown failures), -2 and -3 (other Initialize/Shutdown
// exceptions), -100 ("Emergency shutdown in progress"), -101 ("Database not
// initialized") and -999 ("Emergency recovery crashed").
//
// Threading: a plain value, copied between threads freely.
struct DbResult {
  bool success = false;
  std::string message;
  std::int32_t code = 0;
  std::int32_t rows_affected = 0;
};

}  // namespace Kestrune::Database
