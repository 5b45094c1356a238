// The standby delay table and the stored switches.
#include "panels/NSHEcoManagementRules.h"

#include "devicemodel/NSHText.h"

namespace {

struct Delay {
    int minutes;
    const char* text;
};
constexpr Delay kDelays[] = {{1, "1 Minute"},    {2, "2 Minutes"}, {5, "5 Minutes"}, {10, "10 Minutes"},
                             {30, "30 Minutes"}, {60, "1 Hour"},   {120, "2 Hours"}};
constexpr const char* kDefaultDelay = "5 Minutes";

} // namespace

std::string standbyText(int minutes)
{
    for (const Delay& delay : kDelays)
        if (delay.minutes == minutes)
            return translateText(delay.text);
    return {};
}

int standbyMinutes(const std::string& text)
{
    for (const Delay& delay : kDelays)
        if (text == translateText(delay.text))
            return delay.minutes;
    return 0;
}

std::vector<std::string> standbyChoices()
{
    std::vector<std::string> texts;
    for (const Delay& delay : kDelays)
        texts.push_back(translateText(delay.text));
    return texts;
}

std::string storedDelayChoice(const std::string& storedTime)
{
    int minutes = storedTime.empty() ? 0 : parseLeadingInt32(storedTime);
    std::string text = standbyText(minutes);
    return text.empty() ? translateText(kDefaultDelay) : text;
}

bool storedSwitchOn(const std::string& storedStatus)
{
    return storedStatus.empty() || parseLeadingInt32(storedStatus) != 0;
}
