// A text field that belongs to one owner at a time (a drive, or one user of a drive): it remembers
// whose text it holds, and what was typed for an owner and not sent stays that owner's, so that a
// switch the user did not ask for neither sends the typing to another owner nor drops it.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <wx/string.h>

class wxTextCtrl;

// A drive, and the part of it a field is for (a user number; 0 for the drive itself).
struct NMFieldOwner {
    std::string deviceId;
    int32_t item = 0;
    auto operator<=>(const NMFieldOwner&) const = default;
    bool empty() const { return deviceId.empty(); }
};

class NMOwnedField {
public:
    explicit NMOwnedField(wxTextCtrl* field) : m_field(field) {}

    // The field for OWNER: what was typed for it and not sent, else TEXT, its own value. Typing for
    // the owner the field already holds stays (a notification of that owner changes nothing being
    // typed); typing for another owner is kept for that one and comes back when it is shown again.
    void show(const NMFieldOwner& owner, const wxString& text);
    // The field shows TEXT as its owner's own value, not as typing (a refused or emptied entry).
    void setText(const wxString& text);
    // The typing was sent: the field's text is its owner's value from now on.
    void sent();
    // The field is emptied and belongs to nobody; its typing is kept for its owner.
    void clear();
    // The drive has left: what was typed for it, kept or in the field, is dropped. An unplug ends
    // the edit: the drive may come back renamed elsewhere, and the text typed before would stand
    // over a value the user never saw.
    void driveLeft(const std::string& deviceId);

    const NMFieldOwner& owner() const { return m_owner; }
    // The part of the drive whose typing is kept, not in the field, when there is one.
    std::optional<int32_t> keptItemOf(const std::string& deviceId) const;
    // The field holds text typed for its owner and not sent.
    bool isTyping() const;

private:
    wxTextCtrl* m_field;
    NMFieldOwner m_owner;
    std::map<NMFieldOwner, wxString> m_typed;
};
