// What the service's objects need of the process's message-bus root: registration under a unique
// name, answers, notifications to the registered targets, and messages to the service itself.
#pragma once

#include "common/bus/DispatcherMessage.h"

#include <string>
#include <vector>

// An object that receives the messages addressed to its name, on the service's main thread.
class BusObject {
public:
    virtual ~BusObject() = default;
    virtual void performMessage(const DispatcherMessage& message) = 0;
};

class ServiceBus {
public:
    virtual ~ServiceBus() = default;

    // Registers OBJECT under NAME, made unique by "_2", "_3", ... when taken; returns the name it
    // got, or an empty text when NAME is empty (the empty name is the root itself).
    virtual std::string registerObject(const std::string& name, BusObject& object) = 0;
    virtual void unregisterObject(const std::string& name) = 0;

    // An answer to REQUEST's reply-to object and root, with empty reply-to fields of its own.
    virtual void reply(const DispatcherMessage& request, const std::string& command,
                       const std::vector<std::string>& arguments) = 0;
    // A message to every registered notification target.
    virtual void notifyAll(const std::string& command, const std::vector<std::string>& arguments) = 0;
    // A message to an object of the service's own root, through its pipe.
    virtual void sendToService(const std::string& receiverObject, const std::string& replyToObject,
                               const std::string& command, const std::vector<std::string>& arguments) = 0;
};

// The default answer to a message an object does not handle: "Error_WrongParams" with the
// object's name and the command.
void answerWrongParams(ServiceBus& bus, const DispatcherMessage& request, const std::string& objectName);
