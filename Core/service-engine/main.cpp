// KestruneService: started by the service manager it runs the service;
// started any other way it installs the service, starts it and exits.
// It takes no options.
#include "Core/service-engine/service_entry.h"
#include "Core/service-engine/service_host.h"

int main() {
  return kestrune::service::RunServiceEntry(Kestrune::ServiceManager::ServiceHooks{
      kestrune::service::StartServices, kestrune::service::StopServices});
}
