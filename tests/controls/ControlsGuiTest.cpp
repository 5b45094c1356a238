// The NM controls on a bare frame under Xvfb, with the frame as their owner recording every queued
// selection event: the tool bar's order of events, the device column's removal rules and label
// cuts, the user list's selection, and the progress indicator's steps through its timer handler.
#include "ui/NSHResources.h"
#include "ui/NSHSanitizerSuppressions.h"
#include "app/support/ShownTexts.h"
#include "app/support/WindowGeometry.h"
#include "controls/NMProgressIndicator.h"
#include "controls/NMSelectionEvent.h"
#include "controls/NMTableColumn.h"
#include "controls/NMToolBar.h"
#include "controls/NMUserList.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/arrstr.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <string>
#include <vector>

namespace {

struct Posted {
    int id;
    std::string kind;
    int integer;
    void* data;
    bool operator==(const Posted&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Posted& p)
{
    return out << p.id << " " << p.kind << " " << p.integer << " " << p.data;
}

class Owner : public wxFrame {
public:
    Owner() : wxFrame(nullptr, wxID_ANY, "owner", wxDefaultPosition, wxSize(400, 600))
    {
        Bind(wxEVT_MENU, [this](wxCommandEvent& e) {
            posted.push_back({e.GetId(), std::string(e.GetString().utf8_str()), e.GetInt(), e.GetClientData()});
        });
    }
    std::vector<Posted> posted;
};

int g_argc = 1;
char g_name[] = "controls_gui_tests";
char* g_argv[] = {g_name, nullptr};

class ControlsGuiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        wxApp::SetInstance(new wxApp);
        ASSERT_TRUE(wxEntryStart(g_argc, g_argv));
        wxTheApp->CallOnInit();
        wxInitAllImageHandlers();
    }
    static void TearDownTestSuite() { wxEntryCleanup(); }
    void SetUp() override
    {
        owner = new Owner;
        owner->Show();
    }
    void TearDown() override
    {
        Owner* gone = owner;
        owner = nullptr;
        gone->Destroy();
        settle();
    }
    // Runs the queued events, as the loop would.
    std::vector<Posted> settle()
    {
        for (int i = 0; i < 5; ++i) {
            wxTheApp->ProcessPendingEvents();
            wxTheApp->Yield(true);
        }
        std::vector<Posted> out;
        if (owner)
            out.swap(owner->posted);
        return out;
    }
    static void leftDown(wxWindow* target)
    {
        wxMouseEvent event(wxEVT_LEFT_DOWN);
        event.SetEventObject(target);
        target->GetEventHandler()->ProcessEvent(event);
    }
    Owner* owner = nullptr;
};

Posted tool(const char* kind, int id)
{
    return {kToolBarEventId, kind, id, nullptr};
}

TEST_F(ControlsGuiTest, ToolBarEventOrder)
{
    auto* bar = new NMToolBar(owner, wxID_ANY);
    const wxImage picture = loadPngResource("PANEL-INFO-DARK", "PNG");
    auto* info = new NMIconTool(bar, "Info", picture, picture, 10);
    auto* shortcut = new NMIconTool(bar, "Shortcut", picture, picture, 11);
    auto* prefs = new NMNoSelectableIconTool(bar, "Preferences", picture, 14);
    EXPECT_FALSE(bar->hasTool(-1));
    bar->selectFirstIconTool(); // an empty strip with nothing selected posts nothing
    EXPECT_TRUE(settle().empty());

    bar->addBlank(185);
    bar->addIconTool(info);
    bar->addFlexBlank();
    bar->addSeparator();
    bar->addNoSelectableIconTool(prefs);
    EXPECT_TRUE(bar->hasTool(-1));
    EXPECT_EQ(bar->lastIconToolIndex(), 1);
    bar->selectFirstIconTool();
    EXPECT_EQ(settle(), (std::vector<Posted>{tool("Selected", 10)}));

    // Inserted after the last icon tool: between Info and the stretching gap.
    bar->insertIconTool(shortcut, bar->lastIconToolIndex() + 1);
    EXPECT_EQ(bar->toolIds(), (std::vector<int>{10, 11, 14}));
    EXPECT_EQ(bar->lastIconToolIndex(), 2);

    bar->selectTool(11);
    EXPECT_EQ(settle(), (std::vector<Posted>{tool("Deselected", 10), tool("Selected", 11)}));
    EXPECT_TRUE(shortcut->isSelected());
    EXPECT_FALSE(info->isSelected());
    // Re-selecting the selected tool (a click on its label reaches the tool one pass later).
    wxWindowList children = shortcut->GetChildren();
    leftDown(children.back());
    EXPECT_EQ(settle(), (std::vector<Posted>{tool("Deselected", 11), tool("Selected", 11)}));
    // An id no icon tool has, and the push button's id, fall back to the first icon tool.
    bar->selectTool(99);
    EXPECT_EQ(settle(), (std::vector<Posted>{tool("Deselected", 11), tool("Selected", 10)}));
    bar->selectTool(14);
    EXPECT_EQ(settle(), (std::vector<Posted>{tool("Deselected", 10), tool("Selected", 10)}));
    // The push button only says it was clicked.
    leftDown(prefs);
    EXPECT_EQ(settle(), (std::vector<Posted>{tool("Clicked", 14)}));
    EXPECT_EQ(bar->selectedToolId(), 10);

    // Detaching the selected tool posts nothing and keeps it recorded; the next selection
    // deselects it as usual.
    bar->detachTool(nullptr);
    bar->detachTool(info);
    bar->detachTool(info); // no longer on the strip: nothing
    EXPECT_TRUE(settle().empty());
    EXPECT_EQ(bar->toolIds(), (std::vector<int>{11, 14}));
    EXPECT_FALSE(info->IsShown());
    EXPECT_EQ(bar->selectedToolId(), 10);
    bar->selectTool(10); // not on the strip: the first icon tool
    EXPECT_EQ(settle(), (std::vector<Posted>{tool("Deselected", 10), tool("Selected", 11)}));
    // With no icon tool left, the selection is cleared.
    bar->detachTool(shortcut);
    bar->selectFirstIconTool();
    EXPECT_EQ(settle(), (std::vector<Posted>{tool("Deselected", 11)}));
    EXPECT_EQ(bar->selectedToolId(), -1);
    bar->removeAllTools();
    EXPECT_TRUE(bar->toolIds().empty());
    EXPECT_TRUE(settle().empty());
}

// Stand-ins for the rows' devices: the column only passes their addresses on.
char g_places[3];
void* const g_deviceA = &g_places[0];
void* const g_deviceB = &g_places[1];
void* const g_deviceC = &g_places[2];

// A row as the main window adds it: the drive's picture, and its reflection where the model has one.
void addRow(NMTableColumn* column, const std::string& id, const wxString& label, const wxString& model,
            int productId, void* device)
{
    column->setLabelFont(boldFont11());
    column->addItem(id, label, model, 0, devicePicture(productId, model), deviceShowsReflection(productId), device);
}

Posted row(const char* kind, NMColumnItem* item, void* device)
{
    return {kListEventId, kind, item->getSerial(), device};
}

TEST_F(ControlsGuiTest, DeviceColumnRemovalRules)
{
    auto* column = new NMTableColumn(owner, wxID_ANY, wxDefaultPosition, wxSize(175, -1));
    column->removeAllItems(); // empty: nothing
    EXPECT_TRUE(settle().empty());
    addRow(column, "A", "Drive A", "k7 Enterprise", -1, g_deviceA);
    addRow(column, "B", "Drive B", "Tough", 0x1057, g_deviceB);
    addRow(column, "C", "Drive C", "Desk", 0x1029, g_deviceC);
    NMColumnItem* a = column->getItemAt(0);
    NMColumnItem* b = column->getItemAt(1);
    NMColumnItem* c = column->getItemAt(2);
    EXPECT_EQ(column->getItemAt(3), nullptr);
    EXPECT_EQ(settle(), (std::vector<Posted>{row("Selected", a, g_deviceA)})); // only the first row selects

    // The selected middle row goes: the row above takes the selection.
    column->selectItem("B");
    EXPECT_EQ(settle(), (std::vector<Posted>{row("Deselected", a, g_deviceA), row("Selected", b, g_deviceB)}));
    const int serialB = b->getSerial();
    const std::vector<Posted> passedUp = {row("Deselected", b, g_deviceB), row("Selected", a, g_deviceA)};
    column->removeItem("B");
    EXPECT_EQ(settle(), passedUp);
    EXPECT_EQ(column->itemIds(), (std::vector<std::string>{"A", "C"}));
    // Its queued events name a row that is gone: its serial finds nothing.
    EXPECT_EQ(column->findItemBySerial(serialB), nullptr);
    EXPECT_EQ(column->findItemBySerial(a->getSerial()), a);

    // A row that is not selected goes without an event.
    addRow(column, "D", "Drive D", "", -1, nullptr);
    column->removeItem("D");
    EXPECT_TRUE(settle().empty());

    // The selected top row goes: the row below takes it; then the only row goes.
    const std::vector<Posted> passedDown = {row("Deselected", a, g_deviceA), row("Selected", c, g_deviceC)};
    column->removeItem("A");
    EXPECT_EQ(settle(), passedDown);
    const Posted lastDeselected = row("Deselected", c, g_deviceC);
    column->removeItem("C");
    EXPECT_EQ(settle(), (std::vector<Posted>{lastDeselected}));
    EXPECT_EQ(column->getCount(), 0);
    EXPECT_EQ(column->getSelectedItem(), nullptr);

    // A selection queued for a row that is removed before the event is handled.
    addRow(column, "E", "Drive E", "", -1, g_deviceA);
    addRow(column, "F", "Drive F", "", -1, g_deviceB);
    settle();
    column->selectItem("F");
    const int serialF = column->getItemAt(1)->getSerial();
    column->removeItem("F");
    for (const Posted& p : settle()) {
        if (p.kind == "Selected" && p.integer == serialF) {
            EXPECT_EQ(column->findItemBySerial(p.integer), nullptr);
        }
    }
    EXPECT_EQ(column->selectedId(), "E");
    column->Destroy();
}

TEST_F(ControlsGuiTest, DeviceRowsLabelsPicturesAndReflections)
{
    auto* column = new NMTableColumn(owner, wxID_ANY, wxDefaultPosition, wxSize(175, -1));
    const wxString twenty = "ABCDEFGHIJKLMNOPQRST";
    addRow(column, "20", twenty, "", -1, g_deviceA);
    addRow(column, "21", twenty + "U", "", 0x1057, g_deviceB);
    addRow(column, "D", "Desk", "DESKTOP", -1, g_deviceC);
    EXPECT_EQ(column->itemLabels(), (std::vector<std::string>{"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRS...", "Desk"}));
    EXPECT_TRUE(column->getItemAt(0)->hasReflection());
    EXPECT_FALSE(column->getItemAt(1)->hasReflection()); // 0x1057 shows none
    EXPECT_TRUE(column->getItemAt(2)->hasReflection());

    // A rename (every drive's, after any name notification or a service's restart) cuts by the
    // same rule as the first listing: a name of 18 to 20 characters stays whole.
    NMColumnItem* renamed = column->getItemAt(2);
    for (const wxString& name : {twenty.Left(18), twenty, twenty + "U"}) {
        renamed->setLabel(name);
        EXPECT_EQ(renamed->getLabel(), name.length() <= 20 ? name : twenty.Left(19) + "...") << name;
    }

    // Cut to its first characters, a name has itself whole in its tip; a name shown whole has none.
    struct {
        const char* name;
        bool renamed;
        const char* tip;
    } tips[] = {{"Nemro Lumen Desktop Drive", false, "Nemro Lumen Desktop Drive"},
                {"Nemro Lumen Mobile Drive", false, "Nemro Lumen Mobile Drive"},
                {"Nemro Lumen Mobile", true, ""},
                {"Nemro Lumen Desktop Drive", true, "Nemro Lumen Desktop Drive"},
                {"Desk", false, ""},
                {"Desk", true, ""}};
    for (const auto& t : tips) {
        NMColumnItem* item = renamed;
        if (t.renamed) {
            renamed->setLabel(t.name);
        } else {
            addRow(column, t.name, t.name, "Desk Usb3", -1, g_deviceA);
            item = column->getItemAt(column->getCount() - 1);
        }
        settle();
        EXPECT_EQ(item->getLabelTip(), t.tip) << t.name << (t.renamed ? " renamed" : "");
    }

    // The reflection: the bottom quarter upside down, its alpha lowered row by row.
    wxImage opaque(48, 48);
    opaque.InitAlpha();
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x) {
            opaque.SetRGB(x, y, static_cast<unsigned char>(y), 0, 0);
            opaque.SetAlpha(x, y, 255);
        }
    const wxImage reflection = NMColumnItem::reflectionOf(opaque);
    ASSERT_EQ(reflection.GetSize(), wxSize(48, 12));
    const int thresholds[] = {127, 137, 148, 158, 169, 179, 190, 201, 211, 222, 232, 243};
    for (int y = 0; y < 12; ++y) {
        EXPECT_EQ(reflection.GetAlpha(5, y), 255 - thresholds[y]) << y;
        EXPECT_EQ(reflection.GetRed(5, y), 47 - y) << y;
    }
    column->Destroy();
    settle();
}

TEST(DeviceRowLabelLinesTest, ALabelWiderThanItsRowTakesMoreLinesAndLosesNoCharacter)
{
    // Ten pixels a character.
    const auto width = [](const wxString& text) { return static_cast<int>(text.length()) * 10; };
    struct Case {
        const char* label;
        int room;
        std::vector<std::string> lines;
    } cases[] = {
        {"Nemro Lumen Desktop", 190, {"Nemro Lumen Desktop"}},
        {"Nemro Lumen Desktop", 150, {"Nemro Lumen", "Desktop"}},
        {"Nemro Lumen Desktop", 60, {"Nemro", "Lumen", "Deskto", "p"}},
        {"ABCDEFGHIJKLMNOPQRST", 80, {"ABCDEFGH", "IJKLMNOP", "QRST"}},
        {"A B", 0, {"A B"}}, // a row not laid out yet
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        for (const wxString& line : NMColumnItem::labelLines(c.label, c.room, width))
            lines.push_back(std::string(line.utf8_str()));
        EXPECT_EQ(lines, c.lines) << c.label << " in " << c.room;
    }
}

// A column as tall as the main window's at its own size: four rows fit, seven overflow. Every
// row can be reached with a scroll bar that takes its own room, the selected row is brought into
// sight wherever it is selected from, and no text reaches a row's edge.
TEST_F(ControlsGuiTest, DeviceColumnKeepsTheSelectedRowInSight)
{
    auto* column = new NMTableColumn(owner, wxID_ANY, wxDefaultPosition, wxSize(175, -1));
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(column, 0, wxEXPAND, 0);
    sizer->AddStretchSpacer(1);
    owner->SetSizer(sizer);
    owner->SetClientSize(400, 445);
    const char* labels[] = {"Nemro Tough Triple", "Nemro Lumen Desktop", "Nemro Lumen Mobile", "Nemro k7 Tetra",
                            "Drive E", "Drive F", "A drive named at length"};
    const auto labelOf = [&](int index) {
        for (wxWindow* part : column->getItemAt(index)->GetChildren())
            if (auto* text = dynamic_cast<wxStaticText*>(part))
                return text; // the label comes before the model text
        return static_cast<wxStaticText*>(nullptr);
    };
    // Every line of the label within the label's width, and the lines together the row's label.
    const auto shownWhole = [&](int index) {
        wxStaticText* label = labelOf(index);
        wxString joined;
        for (const wxString& line : wxSplit(label->GetLabelText(), '\n', '\0')) {
            if (label->GetSize().x < label->GetTextExtent(line).x)
                return false;
            joined += (joined.empty() ? "" : " ") + line;
        }
        return joined == column->getItemAt(index)->getLabel();
    };
    // While the rows fit there is no bar, and a label as wide as the row less its margins is whole.
    addRow(column, "0", labels[0], "USB3.0", -1, g_deviceA);
    settle();
    EXPECT_EQ(column->GetClientSize().x, 175);
    EXPECT_TRUE(shownWhole(0));
    for (int i = 1; i < 7; ++i)
        addRow(column, std::to_string(i), labels[i], i == 3 ? "Nemro k7 Tetra with a long model text" : "USB3.0", -1,
               g_deviceA);
    settle();
    // The bar took its room: a label of up to 20 characters still shows whole, on more lines.
    for (int index = 0; index < 7; ++index)
        EXPECT_TRUE(shownWhole(index)) << labels[index];
    ASSERT_EQ(column->GetSize().y, 445);
    EXPECT_EQ(nsh::test::unreachableContent(column), ""); // the bar beside the rows, nothing sideways

    const auto inSight = [&](int index) { return nsh::test::liesInSight(column->getItemAt(index), column); };
    for (int index : {6, 0, 3, 5, 1}) {
        column->selectItem(std::to_string(index));
        settle();
        EXPECT_TRUE(inSight(index)) << index;
    }
    // A rename that makes a row a line taller: the scroll range grows with it, and the last row
    // is still reached whole.
    const int before = column->getItemAt(5)->GetSize().y;
    column->setItemLabel("5", "A drive named longer");
    settle();
    ASSERT_GT(column->getItemAt(5)->GetSize().y, before) << "the renamed row took no second line";
    EXPECT_TRUE(shownWhole(5));
    column->selectItem("6");
    settle();
    EXPECT_TRUE(inSight(6));
    EXPECT_EQ(nsh::test::unreachableContent(column), "");

    // The selected last row goes: the row above takes the selection and is in sight.
    column->selectItem("6");
    settle();
    column->removeItem("6");
    settle();
    EXPECT_EQ(column->selectedId(), "5");
    EXPECT_TRUE(inSight(5));

    for (int index = 0; index < column->getCount(); ++index) {
        NMColumnItem* item = column->getItemAt(index);
        for (wxWindow* part : item->GetChildren()) {
            if (!dynamic_cast<wxStaticText*>(part))
                continue;
            const wxRect text = part->GetRect();
            EXPECT_GE(text.x, 5) << index << " " << part->GetLabel();
            EXPECT_LE(text.GetRight(), item->GetClientSize().x - 5) << index << " " << part->GetLabel();
        }
    }
    EXPECT_EQ(column->getItemAt(1)->getLabel(), "Nemro Lumen Desktop"); // the text itself stays whole
    owner->SetSizer(nullptr);
    column->Destroy();
    settle();
}

// A user list as the security page makes it, with the page's icons and name font.
NMUserList* newUserList(wxWindow* owner, const wxSize& size)
{
    auto* list = new NMUserList(owner, wxID_ANY, wxDefaultPosition, size);
    list->setLook(loadPngResource("USER-ADMIN", "PNG"), loadPngResource("USER-RW", "PNG"), boldFont10());
    return list;
}

Posted user(const char* kind, int number)
{
    return {kListEventId, kind, number, nullptr};
}

// Names and models come from drives and users: an "&" in them is shown, not taken for a mnemonic.
TEST_F(ControlsGuiTest, TextsFromOutsideAreShownAsTheyStand)
{
    auto* column = new NMTableColumn(owner, wxID_ANY, wxDefaultPosition, wxSize(175, -1));
    addRow(column, "T", "Tom&Jerry", "M&M Desk", -1, g_deviceA);
    NMUserList* list = newUserList(owner, wxSize(200, 150));
    list->addUser(1, "R&D", true);
    settle();
    EXPECT_TRUE(nsh::test::showsText(column, "Tom&Jerry"));
    EXPECT_TRUE(nsh::test::showsText(column, "M&M Desk"));
    EXPECT_EQ(column->getItemAt(0)->getLabel(), "Tom&Jerry");
    EXPECT_EQ(column->getItemAt(0)->getLabelTip(), "");
    column->getItemAt(0)->setLabel("A&B");
    EXPECT_TRUE(nsh::test::showsText(column, "A&B"));
    EXPECT_TRUE(nsh::test::showsText(list, "R&D"));
    EXPECT_EQ(list->getItemAt(0)->getName(), "R&D");
    column->Destroy();
    list->Destroy();
    settle();
}

TEST_F(ControlsGuiTest, UserListSelection)
{
    NMUserList* list = newUserList(owner, wxSize(200, 150));
    list->removeAllUsers(); // empty: nothing
    EXPECT_TRUE(settle().empty());
    const wxString longName = "A name far longer than sixteen";
    list->addUser(1, longName, true);
    list->addUser(2, "reader", false);
    // Each added user ends selected; the events carry the user's number and no pointer.
    EXPECT_EQ(settle(), (std::vector<Posted>{user("Selected", 1), user("Deselected", 1), user("Selected", 2)}));
    EXPECT_EQ(list->getSelectedItem()->getUserNumber(), 2);
    EXPECT_EQ(list->getItemAt(0)->getName(), longName);
    EXPECT_TRUE(list->getItemAt(0)->isAdmin());
    EXPECT_EQ(list->getItemAt(0)->getRole(), "Administrator");
    EXPECT_EQ(list->getItemAt(1)->getRole(), "Read and write");

    // A click on the role text reaches the text panel, then the row.
    leftDown(list->getItemAt(0)->getRoleControl());
    EXPECT_EQ(settle(), (std::vector<Posted>{user("Deselected", 2), user("Selected", 1)}));
    // A click on the selected row deselects and selects it again.
    leftDown(list->getItemAt(0));
    EXPECT_EQ(settle(), (std::vector<Posted>{user("Deselected", 1), user("Selected", 1)}));

    // A second row with the same number: both rows are selected in turn, the new one last.
    list->addUser(1, "twin", false);
    EXPECT_EQ(settle(), (std::vector<Posted>{user("Deselected", 1), user("Selected", 1), user("Deselected", 1),
                                             user("Selected", 1)}));
    EXPECT_EQ(list->getSelectedItem(), list->getItemAt(2));
    list->removeAllUsers();
    EXPECT_EQ(settle(), (std::vector<Posted>{user("Deselected", 1)}));
    EXPECT_EQ(list->getCount(), 0);
    EXPECT_EQ(list->getSelectedItem(), nullptr);
    list->selectFirstUser();
    EXPECT_TRUE(settle().empty());
}

TEST_F(ControlsGuiTest, UserListScrollsToTheSelectedUser)
{
    NMUserList* list = newUserList(owner, wxSize(150, 180));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(list, 0, wxALL, 5);
    owner->SetSizer(sizer);
    owner->Layout();
    for (int number = 1; number <= 10; ++number)
        list->addUser(number, wxString::Format("user%d", number), number == 1);
    settle();
    // Ten users do not fit: the list keeps its size and scrolls, with a bar that stays in sight.
    EXPECT_EQ(list->GetSize().y, 180);
    EXPECT_GT(list->GetVirtualSize().y, list->GetClientSize().y);
    EXPECT_LT(list->GetClientSize().x, list->GetSize().x - 2); // the bar takes its own room
    for (int number : {10, 1, 7}) {
        list->selectUser(number);
        settle();
        EXPECT_TRUE(nsh::test::liesInSight(list->getItemAt(number - 1), list)) << number;
    }
    owner->SetSizer(nullptr);
    list->Destroy();
    settle();
}

TEST_F(ControlsGuiTest, ProgressIndicatorSteps)
{
    const wxBitmap picture(loadPngResource("PROGRESS-16", "PNG"));
    auto* indicator = new NMProgressIndicator(owner, picture, wxPoint(20, 30));
    EXPECT_FALSE(indicator->IsShown());
    EXPECT_FALSE(indicator->isRunning());
    EXPECT_EQ(indicator->getStep(), 0);
    EXPECT_EQ(indicator->GetSize(), wxSize(16, 16));
    EXPECT_EQ(indicator->GetPosition(), wxPoint(20, 30));
    indicator->stop(); // never ran: harmless

    indicator->showRunning(false);
    EXPECT_TRUE(indicator->IsShown());
    EXPECT_FALSE(indicator->isRunning());
    wxPoint offset(-1, -1);
    wxImage still = indicator->turnedImage(&offset);
    // Step 0 draws the picture unturned (the interpolating rotation may add a pixel of border).
    EXPECT_NEAR(still.GetWidth(), 16, 1);
    EXPECT_NEAR(still.GetHeight(), 16, 1);
    EXPECT_NEAR(offset.x, 0, 1);
    EXPECT_NEAR(offset.y, 0, 1);

    wxTimer timer;
    wxTimerEvent tick(timer);
    for (int i = 0; i < 5; ++i)
        indicator->onTimer(tick);
    EXPECT_EQ(indicator->getStep(), 5);
    indicator->start();
    EXPECT_TRUE(indicator->isRunning());
    indicator->stop();
    indicator->start(); // resumes where it stopped
    EXPECT_EQ(indicator->getStep(), 5);
    indicator->stop();
    const wxImage turned = indicator->turnedImage(&offset);
    EXPECT_GT(turned.GetWidth(), 16); // the bounding box of the turned picture
    for (int i = 0; i < 7; ++i)
        indicator->onTimer(tick);
    EXPECT_EQ(indicator->getStep(), 0); // step 11 is followed by step 0

    // An odd-sized picture turns about its integer half.
    auto* odd = new NMProgressIndicator(owner, wxBitmap(loadPngResource("PROGRESS-16", "PNG").Size(wxSize(15, 15), wxPoint(0, 0))),
                                        wxDefaultPosition);
    for (int i = 0; i < 3; ++i)
        odd->onTimer(tick);
    const wxImage quarter = odd->turnedImage(&offset);
    EXPECT_TRUE(quarter.IsOk());
    // The box of the turned picture holds it whole and is never larger than its diagonal.
    EXPECT_GE(quarter.GetWidth(), 15);
    EXPECT_LE(quarter.GetWidth(), 23);
    EXPECT_GE(quarter.GetHeight(), 15);
    EXPECT_LE(quarter.GetHeight(), 23);
}

} // namespace
