// NMOwnedField: whose text a field holds, and the typing kept for the others.
#include "controls/NMOwnedField.h"

#include <wx/textctrl.h>

#include <climits>

bool NMOwnedField::isTyping() const
{
    return !m_owner.empty() && m_field->IsModified();
}

void NMOwnedField::show(const NMFieldOwner& owner, const wxString& text)
{
    const bool typing = isTyping();
    if (typing && m_owner == owner)
        return;
    if (typing)
        m_typed[m_owner] = m_field->GetValue();
    m_owner = owner;
    auto typed = m_typed.find(owner);
    if (typed == m_typed.end()) {
        setText(text);
        return;
    }
    m_field->ChangeValue(typed->second);
    m_field->SetInsertionPointEnd();
    m_field->MarkDirty();
    m_typed.erase(typed);
}

void NMOwnedField::setText(const wxString& text)
{
    m_field->ChangeValue(text);
    m_field->DiscardEdits();
}

void NMOwnedField::sent()
{
    m_field->DiscardEdits();
}

void NMOwnedField::clear()
{
    if (isTyping())
        m_typed[m_owner] = m_field->GetValue();
    m_owner = {};
    setText(wxEmptyString);
}

void NMOwnedField::driveLeft(const std::string& deviceId)
{
    std::erase_if(m_typed, [&](const auto& entry) { return entry.first.deviceId == deviceId; });
    if (m_owner.deviceId == deviceId)
        m_field->DiscardEdits();
}

std::optional<int32_t> NMOwnedField::keptItemOf(const std::string& deviceId) const
{
    auto kept = m_typed.lower_bound(NMFieldOwner{deviceId, INT32_MIN});
    if (kept == m_typed.end() || kept->first.deviceId != deviceId)
        return std::nullopt;
    return kept->first.item;
}
