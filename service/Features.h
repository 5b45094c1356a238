// The base of every capability family of a drive: exact command and argument-count matching, the
// name it travels under, and the device events it can raise.
#pragma once

#include "common/bus/DispatcherMessage.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

class DeviceOperator;
class DispatcherRoot;

class Features {
public:
    Features(DispatcherRoot& root, DeviceOperator& owner);
    virtual ~Features();

    Features(const Features&) = delete;
    Features& operator=(const Features&) = delete;

    // True exactly when the command is one of this feature's and has that command's count.
    virtual bool handlesMessage(const DispatcherMessage& message) const = 0;
    // Runs the command on the drive, answers and notifies; on the operator's thread, under the
    // operator's feature lock.
    virtual void performMessage(const DispatcherMessage& message) = 0;
    virtual std::string name() const = 0;
    virtual std::vector<std::string> supportedEvents() const;

protected:
    // handlesMessage for a family: the command is one of COMMANDS, with the count the vocabulary
    // gives it.
    static bool isOneOf(const DispatcherMessage& message, std::initializer_list<std::string_view> commands);

    // The answer "COMMAND_Result" to the request's reply-to, and a notification with the device
    // id, for the families.
    void answer(const DispatcherMessage& request, const std::vector<std::string>& values);
    void notifyChanged(const std::string& notification);

    DispatcherRoot& m_root;
    DeviceOperator& m_owner;
};
