// The default answer of the service's bus objects.
#include "service/ServiceBus.h"

#include "service/MessageVocabulary.h"

void answerWrongParams(ServiceBus& bus, const DispatcherMessage& request, const std::string& objectName)
{
    bus.reply(request, vocabulary::kErrorWrongParams, {objectName, request.command()});
}
