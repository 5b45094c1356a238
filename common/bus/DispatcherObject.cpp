// DispatcherObject: registration and the default handling of messages.
#include "common/bus/DispatcherObject.h"

#include "common/bus/DispatcherRoot.h"

#include <iostream>

// Ties a bus endpoint's registration to its lifetime and gives it fallback message handling:
// receiveMessage passes to performMessage, which answers with an error unless a subclass overrides
// it.
DispatcherObject::DispatcherObject(DispatcherRoot& root, const std::string& wantedName)
    : m_root(root), m_name(root.registerObject(this, wantedName))
{
}

DispatcherObject::~DispatcherObject()
{
    m_root.unregisterObject(this);
}

void DispatcherObject::receiveMessage(const DispatcherMessage& message, uid_t)
{
    performMessage(message);
}

void DispatcherObject::performMessage(const DispatcherMessage& message)
{
    // A well-formed error is printed, not answered; otherwise two objects with this default could
    // send errors back and forth endlessly.
    if (message.command() == "Error_WrongParams" && message.arguments().size() == 2) {
        std::cout << "error:wrong params from object " << message.arguments()[0] << " for message "
                  << message.arguments()[1] << std::endl;
        return;
    }
    m_root.reply(message, "Error_WrongParams", {m_name, message.command()});
}
