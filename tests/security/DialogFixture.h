// What the security dialogs' tests share: the main program against the scripted service with two
// k7 drives (users 1 "admin", an administrator, and 3 "guest"), an owner page that records what
// the dialogs hand it, the security requests withheld so each test answers them itself, timers
// fired by hand, and key presses and typing delivered as the toolkit delivers them.
#pragma once

#include "ReplyNames.h"
#include "SecurityGuiSupport.h"
#include "app/support/ManagedDisplay.h"

#include "app/NSHMainWindow.h"
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceArrayController.h"
#include "app/support/ModelFixture.h"
#include "common/bus/MessageVocabulary.h"
#include "security/NSHAddUser.h"
#include "security/NSHAuthentication.h"
#include "security/NSHChangePassword.h"
#include "security/NSHDialogEvent.h"
#include "security/NSHFirstAdmin.h"
#include "security/NSHReset.h"
#include "security/NSHSecurityDialog.h"
#include "security/NSHSecurityDialogOwner.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

// The key symbols alone: the X headers' macros would clash with the names above.
#include <X11/keysym.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nsh::test {

// The enabled page as the dialogs see it.
struct RecordingOwner : NSHSecurityDialogOwner {
    RecordingOwner()
    {
        window = new wxFrame(nullptr, wxID_ANY, "owner");
        window->Bind(NSH_EVT_DIALOG_FORCE, [this](wxCommandEvent& event) {
            // The user is already logged in when the page handles the result.
            results.push_back(event.GetInt());
            loggedInAtResult.push_back(loggedIn.count("K7A") > 0);
        });
    }
    ~RecordingOwner() override { window->Destroy(); }
    wxWindow* dialogOwnerWindow() override { return window; }
    const NSHUser* getLoggedInUser(const std::string& deviceId) const override
    {
        auto found = loggedIn.find(deviceId);
        return found == loggedIn.end() ? nullptr : &found->second;
    }
    bool setLoggedInUser(const std::string& deviceId, const NSHUser& user) override
    {
        loggedIn.erase(deviceId);
        if (refuseLogin)
            return false;
        loggedIn.emplace(deviceId, user);
        return true;
    }
    void setLoggedInPassword(const std::string& deviceId, const std::string& password) override
    {
        auto found = loggedIn.find(deviceId);
        if (found != loggedIn.end())
            found->second.setPassword(password);
    }
    std::optional<int32_t> selectedUserNumber() const override { return selected; }

    wxFrame* window;
    std::map<std::string, NSHUser> loggedIn;
    std::optional<int32_t> selected;
    // As the page does for a drive that locked while the check ran.
    bool refuseLogin = false;
    std::vector<int> results;
    std::vector<bool> loggedInAtResult;
};

// Typing, as the user's keys change a field: a change event follows.
inline void type(wxTextCtrl* field, const wxString& text)
{
    field->SetValue(text);
}

class DialogFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        namespace v = vocabulary;
        // The toolkit draws state changes at once, without its transitions, so a screenshot shows
        // a button as it is.
        std::filesystem::path config = fixture.tempRoot.path() / "config";
        std::filesystem::create_directories(config / "gtk-3.0");
        std::ofstream(config / "gtk-3.0" / "settings.ini") << "[Settings]\ngtk-enable-animations=false\n";
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        fixture.service.addDrive(standardDrive(v::kTypeK7Enterprise, "K7A"), false);
        fixture.service.addDrive(standardDrive(v::kTypeK7Enterprise, "K7B"), false);
        fixture.service.start();
        ASSERT_TRUE(fixture.startApp());
        owner = std::make_unique<RecordingOwner>();
        devices = fixture.app->getDeviceArrayController();
        ASSERT_TRUE(fixture.pump([&] {
            return devices->getReadyDeviceCount() == 2 && devices->findDevice("K7A")->getUserCount() == 2
                   && devices->findDevice("K7B")->getUserCount() == 2;
        }));
        for (const char* command : {v::kCheckUserPassword, v::kAddUser, v::kChangeUserPassword, v::kGetCapabilities,
                                    v::kUnlock, v::kDisableEncryption})
            fixture.service.withhold(command);
        select("K7A");
        // Selecting a drive reads its users again.
        fixture.settle();
        ASSERT_TRUE(fixture.pump([&] { return devices->findDevice("K7A")->getUserCount() == 2; }));
    }

    void TearDown() override
    {
        for (wxWindow* dialog : dialogs)
            delete dialog;
        owner.reset();
        fixture.settle();
    }

    // A dialog of the test, deleted at its end.
    template <class Dialog>
    Dialog* make()
    {
        auto* dialog = new Dialog(*owner);
        dialog->setTimerFactory(manualTimers());
        dialogs.push_back(dialog);
        return dialog;
    }

    void select(const std::string& id)
    {
        NSHMainWindow* window = fixture.app->getMainWindow();
        window->selectDevice(id);
        ASSERT_TRUE(fixture.pump([&] { return window->getSelectedDevice() && window->getSelectedDevice()->getId() == id; }));
    }

    // The requests a dialog sent, by command, in order, once every message on its way has arrived.
    std::vector<ScriptedRequest> sent(const NSHSecurityDialog* dialog, const std::string& command)
    {
        fixture.settle();
        std::vector<ScriptedRequest> found;
        for (const ScriptedRequest& request : fixture.service.requestsNamed(command))
            if (repliesTo(request.replyToObject, dialog->name()))
                found.push_back(request);
        return found;
    }
    // Answers the dialog's last request of that command, and waits until the answer was handled.
    void answer(const NSHSecurityDialog* dialog, const std::string& command, const std::vector<std::string>& values)
    {
        // A run's first request follows its check on the disk worker.
        fixture.pump([&] { return !sent(dialog, command).empty(); });
        std::vector<ScriptedRequest> requests = sent(dialog, command);
        ASSERT_FALSE(requests.empty()) << command;
        fixture.service.answerRequest(requests.back(), vocabulary::resultName(command), values);
        fixture.settle();
        wxTheApp->ProcessPendingEvents();
    }
    // Waits for the dialog's n-th request of that command (the run's disk work comes between).
    bool waitForRequest(const NSHSecurityDialog* dialog, const std::string& command, size_t count = 1)
    {
        return fixture.pump([&] { return sent(dialog, command).size() >= count; });
    }

    // After a refusal, without a click: once the dialog's handlers have run the keyboard focus is
    // on `expected`; a letter typed on the display reaches it (a field takes it), and Escape typed
    // on the display hides the dialog, or leaves it shown when `escapeHides` is false.
    // The dialog's picture is kept as `shot` (when given) before the keys are typed.
    void expectKeysWithoutAClick(wxTopLevelWindow* dialog, wxWindow* expected, const std::string& shot = {},
                                 bool escapeHides = true)
    {
        // The dialog has the display's keyboard, as the window the user types in.
        dialog->Raise();
        ASSERT_TRUE(fixture.pump([&] { return wxWindow::FindFocus() == expected; }))
            << "the focus is on " << (wxWindow::FindFocus() ? wxWindow::FindFocus()->GetName() : wxString("nothing"));
        if (!shot.empty()) {
            EXPECT_FALSE(keepScreenshot(dialog, shot).empty());
        }
        if (auto* field = dynamic_cast<wxTextCtrl*>(expected)) {
            const wxString before = field->GetValue();
            ASSERT_TRUE(pressKey(XK_x));
            ASSERT_TRUE(fixture.pump([&] { return field->GetValue() == before + "x"; })) << field->GetValue();
            field->ChangeValue(before);
        }
        ASSERT_TRUE(pressKey(XK_Escape));
        if (escapeHides) {
            ASSERT_TRUE(fixture.pump([&] { return !dialog->IsShown(); }));
        } else {
            fixture.settle();
            EXPECT_TRUE(dialog->IsShown());
        }
    }

    // Every security dialog brought to a refusal in turn (a wrong password, a refused add, a format
    // the user may not run), each then checked by expectKeysWithoutAClick; the pictures are kept as
    // PREFIX-NAME.
    void walkRefusalsOfEveryDialog(const std::string& prefix)
    {
        owner->setLoggedInUser("K7A", NSHUser(1, "admin", "adminpw", true));
        owner->selected = 1;
        {
            auto* dialog = make<NSHAuthentication>();
            dialog->Show();
            type(dialog->getLoginField(), "admin");
            type(dialog->getPasswordField(), "wrong");
            click(dialog->getOkButton());
            answer(dialog, vocabulary::kCheckUserPassword, {"0"});
            expectKeysWithoutAClick(dialog, dialog->getPasswordField(), prefix + "-authentication-refused");
        }
        {
            auto* dialog = make<NSHChangePassword>();
            dialog->resetLayout();
            dialog->Show();
            type(dialog->getCurrentField(), "wrong");
            type(dialog->getNewField(), "newpw");
            type(dialog->getConfirmField(), "newpw");
            click(dialog->getChangeButton());
            answer(dialog, vocabulary::kCheckUserPassword, {"0"});
            expectKeysWithoutAClick(dialog, dialog->getCurrentField(), prefix + "-changepassword-refused");
        }
        {
            auto* dialog = make<NSHAddUser>();
            dialog->resetLayout();
            dialog->Show();
            type(dialog->getLoginField(), "carol");
            type(dialog->getPasswordField(), "pw");
            type(dialog->getRepeatField(), "pw");
            click(dialog->getAddButton());
            answer(dialog, vocabulary::kAddUser, {"0"});
            expectKeysWithoutAClick(dialog, dialog->getAddButton(), prefix + "-adduser-refused");
        }
        devices->findDevice("K7A")->setEncryptionEnabled(true);
        {
            auto* dialog = make<NSHReset>();
            dialog->showDialog();
            type(dialog->getLoginField(), "admin");
            type(dialog->getPasswordField(), "bad");
            click(dialog->getResetButton());
            answer(dialog, vocabulary::kCheckUserPassword, {"0"});
            expectKeysWithoutAClick(dialog, dialog->getPasswordField(), prefix + "-reset-refused");
        }
        devices->findDevice("K7A")->setEncryptionEnabled(false);
        {
            auto* dialog = make<NSHFirstAdmin>();
            dialog->setFormatCheck([] { return std::optional<std::string>("The requested operation requires elevation."); });
            dialog->showDialog();
            type(dialog->getLoginField(), "boss");
            type(dialog->getPasswordField(), "Pa55word");
            type(dialog->getRepeatField(), "Pa55word");
            click(dialog->getFormatButton());
            ASSERT_TRUE(fixture.pump([&] { return dialog->isErrorShown() && !dialog->isRunning(); }));
            expectKeysWithoutAClick(dialog, dialog->getPasswordField(), prefix + "-firstadmin-administrator-needed");
        }
    }

    // The dialog's timers, fired by the test.
    NSHTimerFactory manualTimers()
    {
        return [this] {
            auto timer = std::make_unique<ManualTimer>();
            timers.push_back(timer.get());
            return timer;
        };
    }
    void fireLastTimer()
    {
        if (timers.empty()) {
            ADD_FAILURE() << "the dialog waits without a timer";
            return;
        }
        timers.back()->fire();
    }

    GuiFixture fixture;
    NSHDeviceArrayController* devices = nullptr;
    std::unique_ptr<RecordingOwner> owner;
    std::vector<wxWindow*> dialogs;
    std::vector<ManualTimer*> timers;
};

inline void pressEscape(wxWindow* dialog)
{
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = WXK_ESCAPE;
    key.SetEventObject(dialog);
    dialog->GetEventHandler()->ProcessEvent(key);
    // The dialog acts on it once the key's dispatch has ended.
    wxTheApp->ProcessPendingEvents();
}

// Return in a control, as the toolkit delivers it: the dialog's key hook first, naming the control.
inline void pressReturn(wxWindow* control)
{
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = WXK_RETURN;
    key.SetEventObject(control);
    wxGetTopLevelParent(control)->GetEventHandler()->ProcessEvent(key);
    wxTheApp->ProcessPendingEvents();
}

// What the dialogs' tests use by their short names.
namespace dialogs {
namespace v = vocabulary;
using Args = std::vector<std::string>;
using nsh::test::click;
using nsh::test::pressEscape;
using nsh::test::pressReturn;
using nsh::test::type;
} // namespace dialogs

} // namespace nsh::test
