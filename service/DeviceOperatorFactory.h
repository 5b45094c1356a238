// A kind of drive: whether it serves an interface path, and the operator it builds for it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DeviceOperator;
struct ServiceContext;
class TraceFile;

class DeviceOperatorFactory {
public:
    virtual ~DeviceOperatorFactory() = default;
    // PATH is the upper-case UTF-8 interface path; TRACE is the arrival's trace file.
    virtual bool canHandle(const std::string& path, TraceFile& trace) = 0;
    virtual std::unique_ptr<DeviceOperator> newOperator(const std::string& path) = 0;
    virtual std::string deviceType() const = 0;
};

using DeviceOperatorFactoryList = std::vector<std::unique_ptr<DeviceOperatorFactory>>;
// Makes the factories in claim order, each on the service's context.
using DeviceOperatorFactoryBuilder = std::function<DeviceOperatorFactoryList(ServiceContext&)>;
