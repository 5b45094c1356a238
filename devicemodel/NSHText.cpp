// Text helpers of the device model.
#include "devicemodel/NSHText.h"

#include "platform/system/AnsiCodePage.h"
#include "platform/text/Utf8.h"

#include <charconv>
#include <limits>

namespace {

// A static inside the function is built at first use, so the hook can be set or read during the
// start of the program whatever the order of the files. The reference lets setTextTranslator
// replace it.
std::function<std::string(const char*)>& translator()
{
    static std::function<std::string(const char*)> instance;
    return instance;
}

// The whole text as a decimal of type T, or nothing (no sign but "-", no blanks, no overflow).
template <typename T>
std::optional<T> parseWhole(std::string_view text)
{
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that does not fit: "12a" yields 12 with
    // `end` at the "a", so the end is compared too. For int32_t "2147483648" fails with a range
    // error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::string decodeUtf8(std::string_view bytes)
{
    return nsh::text::toUtf8(nsh::text::fromUtf8Lenient(bytes));
}

std::string decodeTypedText(std::string_view bytes)
{
    return nsh::system::utf8OrAnsiToUtf8(bytes);
}

// The lenient counterpart of parseInt32: " +12abc" gives 12, and a text without leading digits
// gives 0.
int32_t parseLeadingInt32(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate in 64 bits and stop growing once past the 32-bit range: the result saturates.
    int64_t value = 0;
    // One above the largest int32_t, that is 2147483648, the magnitude of the smallest one, so
    // "-2147483648" comes out exact.
    const int64_t limit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The value is at most 2147483648 before the step and so at most 21474836489 after it, far
        // inside 64 bits. Further digits are passed over without being added.
        if (value <= limit)
            value = value * 10 + (text[i] - '0');
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

std::optional<int32_t> parseInt32(std::string_view text)
{
    return parseWhole<int32_t>(text);
}

std::optional<uint64_t> parseUInt64(std::string_view text)
{
    // An unsigned type takes no "-" either, so "-1" gives nothing instead of wrapping round.
    return parseWhole<uint64_t>(text);
}

std::string translateText(const char* text)
{
    auto& hook = translator();
    // Calling an empty std::function would throw, so without a hook the text itself is returned.
    return hook ? hook(text) : std::string(text);
}

void setTextTranslator(std::function<std::string(const char*)> hook)
{
    // Passing an empty function takes the hook away again, and translateText goes back to
    // returning its input.
    translator() = std::move(hook);
}
