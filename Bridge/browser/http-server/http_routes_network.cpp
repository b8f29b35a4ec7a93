// The telemetry, process and network data routes: each passes one text of
// the GrpcBridge on.
#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/che/che_engine.h"

namespace kestrune::service {
namespace {

// A sensors call slower than this is reported in the log.
constexpr std::chrono::milliseconds kSlowSensorsCall{500};
// Rows asked for when the query names no limit.
constexpr int kDefaultProcessLimit = 10;

// The limit of a process route: "limit=" anywhere in the query, read like
// a string-to-int conversion (white space, sign, digits, anything after
// ignored). Unreadable and out-of-range values raise the errors the route
// answers with.
int ParseLimit(const std::string& target) {
  // The query starts after the first '?'. A target without one, or a query without "limit=", gets
  // the default of 10.
  const std::size_t question = target.find('?');
  if (question == std::string::npos) return kDefaultProcessLimit;
  const std::string query = target.substr(question + 1);
  const std::size_t at = query.find("limit=");
  if (at == std::string::npos) return kDefaultProcessLimit;
  // Six is the length of "limit=", so the value begins right after the '='.
  const std::size_t start = at + 6;
  const std::size_t end = query.find('&', start);
  // With no '&' after the value, end is npos and substr takes the rest of the query; for
  // "?limit=25&sort=cpu" the value is "25".
  const std::string value = query.substr(start, end == std::string::npos ? end : end - start);
  const char* begin = value.c_str();
  char* stop = nullptr;
  // strtol sets errno only on failure, so it is cleared first; otherwise a leftover ERANGE would
  // reject a good value.
  errno = 0;
  const long parsed = std::strtol(begin, &stop, 10);
  // When no digits are consumed, as in "limit=abc" or "limit=", stop stays at begin. The message
  // matches std::stoi's, so the 500 answer reads the same.
  if (stop == begin) throw std::invalid_argument("invalid stoi argument");
  // ERANGE covers values beyond long. The INT bounds catch values that fit a long but not an int,
  // e.g. 3000000000 where long is 64-bit.
  if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
    throw std::out_of_range("stoi argument out of range");
  }
  return static_cast<int>(parsed);
}

}  // namespace

void HttpServer::AnswerFromBridge(int client, const BridgeRoute& route,
                                  const std::function<std::string(GrpcBridge&)>& call) {
  // The pointer is read once, so the null check and the call use the same bridge.
  GrpcBridge* const bridge = grpc_bridge_.load();
  if (bridge == nullptr) {
    // Only routes that set log_missing_bridge log the missing bridge, but all of them answer with
    // the service-not-available reply.
    if (route.log_missing_bridge) {
      Log(LogCategory::http_server, LogLevel::ERROR, "[HTTP] gRPC bridge not available");
    }
    SendServiceNotAvailable(client);
    return;
  }
  try {
    // The call runs on this thread before AnswerFromBridge returns, so routes may hand in pointers
    // and captures that live only in their own frame.
    const std::string text = call(*bridge);
    // An empty text counts as failure and is answered with status 500 and the route's own error
    // message.
    if (!text.empty()) {
      SendJson(client, 200, text);
    } else {
      SendJson(client, 500, JsonError(route.empty_error));
    }
  } catch (const std::exception& error) {
    // A null exception_log keeps the failure out of the log; the client still gets the exception
    // text.
    if (route.exception_log != nullptr) {
      Log(route.log_category, LogLevel::ERROR, std::string(route.exception_log) + error.what());
    }
    SendJson(client, 500, JsonError(error.what()));
  }
}

void HttpServer::HandleApiSensors(int client) {
  const BridgeRoute route{"Failed to get sensor data", true,
                          "[HTTP] Exception in sensors handler: ", LogCategory::http_server};
  AnswerFromBridge(client, route, [this](GrpcBridge& bridge) {
    // Timed with the steady clock, so changes to the wall clock cannot make a call look slow or
    // fast.
    const auto before = clock_.SteadyNow();
    std::string text = bridge.GetSensors();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - before);
    // This only warns: the text is passed on however long the call took.
    if (took > kSlowSensorsCall) {
      Log(LogCategory::http_server, LogLevel::WARN,
          fmt::format("[WARNING] Sensors call took {}ms - potential performance issue!",
                      took.count()));
    }
    return text;
  });
}

void HttpServer::AnswerProcessRoute(int client, const std::string& target, const char* kind,
                                    std::string (GrpcBridge::*getter)(std::uint32_t)) {
  // Both texts live until this function returns, which is after AnswerFromBridge finishes, so the
  // c_str pointers kept in route stay valid.
  const std::string empty_error = fmt::format("Failed to get {} process data", kind);
  const std::string exception_log = fmt::format("[HTTP] Exception in {} processes handler: ", kind);
  const BridgeRoute route{empty_error.c_str(), true, exception_log.c_str(),
                          LogCategory::http_server};
  // Capturing by reference works because the call runs before AnswerProcessRoute returns. A
  // ParseLimit error is thrown inside the call and so becomes a 500 answer carrying the exception
  // text.
  AnswerFromBridge(client, route, [&](GrpcBridge& bridge) {
    // The limit goes through as given; what 0 or a negative number means is
    // the telemetry service's business.
    const int limit = ParseLimit(target);
    // The cast wraps negative numbers: a limit of -1 reaches the getter as 4294967295.
    return (bridge.*getter)(static_cast<std::uint32_t>(limit));
  });
}

void HttpServer::HandleApiCpuProcesses(int client, const std::string& target) {
  AnswerProcessRoute(client, target, "CPU", &GrpcBridge::GetCpuProcesses);
}

void HttpServer::HandleApiMemoryProcesses(int client, const std::string& target) {
  AnswerProcessRoute(client, target, "Memory", &GrpcBridge::GetMemoryProcesses);
}

void HttpServer::HandleApiGpuProcesses(int client, const std::string& target) {
  AnswerProcessRoute(client, target, "GPU", &GrpcBridge::GetGpuProcesses);
}

void HttpServer::HandleApiDiskProcesses(int client, const std::string& target) {
  AnswerProcessRoute(client, target, "Disk", &GrpcBridge::GetDiskProcesses);
}

void HttpServer::HandleApiNetworkProcesses(int client, const std::string& target) {
  AnswerProcessRoute(client, target, "Network", &GrpcBridge::GetNetworkProcesses);
}

void HttpServer::HandleApiProcesses(int client) {
  const BridgeRoute route{"Failed to get process data", true,
                          "[HTTP] Exception in processes handler: ", LogCategory::http_server};
  AnswerFromBridge(client, route, [](GrpcBridge& bridge) { return bridge.GetProcesses(); });
}

void HttpServer::HandleApiTelemetry(int client) {
  const BridgeRoute route{"Failed to get telemetry data", true,
                          "[HTTP] Exception in telemetry handler: ", LogCategory::http_server};
  AnswerFromBridge(client, route, [this](GrpcBridge& bridge) {
    std::string text = bridge.GetTelemetry();
    // Empty text is skipped here because AnswerFromBridge already answers it with 500. Text
    // lacking both spellings is still passed on after the warning.
    if (!text.empty() && text.find("\"dataSources\"") == std::string::npos &&
        text.find("\"data_sources\"") == std::string::npos) {
      Log(LogCategory::http_server, LogLevel::WARN,
          "[HTTP] WARNING: Telemetry JSON missing dataSources or data_sources field");
    }
    return text;
  });
}

void HttpServer::HandleApiInventory(int client) {
  // Neither a missing bridge nor an exception is logged for this route; the client still gets the
  // usual replies.
  const BridgeRoute route{"Failed to get inventory data", false, nullptr, LogCategory::http_server};
  AnswerFromBridge(client, route, [](GrpcBridge& bridge) { return bridge.GetInventory(); });
}

void HttpServer::HandleApiRefreshDisks(int client) {
  const BridgeRoute route{"Failed to refresh disks", false, nullptr, LogCategory::http_server};
  AnswerFromBridge(client, route, [](GrpcBridge& bridge) { return bridge.RefreshDisks(); });
}

void HttpServer::HandleApiSystemStatus(int client) {
  const BridgeRoute route{"Failed to get system status", false,
                          "[HTTP] Exception in system status handler: ", LogCategory::service_main};
  AnswerFromBridge(client, route, [](GrpcBridge& bridge) { return bridge.GetSystemStatus(); });
}

void HttpServer::AnswerNetworkRoute(int client, const char* empty_error,
                                    const char* exception_log) {
  const BridgeRoute route{empty_error, false, exception_log, LogCategory::service_main};
  // All three network routes return the same GetNetworkTelemetry text; only their error and log
  // texts differ.
  AnswerFromBridge(client, route, [](GrpcBridge& bridge) {
    // Reading the network data makes "network" the view the collector serves.
    try {
      // A failure to switch the view is swallowed, so the data read below still runs.
      bridge.SetActiveView("network");
    } catch (...) {
    }
    return bridge.GetNetworkTelemetry();
  });
}

void HttpServer::HandleApiNetwork(int client) {
  AnswerNetworkRoute(client, "Failed to get network telemetry",
                     "[HTTP] Exception in network handler: ");
}

void HttpServer::HandleApiNetworkInventory(int client) {
  AnswerNetworkRoute(client, "Failed to get network inventory",
                     "[HTTP] Exception in network inventory handler: ");
}

void HttpServer::HandleApiNetworkStats(int client) {
  AnswerNetworkRoute(client, "Failed to get network stats",
                     "[HTTP] Exception in network stats handler: ");
}

void HttpServer::HandleApiHealthPredictions(int client) {
  try {
    // The bridge is preferred. With no bridge, or an empty answer from it, the engine's
    // predictions are used instead.
    if (GrpcBridge* const bridge = grpc_bridge_.load()) {
      std::string text = bridge->GetHealthPredictions();
      if (!text.empty()) {
        SendJson(client, 200, text);
        return;
      }
    }
    // An exception from the bridge skips this fallback and ends in the 500 answer below.
    const EngineAccessor engine = GetEngineAccessor();
    // With no engine either, the client gets the service-not-available reply.
    if (!engine) {
      SendServiceNotAvailable(client);
      return;
    }
    SendJson(client, 200, engine().GetFailurePredictionsJson());
  } catch (const std::exception& error) {
    SendJson(client, 500, JsonError(error.what()));
  }
}

void HttpServer::HandleApiSetView(int client, const std::string& request) {
  // Declared outside the try so the bridge call below can use the view once parsing has succeeded.
  std::string view;
  try {
    view = ExtractJsonField(GetRequestBody(request), "view");
    if (view.empty()) {
      SendJson(client, 400, "{\"error\":\"Missing view\"}");
      return;
    }
    Log(LogCategory::service_main, LogLevel::INFO, "HTTP <- IN [Set View] - View: " + view);
    {
      // The view is stored before the bridge is checked, so a request made while no bridge exists
      // is kept and answered as queued.
      std::lock_guard lock(pending_view_mutex_);
      pending_view_ = view;
    }
  } catch (const std::exception& error) {
    Log(LogCategory::service_main, LogLevel::ERROR,
        std::string("[HTTP] Exception in set-view handler: ") + error.what());
    SendJson(client, 500, JsonError(error.what()));
    return;
  }
  GrpcBridge* const bridge = grpc_bridge_.load();
  if (bridge == nullptr) {
    // Answered as success because the view waits in pending_view_.
    SendJson(client, 200, "{\"success\":true,\"queued\":true}");
    return;
  }
  try {
    // The bridge's answer text is sent back as it is. A failure here is answered with 500, unlike
    // in the network routes, which swallow it.
    std::string text = bridge->SetActiveView(view);
    Log(LogCategory::service_main, LogLevel::INFO, "HTTP -> OUT [Set View] - View: " + view);
    SendJson(client, 200, text);
  } catch (const std::exception& error) {
    Log(LogCategory::service_main, LogLevel::ERROR,
        std::string("[HTTP] Error setting active view: ") + error.what());
    SendJson(client, 500, JsonError(error.what()));
  }
}

void HttpServer::HandleApiVerifyProcess(int client, const std::string& request) {
  const std::string body = GetRequestBody(request);
  if (body.empty()) {
    SendJson(client, 400, "{\"error\":\"Invalid request body\"}");
    return;
  }
  // file_path is optional and passed on even when empty; only process_name is required.
  const std::string process_name = ExtractJsonField(body, "process_name");
  const std::string file_path = ExtractJsonField(body, "file_path");
  if (process_name.empty()) {
    SendJson(client, 400, "{\"error\":\"Missing process_name\"}");
    return;
  }
  GrpcBridge* const bridge = grpc_bridge_.load();
  if (bridge == nullptr) {
    SendServiceNotAvailable(client);
    return;
  }
  try {
    SendJson(client, 200, bridge->VerifyProcess(process_name, file_path));
  } catch (const std::exception& error) {
    Log(LogCategory::http_server, LogLevel::ERROR,
        std::string("[HTTP] Exception in verify process handler: ") + error.what());
    SendJson(client, 500, JsonError(error.what()));
  }
}

}  // namespace kestrune::service
