// The lock status row of the security-enabled page: the "Status:" label, the text that says
// whether the drive is locked, the lock button that hands the drive to the status item, and the
// reinitialisation text with its button. The buttons' clicks go up to the page.
#pragma once

#include <wx/panel.h>

class wxButton;
class wxStaticText;

inline constexpr int kLockButtonId = 103;
inline constexpr int kReinitializeButtonId = 104;

class NSHSecurityLockStatus : public wxPanel {
public:
    explicit NSHSecurityLockStatus(wxWindow* page);

    // The texts for a locked or an unlocked drive. The new texts take other room than the old:
    // the row, the page and the scrolled panel around it are laid out again and repainted, so
    // that no text is cut and no button stays drawn at its old size.
    void showLocked(bool locked);

    // The status text as written, before the wrapping broke it into lines.
    wxString statusText() const;
    wxStaticText* getStatusTextControl() const { return m_status; }
    wxButton* getLockButton() const { return m_lock; }
    wxButton* getReinitializeButton() const { return m_reinitialize; }
    wxStaticText* getReinitializeText() const { return m_reinitializeText; }

private:
    wxPanel* m_inner = nullptr;
    wxStaticText* m_status = nullptr;
    wxButton* m_lock = nullptr;
    wxButton* m_reinitialize = nullptr;
    wxStaticText* m_reinitializeText = nullptr;
};
