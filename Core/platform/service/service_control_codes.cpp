/*
 * Turns numeric service result codes and state codes, named by constants from
 * service_control_codes.h, into text for people: a message sentence for a result code and an
 * uppercase name for a state. Both are plain switches with no shared state, so either may be
 * called from any thread, and a value with no case gets a fallback rather than failing.
 */
#include "Core/platform/service/service_control_codes.h"


namespace kestrune::platform {

// Builds a new string on each call. Switch case labels must differ, so no two of these constants
// can share a value, or this would not compile.
std::string ServiceErrorText(std::uint32_t code) {
  switch (code) {
    case kErrorSuccess:
      return "The operation completed successfully.";
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidHandle:
      return "The handle is invalid.";
    case kErrorNotEnoughMemory:
      return "Not enough memory resources are available to process this command.";
    case kErrorGenFailure:
      return "A device attached to the system is not functioning.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorWaitTimeout:
      return "The wait operation timed out.";
    case kErrorInvalidServiceControl:
      return "The requested control is not valid for this service.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceNoThread:
      return "A thread could not be created for the service.";
    case kErrorServiceAlreadyRunning:
      return "An instance of the service is already running.";
    case kErrorServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptCtrl:
      return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive:
      return "The service has not been started.";
    case kErrorFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case kErrorProcessAborted:
      return "The process terminated unexpectedly.";
    case kErrorServiceExists:
      return "The specified service already exists.";
    case kErrorServiceNotInExe:
      return "The executable program that this service is configured to run in does not "
             "implement the service.";
    // A code with no case, for example 4242, yields "Unknown error 4242.", so callers still get
    // printable text with the number kept.
    default:
      return "Unknown error " + std::to_string(code) + ".";
  }
}

// The returned view points at string literals, which live for the whole program, so it stays valid
// after the call and may be stored.
std::string_view ServiceStateName(std::uint32_t state) {
  switch (state) {
    case kServiceStopped:
      return "STOPPED";
    case kServiceStartPending:
      return "START_PENDING";
    case kServiceStopPending:
      return "STOP_PENDING";
    case kServiceRunning:
      return "RUNNING";
    case kServiceContinuePending:
      return "CONTINUE_PENDING";
    case kServicePausePending:
      return "PAUSE_PENDING";
    case kServicePaused:
      return "PAUSED";
    // Any other number reads as "UNKNOWN" without its value, unlike the error-text fallback.
    default:
      return "UNKNOWN";
  }
}

}  // namespace kestrune::platform
