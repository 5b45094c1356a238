// What the service asks of the launcher (run as the console user, once per command, waited for).
#pragma once

#include <string>
#include <vector>

class ServiceLauncher {
public:
    virtual ~ServiceLauncher() = default;

    // True when the launcher answered "*OK*" to "GetBlinkPreference".
    virtual bool getBlinkPreference() = 0;
    // "Execute" with an action id and its options.
    virtual void execute(const std::string& actionId, const std::vector<std::string>& options) = 0;
    // "ExecuteForEvent" with the device id, the event name, the state word and the disk number.
    virtual void executeForEvent(const std::string& deviceId, const std::string& eventName, const std::string& state,
                                 const std::string& diskNumber) = 0;

    // The raw texts of "GetEcoStatus" (status and time) and "GetBuzzerStatus"; empty when the
    // launcher did not give the value.
    struct EcoStatus {
        std::string status;
        std::string time;
    };
    virtual EcoStatus getEcoStatus(const std::string& key) = 0;
    virtual std::string getBuzzerStatus(const std::string& key) = 0;
};
