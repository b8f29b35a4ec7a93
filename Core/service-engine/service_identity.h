#pragma once

namespace kestrune::service {

// The service the executable installs and runs.
inline constexpr const wchar_t* kServiceName = L"KestruneService";
inline constexpr const wchar_t* kServiceDisplayName = L"Kestrune Service";
inline constexpr const wchar_t* kServiceDescription = L"Kestrune background monitoring service";

}  // namespace kestrune::service
