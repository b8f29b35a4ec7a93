/*
 * Implements the IdentityDatabase test fixture. The constructor opens a database stack with the
 * schema loaded and seeds it, and each setter or getter runs one SQL statement on the stack's
 * handler. Failures are reported as non-fatal gtest expectations instead of ending the test.
 */
#include "tests/Bridge/browser/http-server/identity_database.h"

#include <gtest/gtest.h>

namespace kestrune::testing {
namespace {

std::string FirstText(Kestrune::Database::DbOperationsHandler& handler, const std::string& sql) {
  Kestrune::Database::DbOperationsHandler::Rows rows;
  if (!handler.QueryRows(sql, rows).success || rows.empty() || rows.front().empty()) {
    return "<none>";
  }
  return rows.front().front();
}

}  // namespace

IdentityDatabase::IdentityDatabase(const std::string& company, const std::string& user) {
  EXPECT_TRUE(stack.OpenWithSchema());
  SetIdentity(company, user);
}

void IdentityDatabase::SetIdentity(const std::string& company, const std::string& user) {
  // Deleting first keeps the table at one row, always with machine id 'm1', however often the
  // identity is set.
  RemoveIdentity();
  EXPECT_TRUE(stack.handler
                  .ExecuteSQL("INSERT INTO machine_identity (machine_id, company_name, "
                              "user_full_name, computer_name) VALUES ('m1', ?, ?, 'pc')",
                              {company, user})
                  .success);
}

void IdentityDatabase::RemoveIdentity() {
  EXPECT_TRUE(stack.handler.ExecuteSQL("DELETE FROM machine_identity").success);
}

std::string IdentityDatabase::Company() {
  return FirstText(stack.handler, "SELECT company_name FROM machine_identity");
}

std::string IdentityDatabase::User() {
  return FirstText(stack.handler, "SELECT user_full_name FROM machine_identity");
}

}  // namespace kestrune::testing
