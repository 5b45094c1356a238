// The entry rules on the platform's code-page conversion and the strength score.
#include "ui/NSHEntryRules.h"

#include "devicemodel/PasswordStrength.h"
#include "platform/system/AnsiCodePage.h"

#include <wx/textctrl.h>

#include <algorithm>
#include <cstring>

namespace {

size_t unitsOf(wxUniChar c)
{
    return c.GetValue() > 0xFFFF ? 2 : 1;
}

std::u16string toUtf16(const wxString& text)
{
    std::u16string units;
    for (wxUniChar c : text) {
        uint32_t value = c.GetValue();
        if (value > 0xFFFF) {
            value -= 0x10000;
            units += static_cast<char16_t>(0xD800 + (value >> 10));
            units += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
        } else {
            units += static_cast<char16_t>(value);
        }
    }
    return units;
}

} // namespace

std::optional<std::string> narrowForm(const wxString& text)
{
    return nsh::system::wideToAnsi(text.ToStdWstring());
}

bool hasForbiddenCharacter(const wxString& text)
{
    const auto narrow = narrowForm(text);
    if (!narrow)
        return true;
    return std::any_of(narrow->begin(), narrow->end(),
                       [](char byte) { return byte != '\0' && std::strchr(forbiddenNameCharacters, byte) != nullptr; });
}

size_t utf16Length(const wxString& text)
{
    size_t length = 0;
    for (wxUniChar c : text)
        length += unitsOf(c);
    return length;
}

wxString cutToUtf16Units(const wxString& text, size_t limit)
{
    wxString cut;
    size_t length = 0;
    for (wxUniChar c : text) {
        if (length + unitsOf(c) > limit)
            break;
        length += unitsOf(c);
        cut += c;
    }
    return cut;
}

void applyEntryFieldLimit(wxTextCtrl* field)
{
    field->SetMaxLength(kEntryFieldLimit);
    // The toolkit counts characters; a character outside the basic plane takes two units.
    field->Bind(wxEVT_TEXT, [field](wxCommandEvent& event) {
        const wxString value = field->GetValue();
        if (utf16Length(value) > kEntryFieldLimit) {
            const long insertion = field->GetInsertionPoint();
            field->ChangeValue(cutToUtf16Units(value));
            field->SetInsertionPoint(std::min<long>(insertion, field->GetLastPosition()));
        }
        event.Skip();
    });
}

int strengthGaugeValue(const wxString& password)
{
    if (password.empty())
        return 0;
    return std::min<int>(passwordStrengthScore(toUtf16(password)), kStrengthGaugeRange);
}
