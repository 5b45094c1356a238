// libFuzzer target: the bus message reader takes any bytes without crashing, and whatever it
// accepts writes back to a text it reads again to the same fields.
#include "common/bus/DispatcherMessage.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = DispatcherMessage::fromText(text);
    if (!message)
        return 0;
    auto again = DispatcherMessage::fromText(message->toText());
    if (!again || again->command() != message->command() || again->arguments() != message->arguments()
        || again->receiverObject() != message->receiverObject() || again->receiverRoot() != message->receiverRoot()
        || again->replyToObject() != message->replyToObject() || again->replyToRoot() != message->replyToRoot())
        abort();
    return 0;
}
