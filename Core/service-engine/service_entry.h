#pragma once

#include "Core/service-engine/service_controller.h"

namespace kestrune::service {

// The body of the service executable's main (it takes no options):
//  1. SIGPIPE ignored and the allocator held to a few arenas (before any
//     thread), then the crash handlers and the
//     product and crash-dump folders (InstallCrashHandlers);
//  2. the service dispatcher for "KestruneService" with `hooks` as the
//     worker's start-up and shutdown sequences; 0 once the service stopped;
//  3. otherwise (not launched by the service manager) the service is
//     installed, started and awaited for up to 30 s; 0 whatever came of it.
// A standard exception ends it with -3, any other with -4, after FATAL
// lines in the service_main log.
//
// Threading: the process's main thread, before any other thread exists.
int RunServiceEntry(Kestrune::ServiceManager::ServiceHooks hooks);

}  // namespace kestrune::service
