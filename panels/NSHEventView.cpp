// NSHEventView: the row's construction, its menu from the actions cache, the texts of its action,
// the custom action chosen or dropped, "X", and "Test" on a worker with copied values.
#include "panels/NSHEventView.h"
#include "panels/NSHPanelContext.h"

#include "controls/NMLiteralLabel.h"
#include "ui/NSHActionLabels.h"
#include "ui/NSHResources.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "devicemodel/NSHEvent.h"
#include "common/system/DebugLog.h"
#include "common/system/LauncherClient.h"
#include "controls/NMBoxLayout.h"
#include "panels/NSHMessageBox.h"
#include "panels/NSHShortcutPanel.h"

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <filesystem>

namespace {

const wxColour kRowColour(232, 232, 232);
const wxColour kHighlightColour(255, 255, 255);
// Menu ids of a row's entries; each row has its own menu, so the ids only need to be unique in it.
constexpr int kFirstMenuId = wxID_HIGHEST + 100;


std::string optionLabel(const std::string& option)
{
    return actionOptionLabel(option).utf8_string();
}

std::function<void(wxMenu&)>& popupHandler()
{
    static std::function<void(wxMenu&)> current;
    return current;
}

wxBitmap actionPicture(const std::string& name)
{
    wxImage image = loadPngResource(panelText(name), "PNG");
    return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

} // namespace

NSHEventView::NSHEventView(NSHShortcutPanel* parent, wxWindowID id, NSHEvent* event)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      m_panel(parent), m_deviceId(event->getDeviceId()), m_eventName(event->getName())
{
    auto* grid = new wxFlexGridSizer(1, 2, 0, 0);
    grid->AddGrowableCol(0);
    grid->SetFlexibleDirection(wxBOTH);
    grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);

    auto* left = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* box = new wxStaticBoxSizer(wxVERTICAL, left, panelText(event->getLabel()));
    m_box = box->GetStaticBox();
    m_row = new wxPanel(m_box, wxID_ANY);
    m_row->SetBackgroundColour(kRowColour);
    auto* rowSizer = new wxFlexGridSizer(1, 3, 0, 0);
    rowSizer->AddGrowableCol(1);
    m_icon = new wxStaticBitmap(m_row, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxSize(32, 32));
    rowSizer->Add(m_icon, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    auto* texts = new wxPanel(m_row, wxID_ANY);
    auto* textSizer = new wxBoxSizer(wxVERTICAL);
    m_name = new wxStaticText(texts, wxID_ANY, literalLabel(event->getAction()));
    wxFont bold = m_name->GetFont();
    bold.SetWeight(wxFONTWEIGHT_BOLD);
    m_name->SetFont(bold);
    textSizer->Add(m_name, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    m_description = new wxStaticText(texts, wxID_ANY, wxEmptyString);
    textSizer->Add(m_description, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    texts->SetSizer(textSizer);
    rowSizer->Add(texts, 1, wxEXPAND, 0);
    m_clear = new wxButton(m_row, wxID_ANY, "X", wxDefaultPosition, wxSize(20, 20), wxBU_EXACTFIT);
    m_clear->Bind(wxEVT_BUTTON, &NSHEventView::onClear, this);
    rowSizer->Add(m_clear, 0, wxALL | wxALIGN_RIGHT | wxALIGN_BOTTOM, 5);
    m_row->SetSizer(rowSizer);
    addBoxContent(box, m_row, 1, wxEXPAND, 0);
    left->SetSizer(box);
    grid->Add(left, 1, wxEXPAND | wxALL, 5);

    auto* right = new wxPanel(this, wxID_ANY);
    auto* buttons = new wxBoxSizer(wxVERTICAL);
    buttons->Add(0, 5, 1, wxEXPAND | wxALL, 5);
    m_change = new wxButton(right, wxID_ANY, _("Change"));
    m_change->Bind(wxEVT_BUTTON, &NSHEventView::onChange, this);
    buttons->Add(m_change, 0, wxEXPAND | wxALL, 5);
    m_test = new wxButton(right, wxID_ANY, _("Test"));
    m_test->Bind(wxEVT_BUTTON, &NSHEventView::onTest, this);
    buttons->Add(m_test, 0, wxEXPAND | wxALL, 5);
    right->SetSizer(buttons);
    grid->Add(right, 1, wxEXPAND | wxALL, 5);
    SetSizer(grid);

    m_row->SetDropTarget(new ActionFileDropTarget(this));
    Bind(wxEVT_MENU, &NSHEventView::onMenu, this);

    showActionMenu();
    refreshAction();
}

NSHEventView::~NSHEventView() = default;

NSHDevice* NSHEventView::device() const
{
    NSHMain* application = panelApplication();
    NSHDeviceArrayController* controller = application ? application->getDeviceArrayController() : nullptr;
    return controller ? controller->findDevice(m_deviceId) : nullptr;
}

NSHEvent* NSHEventView::event() const
{
    NSHDevice* owner = device();
    if (!owner)
        return nullptr;
    for (int i = 0; i < owner->getEventCount(); ++i)
        if (owner->getEventAt(i)->getName() == m_eventName)
            return owner->getEventAt(i);
    return nullptr;
}

void NSHEventView::showActionMenu()
{
    if (m_panel->getActionsCache().empty()) {
        // The panel reads the actions once for every row and builds each row's menu when the read
        // ends, whatever it brought.
        m_change->Disable();
        m_panel->requestActions();
        if (m_panel->isReadingActions())
            return;
    }
    menuFromCache();
}

void NSHEventView::menuFromCache()
{
    m_menu = std::make_unique<wxMenu>();
    m_entries.clear();
    // An empty cache gives an empty menu: "Change" stays usable and its next click asks again.
    m_change->Enable();
    fillMenu(m_menu.get(), buildActionMenu(m_panel->getActionsCache(), menuDeviceOf(device()), optionLabel));
}

void NSHEventView::fillMenu(wxMenu* menu, const std::vector<NSHMenuItem>& items)
{
    for (const NSHMenuItem& item : items) {
        switch (item.kind) {
        case NSHMenuItem::Separator:
            menu->AppendSeparator();
            break;
        case NSHMenuItem::Custom:
        case NSHMenuItem::Entry: {
            int id = kFirstMenuId + static_cast<int>(m_entries.size());
            m_entries[id] = {item.kind == NSHMenuItem::Custom, item.action, item.option};
            menu->Append(id, literalLabel(item.label));
            break;
        }
        case NSHMenuItem::Submenu: {
            auto* submenu = new wxMenu;
            fillMenu(submenu, item.items);
            menu->AppendSubMenu(submenu, literalLabel(item.label));
            break;
        }
        }
    }
}

int NSHEventView::menuEntryId(const wxString& label, const wxString& submenu) const
{
    if (!m_menu)
        return -1;
    wxMenu* menu = m_menu.get();
    if (!submenu.empty()) {
        int id = menu->FindItem(submenu);
        wxMenuItem* item = id == wxNOT_FOUND ? nullptr : menu->FindItem(id);
        if (!item || !item->GetSubMenu())
            return -1;
        menu = item->GetSubMenu();
    }
    for (wxMenuItem* item : menu->GetMenuItems())
        if (!item->IsSeparator() && !item->GetSubMenu() && item->GetItemLabelText() == label)
            return item->GetId();
    return -1;
}

void NSHEventView::onMenu(wxCommandEvent& event)
{
    auto found = m_entries.find(event.GetId());
    if (found == m_entries.end()) {
        event.Skip();
        return;
    }
    if (found->second.custom)
        onCustomChosen(event);
    else
        onActionChosen(found->second.action, found->second.option);
}

void NSHEventView::onChange(wxCommandEvent&)
{
    // A cache that came back empty is asked for again on the next click, and the menu opens when
    // that read ends.
    if (m_panel->getActionsCache().empty()) {
        m_change->Disable();
        m_panel->requestActions(this);
        return;
    }
    // A row whose stored action could not be read last time is asked again; it shows what comes.
    m_panel->readFailedRows();
    popUpMenu();
}

void NSHEventView::popUpMenu()
{
    if (!m_menu || m_menu->GetMenuItemCount() == 0) {
        m_menu = std::make_unique<wxMenu>();
        m_entries.clear();
        m_menu->Append(wxID_ANY, _("No actions available"))->Enable(false);
    }
    if (popupHandler())
        popupHandler()(*m_menu);
    else
        m_change->PopupMenu(m_menu.get(), 0, m_change->GetSize().GetHeight());
}

void setActionMenuPopupHandler(std::function<void(wxMenu&)> handler)
{
    popupHandler() = std::move(handler);
}

void NSHEventView::storeAction(const std::string& action, const std::string& option)
{
    NSHEvent* shown = event();
    if (!shown)
        return;
    if (!shown->setAction(action, option))
        showPanelMessage(this, _("The action could not be stored. Please try it again."), _("Shortcut Button"),
                         wxOK | wxICON_ERROR);
    refreshAction();
}

void NSHEventView::onActionChosen(const std::string& action, const std::string& option)
{
    storeAction(action, option);
}

void NSHEventView::onClear(wxCommandEvent&)
{
    storeAction("", "");
}

void NSHEventView::onCustomChosen(wxCommandEvent& event)
{
    logMessage("chooseCustomAction : %d", event.GetId());
    wxString path = wxFileSelector(wxEmptyString, wxEmptyString, wxEmptyString, wxEmptyString, wxEmptyString,
                                   wxFD_OPEN | wxFD_FILE_MUST_EXIST, m_panel->GetParent());
    chooseCustomAction(path);
}

bool NSHEventView::chooseCustomAction(const wxString& path)
{
    if (path.empty())
        return false;
    std::error_code error;
    std::filesystem::path chosen(path.utf8_string());
    std::filesystem::file_status status = std::filesystem::status(chosen, error);
    if (error || !(std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status)))
        return false;
    // The launcher takes the path in the system's code page: a path with a character it has no form
    // for could be stored only mangled and would never start, so it is refused now, and said so.
    if (!launcherOptionWord(kActionCustom, path.utf8_string())) {
        showPanelMessage(this,
                         wxString::Format(_("\"%s\" cannot be a button action: its path has characters outside the "
                                            "system's code page, which the actions cannot carry. Rename it, or choose "
                                            "another file or folder."),
                                          path),
                         _("Shortcut Button"), wxOK | wxICON_ERROR);
        return false;
    }
    storeAction(kActionCustom, path.utf8_string());
    return true;
}

void NSHEventView::showPicture(const std::string& action, const std::string& option, const std::string& icon)
{
    wxBitmap picture;
    if (action == kActionCustom) {
        std::error_code error;
        std::filesystem::path target(option);
        wxArtID art = std::filesystem::is_directory(target, error) ? wxART_FOLDER
                      : (std::filesystem::status(target, error).permissions() & std::filesystem::perms::owner_exec) !=
                              std::filesystem::perms::none
                          ? wxART_EXECUTABLE_FILE
                          : wxART_NORMAL_FILE;
        picture = wxArtProvider::GetBitmap(art, wxART_OTHER, wxSize(32, 32));
    } else if (!icon.empty()) {
        picture = actionPicture(icon);
    }
    if (picture.IsOk())
        m_icon->SetBitmap(picture);
}

void NSHEventView::refreshAction()
{
    NSHEvent* shown = event();
    const std::string action = shown ? shown->getAction() : std::string();
    const std::string option = shown ? shown->getOption() : std::string();
    NSHActionShown texts = actionShown(action, option, optionLabel);
    showPicture(action, option, texts.icon);

    m_name->SetLabel(literalLabel(texts.name));
    m_name->SetToolTip(panelText(texts.nameTip));
    m_description->SetLabel(literalLabel(texts.description));
    m_description->SetToolTip(panelText(texts.descriptionTip));
    if (texts.noAction)
        m_description->Wrap(280);
    m_name->Enable(!texts.noAction);
    m_description->Enable(!texts.noAction);
    m_test->Enable(!texts.noAction && !m_testing);

    m_row->Layout();
    Layout();
    m_panel->Layout();
    m_panel->FitInside();
    Refresh();
}

void NSHEventView::highlight()
{
    m_row->SetBackgroundColour(kHighlightColour);
    m_row->Refresh();
}

void NSHEventView::unhighlight()
{
    m_row->SetBackgroundColour(kRowColour);
    m_row->Refresh();
}

void NSHEventView::onTest(wxCommandEvent&)
{
    NSHEvent* shown = event();
    NSHDevice* owner = device();
    if (!shown || !owner || m_testing)
        return;
    if (testSendsStandby(shown->getAction(), shown->getOption(), owner->getProductId(),
                         dynamic_cast<NSHUsb3DeviceWithButton*>(owner) != nullptr)) {
        owner->standbyImmediate();
        return;
    }
    // The worker gets the values the run needs, read now; it touches neither the drive's proxy
    // nor any window. The button waits for the run to end.
    NSHEventRun run = shown->prepareRun();
    m_testing = true;
    m_test->Disable();
    m_test->SetLabel(_("Testing..."));
    m_testRun.start([run] { NSHEvent::run(run); }, [this] {
        m_testing = false;
        m_test->SetLabel(_("Test"));
        refreshAction();
    });
}

wxDragResult ActionFileDropTarget::OnEnter(wxCoord, wxCoord, wxDragResult suggested)
{
    if (suggested != wxDragError && suggested != wxDragNone && suggested != wxDragCancel)
        m_view->highlight();
    return wxDragCopy;
}

wxDragResult ActionFileDropTarget::OnDragOver(wxCoord, wxCoord, wxDragResult suggested)
{
    return suggested;
}

void ActionFileDropTarget::OnLeave()
{
    m_view->unhighlight();
}

bool ActionFileDropTarget::OnDropFiles(wxCoord, wxCoord, const wxArrayString& names)
{
    m_view->unhighlight();
    if (names.empty())
        return false;
    return m_view->chooseCustomAction(names[0]);
}
