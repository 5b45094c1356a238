// What the manager and a running service share: where a service's control socket and lock file
// are, and the request and answer records that cross the socket.
#pragma once

#include "platform/service/ServiceTypes.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nsh::service::channel {

// A private control number that asks for the status without calling the service's handler.
inline constexpr uint32_t kQueryStatus = 0;
// The largest event data a request may carry.
inline constexpr size_t kMaxEventData = 65600;
// The environment variable that carries the start hand-over socket into a started service.
inline constexpr const char* kStartHandoverVariable = "NSH_SERVICE_START_FD";

// A service name is 1 to 256 characters, none of them "/" or "\" or a control character.
bool isValidServiceName(const std::wstring& name);

std::filesystem::path controlSocketPath(const std::wstring& name);
std::filesystem::path instanceLockPath(const std::wstring& name);
std::filesystem::path startLockPath(const std::wstring& name);
// Creates the run folder (mode 0755) when missing; false when it is not a plain folder.
bool ensureRunDirectory();

struct Request {
    uint32_t control = 0;
    uint32_t eventType = 0;
    std::vector<uint8_t> eventData;
};

struct Answer {
    uint32_t result = 0;
    ServiceStatus status;
};

std::vector<uint8_t> encode(const Request& request);
std::optional<Request> decodeRequest(const uint8_t* data, size_t size);
std::vector<uint8_t> encode(const Answer& answer);
std::optional<Answer> decodeAnswer(const uint8_t* data, size_t size);

// True while some process holds the service's instance lock.
bool instanceRunning(const std::wstring& name);

} // namespace nsh::service::channel
