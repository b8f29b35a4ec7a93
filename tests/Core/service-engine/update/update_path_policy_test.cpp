/*
 * Checks the update path policy on a temporary install root and data folder: ResolveInstallTarget
 * turns a manifest target into a path under the root, IsInstallTargetAllowed accepts only paths
 * strictly below the root or the data folder, IsProductServiceName accepts only the product's own
 * service names, and CheckComponentAllowed combines these into one refusal with a message and a
 * log line. A link inside the root that leads out shows that links count before the containment
 * test.
 */
#include "Core/service-engine/update/update_path_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace Kestrune {
namespace {

namespace fs = std::filesystem;

// An install root and a data folder side by side, with a link inside the
// root that leads out of it.
class UpdatePathPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::create_directories(data_ / "updates");
    fs::create_directories(temp_ / "outside");
    // bin/escape leads to a folder outside both the root and the data folder.
    fs::create_directory_symlink(temp_ / "outside", root_ / "bin" / "escape");
  }

  bool Allowed(const std::string& target) const {
    // Relative targets resolve against root_ first, as a manifest target would.
    return IsInstallTargetAllowed(ResolveInstallTarget(fs::path(target), root_), root_, data_);
  }

  kestrune::testing::TempDir temp_{"kestrune-path-policy"};
  fs::path root_ = temp_ / "inst";
  fs::path data_ = temp_ / "data";
};

TEST_F(UpdatePathPolicyTest, TargetsMustLieStrictlyBelowTheRootOrTheDataFolder) {
  const std::string root = root_.native();
  const std::string data = data_.native();
  // Targets equal to the root or the data folder, text siblings such as <root>x, and paths through
  // the escape link are refused; relative ones resolve under the root, so bin/../ui means
  // <root>/ui and is allowed.
  const struct {
    std::string target;
    bool allowed;
  } cases[] = {
      {"bin/KestruneService", true},
      {"ui", true},
      {root + "/bin/LHM/KestruneLHMService", true},
      {data + "/ui", true},
      {"bin/../ui", true},
      {"", false},                        // nothing to confine
      {".", false},                       // the root itself
      {root, false},
      {data, false},
      {"../outside", false},
      {"bin/../../outside/x", false},
      {root + "/../outside/x", false},
      {"/etc/passwd", false},
      {root + "x/bin", false},            // a sibling sharing the root's text
      {root + "/bin/escape/x", false},    // through a link that leads out
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allowed(c.target), c.allowed) << "'" << c.target << "'";
  }
}

TEST_F(UpdatePathPolicyTest, ARootFolderConfinesNothing) {
  // An install root of "/" (a program in /bin) would admit every path;
  // then only the data folder counts.
  EXPECT_FALSE(IsInstallTargetAllowed(fs::path("/etc/passwd"), "/", data_));
  // A relative target resolved against "/" is still refused.
  EXPECT_FALSE(IsInstallTargetAllowed(ResolveInstallTarget("etc/passwd", "/"), "/", data_));
  EXPECT_TRUE(IsInstallTargetAllowed(data_ / "ui", "/", data_));
  // With both folders empty, nothing is allowed.
  EXPECT_FALSE(IsInstallTargetAllowed(root_ / "bin" / "x", "", ""));
}

TEST(UpdatePathPolicyNamesTest, OnlyTheProductsServicesAreAllowed) {
  EXPECT_TRUE(IsProductServiceName("KestruneService"));
  EXPECT_TRUE(IsProductServiceName("KestruneLHMService"));
  // Matching is exact: a different case, a trailing space or any suffix is refused.
  for (const char* name : {"", "ssh", "kestruneservice", "KestruneService ", "KestruneService.service",
                           "KestruneServiceX"}) {
    EXPECT_FALSE(IsProductServiceName(name)) << name;
  }
}

TEST_F(UpdatePathPolicyTest, AComponentIsRefusedForItsTargetFirstThenForAService) {
  kestrune::update::Component component;
  component.set_id("ui-pack");
  component.mutable_install()->set_target("ui");
  component.mutable_install()->add_stop_services("KestruneService");
  component.mutable_install()->add_start_services("KestruneLHMService");
  // The target and both service lists are allowed.
  EXPECT_EQ(CheckComponentAllowed(component, "ui-pack", root_, data_), std::nullopt);

  // An empty target is left to the installation, which reports it missing.
  component.mutable_install()->set_target("");
  EXPECT_EQ(CheckComponentAllowed(component, "ui-pack", root_, data_), std::nullopt);

  // A bad service and a bad target together: the target is reported first.
  component.mutable_install()->add_start_services("ssh");
  component.mutable_install()->set_target("../outside");
  auto refusal = CheckComponentAllowed(component, "ui-pack", root_, data_);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->message, "Install target not allowed for component ui-pack");
  EXPECT_EQ(refusal->log_line,
            "Install target '../outside' of component ui-pack is outside the install root and "
            "the data folder");

  // With the target allowed again, the service ssh is what is refused.
  component.mutable_install()->set_target("ui");
  refusal = CheckComponentAllowed(component, "ui-pack", root_, data_);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->message, "Service not allowed for component ui-pack");
  EXPECT_EQ(refusal->log_line, "Service 'ssh' of component ui-pack is not a service of this product");
}

}  // namespace
}  // namespace Kestrune
