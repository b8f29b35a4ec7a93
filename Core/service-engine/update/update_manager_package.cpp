#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "Core/platform/base/file_system.h"
#include "Core/platform/trust/sha256.h"
#include "Core/platform/files/zip_extraction.h"
#include "Core/service-engine/update/update_manager.h"
#include "Core/service-engine/update/update_utils.h"
#include "Core/shared-utils/logger.h"

namespace Kestrune {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPackageDigestBytes = 32;

// The SHA-256 of the whole file as hex. The file is opened without
// following a final link and only as a regular file, so a FIFO or device
// left at the package's name cannot stall the update. A read error ends the
// input early, which gives a digest that does not match.
std::optional<std::string> ComputeFileSha256(const fs::path& path) {
  const auto file = kestrune::platform::OpenRegularFile(path);
  if (!file) return std::nullopt;
  return kestrune::platform::Sha256(file->fd.get(), file->size);
}

void LogPackageError(const std::string& text) {
  Logger::Instance().Log(LogCategory::service_engine, LogLevel::ERROR, text);
}

}  // namespace

bool UpdateManager::ValidateSha256(const kestrune::update::Component& component,
                                   const fs::path& package) const {
  // A package without a digest is refused like a malformed one: whatever it
  // holds would run with the service's rights.
  if (component.sha256().size() != kPackageDigestBytes) {
    Logger::Instance().Log(LogCategory::service_engine, LogLevel::WARN,
                           "Component " + ComponentLabel(component) +
                               " has invalid SHA256 length");
    return false;
  }
  const std::optional<std::string> actual = ComputeFileSha256(package);
  if (!actual) return false;
  return *actual == BytesToHex(component.sha256());
}

bool UpdateManager::ExtractPackage(const fs::path& package, const fs::path& destination) const {
  try {
    if (ToLower(package.extension().string()) == ".zip") {
      fs::create_directories(destination);
      std::string reason;
      if (kestrune::platform::ExtractZipConfined(package, destination, &reason)) return true;
      LogPackageError("Archive extraction failed for '" + package.string() + "': " + reason);
      LogPackageError("ExtractPackage failed: could not expand '" + package.string() +
                      "' using PowerShell or tar");
      return false;
    }
    if (fs::is_directory(package)) {
      // The destination ends up holding exactly the package's tree.
      std::error_code ignored;
      fs::remove_all(destination, ignored);
      fs::create_directories(destination);
      fs::copy(package, destination,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      return true;
    }
    fs::create_directories(destination);
    fs::copy_file(package, destination / package.filename(),
                  fs::copy_options::overwrite_existing);
    return true;
  } catch (const std::exception& error) {
    LogPackageError(std::string("ExtractPackage failed: ") + error.what());
    return false;
  }
}

}  // namespace Kestrune
