// Features: the shared matching, answering and notifying of the capability families.
#include "service/Features.h"

#include "common/bus/DispatcherRoot.h"
#include "service/DeviceOperator.h"
#include "common/bus/MessageVocabulary.h"

Features::Features(DispatcherRoot& root, DeviceOperator& owner) : m_root(root), m_owner(owner) {}

Features::~Features() = default;

std::vector<std::string> Features::supportedEvents() const
{
    return {};
}

// The first equal name decides: a known command with the wrong argument count gives false at once,
// without trying the rest of the list.
bool Features::isOneOf(const DispatcherMessage& message, std::initializer_list<std::string_view> commands)
{
    for (std::string_view command : commands)
        if (message.command() == command)
            return vocabulary::takesArgumentCount(command, message.arguments().size());
    return false;
}

void Features::answer(const DispatcherMessage& request, const std::vector<std::string>& values)
{
    m_root.reply(request, vocabulary::resultName(request.command()), values);
}

// The drive's registered id is the only argument, so a target that hears several drives can tell
// which one changed.
void Features::notifyChanged(const std::string& notification)
{
    m_root.notifyAll(notification, {m_owner.deviceId()});
}
