// A named endpoint of the bus: registered with its process's root under a unique name, it handles
// every message addressed to that name on the root's thread.
#pragma once

#include "common/bus/DispatcherMessage.h"

#include <string>
#include <sys/types.h>

class DispatcherRoot;

class DispatcherObject {
public:
    // Registers with the root under `wantedName`, or the first free "wantedName_N" (N from 2).
    DispatcherObject(DispatcherRoot& root, const std::string& wantedName);
    virtual ~DispatcherObject();

    DispatcherObject(const DispatcherObject&) = delete;
    DispatcherObject& operator=(const DispatcherObject&) = delete;

    const std::string& name() const { return m_name; }
    DispatcherRoot& root() const { return m_root; }

    // Called on the root's thread for each message to this object. The base prints a received
    // "Error_WrongParams" and answers anything else with "Error_WrongParams" [name, command].
    virtual void performMessage(const DispatcherMessage& message);
    // A message the root received from a process of uid SENDER (root's thread): an object that
    // queues work per caller takes it here; the base hands it to performMessage.
    virtual void receiveMessage(const DispatcherMessage& message, uid_t sender);

private:
    DispatcherRoot& m_root;
    std::string m_name;
};
