#pragma once

#include <string>

#include "tests/Core/database/database_test_env.h"

namespace kestrune::testing {

// A real database in a temporary data root with the full schema, whose one
// machine_identity row the test sets.
class IdentityDatabase {
 public:
  // Opens the database and writes a row with `company` and `user`.
  IdentityDatabase(const std::string& company = "--", const std::string& user = "--");

  void SetIdentity(const std::string& company, const std::string& user);
  void RemoveIdentity();
  // The stored names, "<none>" without a row.
  std::string Company();
  std::string User();

  Kestrune::Database::DbOperationsHandler& handler() { return stack.handler; }
  Kestrune::Database::testing::DatabaseStack stack;
};

}  // namespace kestrune::testing
