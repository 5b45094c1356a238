// The reply-to object of one request: a bus object named after its owner and a number the process
// hands out once ("AddUser_DispatcherObject.12"), so that an answer, which names neither the drive
// nor the request, reaches only the request that named it, and a late one, once the object has
// gone, reaches no object at all, never another request's.
#pragma once

#include "common/bus/DispatcherObject.h"

#include <functional>
#include <string>

class ReplyToObject final : public DispatcherObject {
public:
    using Receiver = std::function<void(const DispatcherMessage& message)>;

    // Named BASE_NAME + "." + the process's next request number; its messages go to RECEIVER.
    ReplyToObject(DispatcherRoot& root, const std::string& baseName, Receiver receiver);

    void performMessage(const DispatcherMessage& message) override;

private:
    Receiver m_receiver;
};
