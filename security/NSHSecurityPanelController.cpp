// NSHSecurityPanelController: the page choice and the forwards to the current page.
#include "security/NSHSecurityPanelController.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHMainViewController.h"
#include "security/NSHSecurityDisabledPanel.h"
#include "security/NSHSecurityEnabledPanel.h"
#include "security/NSHSecurityFormattingPanel.h"

// Keeps three pages, made once and hidden, and shows the one that fits the drive's state. attach
// picks the current page and puts it in the sizer, detach takes it out, and the forwards in
// between reach that page or do nothing. A second attach needs a detach first, or the earlier page
// stays in the sizer.
NSHSecurityPanelController::NSHSecurityPanelController(wxWindow* parent, wxWindowID id)
    : NSHPanel(parent, id, kPanelEncryption)
{
    getSizer()->AddGrowableRow(0);
    m_enabled = new NSHSecurityEnabledPanel(this, id);
    m_enabled->Hide();
    m_disabled = new NSHSecurityDisabledPanel(this, id);
    m_disabled->Hide();
    m_formatting = new NSHSecurityFormattingPanel(this, id);
    m_formatting->Hide();
}

// The pages are child windows: the toolkit destroys them with the controller.
NSHSecurityPanelController::~NSHSecurityPanelController() = default;

// Formatting is tested first, so an encrypted drive being formatted gets the formatting page. The
// device must not be null.
NSHSecurityPanel* NSHSecurityPanelController::pageOf(const NSHDevice* device) const
{
    if (device->isFormatting())
        return m_formatting;
    if (device->isEncryptionEnabled())
        return m_enabled;
    return m_disabled;
}

// False for a null drive, with no page attached, or when the drive's state now calls for another
// page.
bool NSHSecurityPanelController::showsPageOf(const NSHDevice* device) const
{
    return device && m_current == pageOf(device);
}

void NSHSecurityPanelController::attach(NSHDevice* device)
{
    if (!device)
        return;
    m_current = pageOf(device);
    getSizer()->Add(m_current, 0, wxEXPAND | wxALIGN_CENTER_HORIZONTAL, 5);
    m_current->Show();
    if (m_current == m_formatting)
        m_formatting->startIndicator();
    getSizer()->Fit(this);
    Show();
    Layout();
}

void NSHSecurityPanelController::detach(NSHDevice*)
{
    if (!m_current)
        return;
    // Detaching only ends the sizer's hold; the window remains a child, ready for the next attach.
    getSizer()->Detach(m_current);
    m_current->Hide();
    m_current = nullptr;
    Hide();
}

void NSHSecurityPanelController::clear()
{
    if (m_current)
        m_current->clear();
}

void NSHSecurityPanelController::update(NSHDevice* device)
{
    if (device && m_current)
        m_current->update(device);
}

void NSHSecurityPanelController::updateLockStatus()
{
    if (m_current)
        m_current->updateLockStatus();
}

void NSHSecurityPanelController::updateUserList()
{
    if (m_current)
        m_current->updateUserList();
}

// Goes to the enabled page even when another is current, since the login and dialogs it holds may
// concern a drive no longer shown.
void NSHSecurityPanelController::driveRemoved(const std::string& deviceId)
{
    m_enabled->driveRemoved(deviceId);
}

void NSHSecurityPanelController::registeredAgain()
{
    if (NSHSecurityDialogs* dialogs = m_enabled->getDialogs())
        dialogs->registeredAgain();
}

void NSHSecurityPanelController::driveStateChanged()
{
    m_enabled->checkLoggedInDrive();
}
