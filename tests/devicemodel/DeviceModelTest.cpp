// The device model against the scripted service and the stub launcher, with no display.
#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHDeviceKinds.h"
#include "devicemodel/NSHText.h"
#include "devicemodel/PasswordStrength.h"
#include "app/support/ModelFixture.h"
#include "common/bus/MessageVocabulary.h"
#include "platform/ipc/MessagePipe.h"

#include <gtest/gtest.h>

using namespace nsh::test;
namespace v = vocabulary;

namespace {

const std::vector<std::pair<std::string, std::string>> kFiveKinds = {
    {v::kTypeK7Enterprise, "00A1B2C3D4E5F607"},
    {v::kTypeZephyrMeld, "ZEPHYR000001"},
    {v::kTypeUsb3Device, "USB3SERIAL01"},
    {v::kTypeUsb3ComboDevice, "COMBOSERIAL1"},
    {v::kTypeUsb3ComboDeviceWithButton, "BUTTONSERIAL"},
};

struct DeviceModelTest : ::testing::Test, ModelFixture {
    void addFiveKinds()
    {
        for (const auto& [type, id] : kFiveKinds)
            service.addDrive(standardDrive(type, id), false);
    }
    void startRegistered()
    {
        service.start();
        startController();
        ASSERT_TRUE(pump([&] { return controller->isRegistered(); }));
    }
};

TEST_F(DeviceModelTest, FiveKindsBecomeReadyOnceWithReversedAndDuplicatedAnswers)
{
    addFiveKinds();
    service.setHoldAnswers(true);
    startRegistered();
    ASSERT_TRUE(pump([&] { return controller->getDeviceCount() == 5; }));
    // Every query of every proxy is held: 6 common ones, 2 for k7 and the buzzer kind, 1 for the others.
    ASSERT_TRUE(pump([&] { return service.heldCount() == 6 * 5 + 2 + 1 + 1 + 1 + 2; }));
    EXPECT_EQ(controller->getReadyDeviceCount(), 0);
    service.releaseAll(/*reversed=*/true, /*times=*/2);
    ASSERT_TRUE(pump([&] { return controller->getReadyDeviceCount() == 5; }));
    settle();
    for (const auto& [type, id] : kFiveKinds) {
        SCOPED_TRACE(type);
        EXPECT_EQ(view.count("add:" + id), 1u);
        NSHDevice* device = controller->findDevice(id);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->getName(), "Drive " + id);
        EXPECT_EQ(device->getDiskNumber(), 2);
        EXPECT_EQ(device->getSize(), 1000204886016u);
        EXPECT_TRUE(device->hasFeature(v::kIdentificationFeatures));
    }
    EXPECT_EQ(controller->findDevice("00A1B2C3D4E5F607")->getModel(), "k7 Enterprise");
    EXPECT_TRUE(controller->findDevice("BUTTONSERIAL")->isBuzzerSupported());
    EXPECT_TRUE(controller->findDevice("USB3SERIAL01")->isEcoManagementSupported());
    EXPECT_FALSE(controller->findDevice("00A1B2C3D4E5F607")->isEcoManagementSupported());
}

struct MissingAnswer {
    std::string type;
    std::string withheld;
    bool ready;
};

class MissingAnswerTest : public DeviceModelTest, public ::testing::WithParamInterface<MissingAnswer> {};

TEST_P(MissingAnswerTest, ProxyWaitsForItsKindsList)
{
    const auto& c = GetParam();
    service.addDrive(standardDrive(c.type, "DRIVE1"), false);
    service.withhold(c.withheld, "DRIVE1");
    startRegistered();
    // Every answer but the withheld one arrives: the name answer comes after the others are sent.
    ASSERT_TRUE(pump([&] { return view.count("rename:DRIVE1=Drive DRIVE1") == 1 || view.count("add:DRIVE1") == 1; }));
    settle();
    NSHDevice* device = controller->findDevice("DRIVE1");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->isReady(), c.ready);
    EXPECT_EQ(view.count("add:DRIVE1"), c.ready ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MissingAnswerTest,
                         ::testing::Values(MissingAnswer{v::kTypeK7Enterprise, v::kGetLockStatus, false},
                                           MissingAnswer{v::kTypeK7Enterprise, v::kGetUsers, false},
                                           MissingAnswer{v::kTypeZephyrMeld, v::kGetDeviceEvents, false},
                                           MissingAnswer{v::kTypeZephyrMeld, v::kIsEcoManagementSupported, false},
                                           MissingAnswer{v::kTypeUsb3Device, v::kGetDeviceEvents, true},
                                           MissingAnswer{v::kTypeUsb3Device, v::kGetDeviceSize, false},
                                           MissingAnswer{v::kTypeUsb3ComboDevice, v::kGetDeviceEvents, true},
                                           MissingAnswer{v::kTypeUsb3ComboDeviceWithButton, v::kBuzzerSupported, false},
                                           MissingAnswer{v::kTypeUsb3ComboDeviceWithButton, v::kGetDeviceEvents, true}));

TEST_F(DeviceModelTest, RegistrationIsRetriedWhileTheServiceIsAbsent)
{
    addFiveKinds();
    startController();
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_TRUE(registrationTimer().isRunning());
    registrationTimer().fire();
    registrationTimer().fire();
    settle();
    EXPECT_FALSE(controller->isRegistered());
    EXPECT_EQ(controller->getDeviceCount(), 0);

    service.start();
    registrationTimer().fire();
    ASSERT_TRUE(pump([&] { return controller->getReadyDeviceCount() == 5; }));
    EXPECT_FALSE(registrationTimer().isRunning());
    EXPECT_EQ(service.registrationCount(), 1u);
    EXPECT_EQ(service.requestsNamed(v::kSendMePresentDevices).size(), 1u);
}

TEST_F(DeviceModelTest, ASecondRegistrationAnswerAsksAgainWithoutDuplicates)
{
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U1"), false);
    service.start();
    startController();
    // A retry already on its way is answered too.
    registrationTimer().fire();
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kSendMePresentDevices).size() == 2; }));
    ASSERT_TRUE(pump([&] { return controller->getReadyDeviceCount() == 1; }));
    settle();
    EXPECT_EQ(controller->getDeviceCount(), 1);
    EXPECT_EQ(view.count("add:U1"), 1u);
    EXPECT_EQ(service.registrationCount(), 1u);
}

TEST_F(DeviceModelTest, AnnouncementsThatAreNotForANewProxy)
{
    startRegistered();
    service.push(v::kDeviceAppeared, {"X1", "FloppyDrive", "1"});
    service.push(v::kDeviceAppeared, {"X2", v::kTypeUsb3Device});
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U1"));
    ASSERT_TRUE(pump([&] { return controller->getDeviceCount() == 1; }));
    // A known identifier with another type changes nothing.
    service.push(v::kDeviceAppeared, {"U1", v::kTypeK7Enterprise, "7"});
    settle();
    EXPECT_EQ(controller->getDeviceCount(), 1);
    EXPECT_EQ(dynamic_cast<NSHK7Enterprise*>(controller->findDevice("U1")), nullptr);
    EXPECT_EQ(controller->findDevice("U1")->getProductId(), 4160);
}

TEST_F(DeviceModelTest, NotificationsReachTheProxiesWithTheFeature)
{
    addFiveKinds();
    startRegistered();
    ASSERT_TRUE(pump([&] { return controller->getReadyDeviceCount() == 5; }));
    settle();
    size_t users = service.requestsNamed(v::kGetUsers).size();
    size_t locks = service.requestsNamed(v::kGetLockStatus).size();
    size_t names = service.requestsNamed(v::kGetDeviceName).size();

    // A change of users asks the k7 for its lock status too: removing the user who unlocked it
    // locks the drive, and no lock notification says so.
    service.push(v::kUserListChanged, {"ZEPHYR000001"});
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kGetLockStatus).size() == locks + 1; }));
    EXPECT_EQ(service.requestsNamed(v::kGetLockStatus).back().receiver, "00A1B2C3D4E5F607");
    service.push(v::kLockStatusChanged, {"00A1B2C3D4E5F607"});
    service.push(v::kDeviceNameChanged, {"USB3SERIAL01"});
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kGetDeviceName).size() == names + 5; }));
    settle();
    auto newUsers = service.requestsNamed(v::kGetUsers);
    ASSERT_EQ(newUsers.size(), users + 1);
    EXPECT_EQ(newUsers.back().receiver, "00A1B2C3D4E5F607");
    EXPECT_EQ(newUsers.back().replyToObject, "00A1B2C3D4E5F607_client");
    ASSERT_EQ(service.requestsNamed(v::kGetLockStatus).size(), locks + 2);
    EXPECT_EQ(view.count("rename:USB3SERIAL01=Drive USB3SERIAL01"), 2u);
}

TEST_F(DeviceModelTest, UsersAreRebuiltAndHandedOutAsCopies)
{
    auto drive = standardDrive(v::kTypeK7Enterprise, "K7");
    drive.users = {{"1", {"1", "admin"}}, {"-56", {"0", "guest"}}};
    drive.answers[v::kGetUsers] = {"1", "-56"};
    service.addDrive(drive, false);
    startRegistered();
    ASSERT_TRUE(pump([&] { return view.count("code:2") == 2; }));
    auto* k7 = dynamic_cast<NSHK7Enterprise*>(controller->findDevice("K7"));
    ASSERT_NE(k7, nullptr);
    auto infos = service.requestsNamed(v::kGetUsersInfo, "K7");
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[1].arguments, std::vector<std::string>{"-56"});
    ASSERT_EQ(k7->getUserCount(), 2);
    EXPECT_EQ(k7->getUserAt(1)->getNumber(), -56);
    EXPECT_EQ(k7->getUserAt(1)->getName(), "guest");
    EXPECT_EQ(k7->getAdminCount(), 1);
    EXPECT_FALSE(k7->getUserAt(2).has_value());
    EXPECT_TRUE(k7->isEncryptionEnabled());

    NSHUser held = *k7->getUserAt(0);
    service.removeDrive("K7", false);
    drive.users = {};
    drive.answers[v::kGetUsers] = {};
    service.addDrive(drive, false);
    service.push(v::kUserListChanged, {"K7"});
    ASSERT_TRUE(pump([&] { return k7->getUserCount() == 0; }));
    EXPECT_FALSE(k7->isEncryptionEnabled());
    EXPECT_EQ(held.getName(), "admin");
}

// Names a user typed reach the drive in the windows' narrow (ANSI) form and come back as the drive
// keeps them; names the system made come as UTF-8. Both read back as the characters typed.
TEST_F(DeviceModelTest, TypedNamesReadBackInEitherFormAsTheirCharacters)
{
    struct Case {
        const char* id;
        std::string received;
        std::string shown;
    } cases[] = {
        {"N1", "M\xFCll", "M\u00FCll"},            // ANSI, as the panels and dialogs send it
        {"N2", "M\u00FCll", "M\u00FCll"},          // UTF-8
        {"N3", "\u4E2D", "\u4E2D"},                // UTF-8 with no ANSI form
        {"N4", "\xC9t\xE9", "\u00C9t\u00E9"},    // ANSI bytes that are not UTF-8
        {"N5", "a\x81", "a\uFFFD"},               // neither: the byte Windows-1252 leaves out
    };
    for (const Case& c : cases) {
        auto drive = standardDrive(v::kTypeK7Enterprise, c.id);
        drive.answers[v::kGetDeviceName] = {c.received};
        drive.users = {{"1", {"1", c.received}}};
        drive.answers[v::kGetUsers] = {"1"};
        service.addDrive(drive, false);
    }
    startRegistered();
    ASSERT_TRUE(pump([&] {
        for (const Case& c : cases) {
            auto* k7 = dynamic_cast<NSHK7Enterprise*>(controller->findDevice(c.id));
            if (!k7 || !k7->isReady() || k7->getUserCount() != 1 || k7->getUserAt(0)->getName().empty())
                return false;
        }
        return true;
    }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto* k7 = dynamic_cast<NSHK7Enterprise*>(controller->findDevice(c.id));
        ASSERT_NE(k7, nullptr);
        EXPECT_EQ(k7->getName(), c.shown);
        ASSERT_EQ(k7->getUserCount(), 1);
        EXPECT_EQ(k7->getUserAt(0)->getName(), c.shown);
    }
}

TEST_F(DeviceModelTest, ADriveRemovedBeforeItWasReady)
{
    service.addDrive(standardDrive(v::kTypeZephyrMeld, "Z1"), false);
    service.setHoldAnswers(true);
    startRegistered();
    ASSERT_TRUE(pump([&] { return controller->getDeviceCount() == 1; }));
    service.removeDrive("Z1");
    ASSERT_TRUE(pump([&] { return controller->getDeviceCount() == 0; }));
    EXPECT_EQ(view.calls, std::vector<std::string>{"remove:Z1"});
    // Answers still on their way find no object; the program's root tells the service.
    service.releaseAll();
    settle();
    EXPECT_EQ(controller->getDeviceCount(), 0);
}

TEST_F(DeviceModelTest, RemovingTheSelectedDriveClearsTheSelectionAtOnce)
{
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U1"), false);
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U2"), false);
    startRegistered();
    ASSERT_TRUE(pump([&] { return controller->getReadyDeviceCount() == 2; }));
    NSHDevice* selected = view.getSelectedDevice();
    ASSERT_NE(selected, nullptr);
    std::string id = selected->getId();
    service.removeDrive(id);
    ASSERT_TRUE(pump([&] { return controller->getDeviceCount() == 1; }));
    EXPECT_EQ(view.getSelectedDevice(), nullptr);
}

TEST_F(DeviceModelTest, EventActionsGoThroughTheLauncher)
{
    service.addDrive(standardDrive(v::kTypeZephyrMeld, "Z1"), false);
    launcher.eventActions["Z1|Event_ButtonClicked|not_encrypted"] = {"com.Nemro.EventsActions.CustomAction",
                                                                     "/usr/bin/true"};
    startRegistered();
    ASSERT_TRUE(pump([&] { return view.count("add:Z1") == 1; }));
    NSHDevice* device = controller->findDevice("Z1");
    ASSERT_EQ(device->getEventCount(), 2);
    auto asked = launcher.named("GetEventAction");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], (std::vector<std::string>{"GetEventAction", "Z1", "Event_ButtonClicked", "not_encrypted"}));
    EXPECT_EQ(asked[1][2], "Event_ButtonClicked_Long");
    NSHEvent* click = device->getEventAt(0);
    EXPECT_EQ(click->getActionId(), "com.Nemro.EventsActions.CustomAction");
    EXPECT_EQ(click->getOption(), "/usr/bin/true");
    EXPECT_EQ(click->getLabel(), "Button click:");
    // The launcher failed for the long click: both texts empty.
    EXPECT_EQ(device->getEventAt(1)->getActionId(), "");

    click->execute();
    EXPECT_EQ(launcher.commands.back(),
              (std::vector<std::string>{"ExecuteForEvent", "Z1", "Event_ButtonClicked", "", "2"}));

    // A refused store keeps the earlier pair; an accepted one takes the new one.
    launcher.refuseSet = true;
    EXPECT_FALSE(click->setAction("com.nemro.EventsActions.storagehub", "ShowInfo"));
    EXPECT_EQ(click->getActionId(), "com.Nemro.EventsActions.CustomAction");
    launcher.refuseSet = false;
    EXPECT_TRUE(click->setAction("", ""));
    EXPECT_EQ(click->getActionId(), "");
    EXPECT_EQ(launcher.commands.back(),
              (std::vector<std::string>{"SetEventAction", "Z1", "Event_ButtonClicked", "", ""}));
}

TEST_F(DeviceModelTest, AnEncryptedK7AsksForItsEventsWithTheStateOfItsUsers)
{
    // The users answer comes last: the events wait for it, then ask with "encrypted".
    service.addDrive(standardDrive(v::kTypeK7Enterprise, "K7"), false);
    service.withhold(v::kGetUsers, "K7");
    startRegistered();
    ASSERT_TRUE(pump([&] { return view.count("code:5") == 1; }));
    settle();
    EXPECT_TRUE(launcher.named("GetEventAction").empty());
    service.answerRequest(service.requestsNamed(v::kGetUsers, "K7").at(0), v::resultName(v::kGetUsers), {"1", "3"});
    ASSERT_TRUE(pump([&] { return view.count("add:K7") == 1; }));
    auto asked = launcher.named("GetEventAction");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0][3], "encrypted");
    EXPECT_EQ(asked[1][3], "encrypted");
    EXPECT_EQ(asked[1][2], "Event_ButtonClicked_Long");

    controller->findDevice("K7")->getEventAt(0)->execute();
    EXPECT_EQ(launcher.commands.back()[3], "encrypted");
}

TEST_F(DeviceModelTest, AServiceRestartIsFollowedByOneNewRegistration)
{
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U1"), false);
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U2"), false);
    startRegistered();
    ASSERT_TRUE(pump([&] { return controller->getReadyDeviceCount() == 2; }));
    watchTimer().fire();
    settle();
    EXPECT_EQ(service.requestsNamed(v::kSendMePresentDevices).size(), 1u);
    EXPECT_EQ(view.count("registeredAgain"), 0u);

    // The service restarts without U2 and with a new drive U3.
    service.stop();
    watchTimer().fire();
    service.removeDrive("U2", false);
    service.start();
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U3"), false);
    watchTimer().fire();
    ASSERT_TRUE(pump([&] { return controller->findDevice("U3") && controller->findDevice("U3")->isReady(); }));
    ASSERT_TRUE(pump([&] { return controller->findDevice("U2") == nullptr; }));
    settle();
    EXPECT_NE(controller->findDevice("U1"), nullptr);
    EXPECT_EQ(view.count("add:U1"), 1u);
    EXPECT_EQ(view.count("remove:U2"), 1u);
    EXPECT_EQ(service.registrationCount(), 1u);
    // The view is told once that the program registered with a new service process.
    EXPECT_EQ(view.count("registeredAgain"), 1u);
    // One request for the present drives before the restart, one after; one more tick of an
    // unchanged pipe asks nothing again.
    EXPECT_EQ(service.requestsNamed(v::kSendMePresentDevices).size(), 2u);
    watchTimer().fire();
    settle();
    EXPECT_EQ(service.requestsNamed(v::kSendMePresentDevices).size(), 2u);

    // Notifications of the new service arrive once.
    size_t names = service.requestsNamed(v::kGetDeviceName, "U1").size();
    service.push(v::kDeviceNameChanged, {"U1"});
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kGetDeviceName, "U1").size() > names; }));
    settle();
    EXPECT_EQ(service.requestsNamed(v::kGetDeviceName, "U1").size(), names + 1);
}

// While no service watches, the drives change: a k7 is replugged and comes back locked, a drive is
// renamed, gets another disk number and size and loses its eco management, a button drive its
// buzzer, and another drive takes the identifier of one the program keeps. The new service's
// answer to the registration has every kept drive asked again for everything its kind waits for,
// and the drive of another kind made anew.
TEST_F(DeviceModelTest, ANewServiceIsAskedAgainForEverythingOfEachKeptDrive)
{
    service.addDrive(standardDrive(v::kTypeK7Enterprise, "K7"), false);
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U1"), false);
    service.addDrive(standardDrive(v::kTypeUsb3ComboDeviceWithButton, "B1"), false);
    service.addDrive(standardDrive(v::kTypeUsb3Device, "SWAP"), false);
    startRegistered();
    ASSERT_TRUE(pump([&] { return controller->getReadyDeviceCount() == 4; }));
    ASSERT_FALSE(controller->findDevice("K7")->isLocked());

    service.stop();
    watchTimer().fire();
    ScriptedDrive k7 = standardDrive(v::kTypeK7Enterprise, "K7");
    k7.answers[v::kGetLockStatus] = {"1"};
    ScriptedDrive u1 = standardDrive(v::kTypeUsb3Device, "U1");
    u1.answers[v::kGetDeviceName] = {"Renamed"};
    u1.answers[v::kIsEcoManagementSupported] = {"2"};
    // Replugged after another drive took its disk number: its volumes and a format go to this one.
    u1.answers[v::kGetDiskNumber] = {"5"};
    u1.answers[v::kGetDeviceSize] = {"2000398934016"};
    ScriptedDrive b1 = standardDrive(v::kTypeUsb3ComboDeviceWithButton, "B1");
    b1.answers[v::kBuzzerSupported] = {"2"};
    ScriptedDrive swap = standardDrive(v::kTypeK7Enterprise, "SWAP");
    swap.answers[v::kGetLockStatus] = {"1"};
    for (const ScriptedDrive& changed : {k7, u1, b1, swap}) {
        service.removeDrive(changed.id, false);
        service.addDrive(changed, false);
    }
    service.start();
    watchTimer().fire();
    ASSERT_TRUE(pump([&] {
        auto* swapped = dynamic_cast<NSHK7Enterprise*>(controller->findDevice("SWAP"));
        return controller->findDevice("K7")->isLocked() && swapped && swapped->isReady();
    }));
    settle();

    EXPECT_EQ(view.count("registeredAgain"), 1u);
    NSHDevice* usb = controller->findDevice("U1");
    EXPECT_EQ(usb->getName(), "Renamed");
    EXPECT_FALSE(usb->isEcoManagementSupported());
    EXPECT_EQ(usb->getDiskNumber(), 5);
    EXPECT_EQ(usb->getSize(), 2000398934016u);
    EXPECT_FALSE(controller->findDevice("B1")->isBuzzerSupported());
    NSHDevice* swapped = controller->findDevice("SWAP");
    EXPECT_EQ(swapped->getDeviceType(), v::kTypeK7Enterprise);
    EXPECT_EQ(swapped->getModel(), "k7 Enterprise");
    EXPECT_EQ(swapped->getProductId(), 0);
    EXPECT_TRUE(swapped->hasFeature(v::kLockFeatures));
    EXPECT_TRUE(swapped->isLocked());
    // The view saw the old drive go and the new one come; the kept ones stayed.
    EXPECT_EQ(view.count("remove:SWAP"), 1u);
    EXPECT_EQ(view.count("add:SWAP"), 2u);
    for (const char* id : {"K7", "U1", "B1"}) {
        EXPECT_EQ(view.count(std::string("remove:") + id), 0u) << id;
        EXPECT_EQ(view.count(std::string("add:") + id), 1u) << id;
    }
    EXPECT_EQ(controller->getDeviceCount(), 4);
}

// The service's kept connection to the program ends (it cut the program off, or ended): what it
// wrote last may be lost, so the program registers again and each proxy asks again what it has no
// answer to yet, and its name; a drive becomes ready once, whichever answer comes first.
TEST_F(DeviceModelTest, AProgramThatMayHaveLostTextsOfTheServiceRegistersAndAsksAgain)
{
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U1"), false);
    service.withhold(v::kGetDeviceSize);
    startRegistered();
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kGetDeviceSize, "U1").size() == 1; }));
    settle();
    ASSERT_FALSE(controller->findDevice("U1")->isReady());
    const size_t names = service.requestsNamed(v::kGetDeviceName, "U1").size();
    const size_t registrations = service.requestsNamed(v::kSendMePresentDevices).size();

    nsh::ipc::closeLastingConnections();
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kGetDeviceSize, "U1").size() == 2; }));
    settle();
    EXPECT_EQ(service.requestsNamed(v::kSendMePresentDevices).size(), registrations + 1);
    EXPECT_EQ(service.requestsNamed(v::kGetDeviceName, "U1").size(), names + 1);
    EXPECT_EQ(service.requestsNamed(v::kGetDeviceInfo, "U1").size(), 1u); // answered: not asked again
    EXPECT_EQ(service.registrationCount(), 1u);

    for (const ScriptedRequest& request : service.requestsNamed(v::kGetDeviceSize, "U1"))
        service.answerRequest(request, v::resultName(v::kGetDeviceSize), {"1000204886016"});
    ASSERT_TRUE(pump([&] { return controller->findDevice("U1")->isReady(); }));
    settle();
    EXPECT_EQ(view.count("add:U1"), 1u);
}

// A first query the service never answers (it may have dropped it while the user's other
// processes filled their share of its queues): the drive asks again what it has no answer to after
// the watch's long wait, not before, and again after another; once answered it is ready.
TEST_F(DeviceModelTest, ADriveWhoseFirstQueryIsNeverAnsweredAsksAgainAfterALongWait)
{
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U1"), false);
    service.withhold(v::kGetDeviceSize);
    startRegistered();
    ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kGetDeviceSize, "U1").size() == 1; }));
    settle();
    const size_t infos = service.requestsNamed(v::kGetDeviceInfo, "U1").size();
    for (size_t asked = 1; asked <= 2; ++asked) {
        for (unsigned tick = 1; tick < kUnansweredAskAgainTicks; ++tick)
            watchTimer().fire();
        settle();
        EXPECT_EQ(service.requestsNamed(v::kGetDeviceSize, "U1").size(), asked);
        watchTimer().fire();
        ASSERT_TRUE(pump([&] { return service.requestsNamed(v::kGetDeviceSize, "U1").size() == asked + 1; }));
    }
    settle();
    EXPECT_EQ(service.requestsNamed(v::kGetDeviceInfo, "U1").size(), infos); // answered: not asked again
    const ScriptedRequest last = service.requestsNamed(v::kGetDeviceSize, "U1").back();
    service.answerRequest(last, v::resultName(v::kGetDeviceSize), {"1000204886016"});
    ASSERT_TRUE(pump([&] { return controller->findDevice("U1")->isReady(); }));
    // Ready, it asks nothing more however long the watch goes on.
    for (unsigned tick = 0; tick < kUnansweredAskAgainTicks; ++tick)
        watchTimer().fire();
    settle();
    EXPECT_EQ(service.requestsNamed(v::kGetDeviceSize, "U1").size(), 3u);
    EXPECT_EQ(view.count("add:U1"), 1u);
}

// The service is killed and started again before the pipe's watch looks: the program, told that
// its kept connection ended, registers again while it still counts itself registered, and the new
// service process answers. That answer is a restart's evidence (a pipe other than the last one's):
// the registration counts anew and the list is reconciled, so a drive the new service lacks goes.
TEST_F(DeviceModelTest, ARegistrationAskedAgainThatANewServiceAnswersReconcilesTheList)
{
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U1"), false);
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U2"), false);
    startRegistered();
    ASSERT_TRUE(pump([&] { return controller->getReadyDeviceCount() == 2; }));
    settle();
    const uint64_t before = controller->registrationCount();

    service.stop();
    nsh::ipc::closeLastingConnections();
    settle();
    service.removeDrive("U2", false);
    service.start();
    registrationTimer().fire();
    ASSERT_TRUE(pump([&] { return controller->findDevice("U2") == nullptr; }));
    settle();
    EXPECT_NE(controller->findDevice("U1"), nullptr);
    EXPECT_EQ(controller->registrationCount(), before + 1);
    EXPECT_EQ(view.count("registeredAgain"), 1u);
    EXPECT_EQ(view.count("remove:U2"), 1u);
}

// A drive that leaves while a request to it is on its way draws "Error_NoSuchObject": that drive
// goes, and only it; the same service process is not taken for a new one.
TEST_F(DeviceModelTest, NoSuchObjectForAKnownDriveRemovesOnlyThatDrive)
{
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U1"), false);
    service.addDrive(standardDrive(v::kTypeUsb3Device, "U2"), false);
    startRegistered();
    ASSERT_TRUE(pump([&] { return controller->getReadyDeviceCount() == 2; }));
    const size_t u1Names = service.requestsNamed(v::kGetDeviceName, "U1").size();
    // U2 leaves without its announcement having come yet.
    service.removeDrive("U2", false);
    controller->findDevice("U2")->requestName();
    ASSERT_TRUE(pump([&] { return controller->findDevice("U2") == nullptr; }));
    registrationTimer().fire();
    watchTimer().fire();
    settle();
    EXPECT_EQ(view.count("remove:U2"), 1u);
    EXPECT_EQ(controller->getDeviceCount(), 1);
    EXPECT_TRUE(controller->isRegistered());
    EXPECT_EQ(view.count("registeredAgain"), 0u);
    EXPECT_EQ(service.registrationCount(), 1u);
    EXPECT_EQ(service.requestsNamed(v::kSendMePresentDevices).size(), 1u);
    EXPECT_EQ(service.requestsNamed(v::kGetDeviceName, "U1").size(), u1Names); // U1 is not asked again
}

TEST(NSHTextTest, ProductIdentifiersAreReadWithinBounds)
{
    struct Case {
        const char* text;
        int32_t expected;
    } cases[] = {{"4159", 4159},       {"  -12abc", -12},         {"abc", 0},   {"", 0},
                 {"+7", 7},            {"99999999999", INT32_MAX}, {"-99999999999999999999", INT32_MIN},
                 {"2147483647", INT32_MAX}};
    for (const auto& c : cases)
        EXPECT_EQ(parseLeadingInt32(c.text), c.expected) << c.text;
}

TEST(NSHTextTest, ModelNames)
{
    std::pair<const char*, const char*> cases[] = {
        {"k7 E", "k7 Enterprise"}, {"k7", "k7 Tetra"},     {"Bay4 E", "Bay4 Enterprise"},
        {"Bay2 E", "Bay2 Enterprise"}, {"k7 Tetra", "k7 Tetra"}, {"Bay2", "Bay2"}};
    for (const auto& [reported, stored] : cases)
        EXPECT_EQ(NSHDevice::mapModelName(reported), stored);
}

TEST(PasswordStrengthTest, Scores)
{
    struct Case {
        std::u16string password;
        uint16_t score;
    } cases[] = {
        {u"", 1},   {u"abc", 2},  {u"aaaa", 1}, {u"aBC", 4},
        // 8 characters of three classes: requirements 8 - 3 = 5.
        {u"Abcdefg1", 8 * 4 + 2 * 5 + (8 - 1) * 2 + (8 - 6) * 2 + 4 - 2 * 5 - 3 * 5},
        // A symbol scores 6 beside the length bonus; a lone letter scores the length bonus less
        // the letters-only penalty.
        {u"!", 1 * 4 + 6},
        {u"a", 1 * 4 - 1},
        // The same characters, the digits apart and then side by side: the run of two digits costs 2.
        // Length 5 * 4, symbols 3 * 6, characters inside 3 * 2, digits 2 * 4, repeats of "!" -3 * 2.
        {u"!1!9!", 5 * 4 + 3 * 6 + 3 * 2 + 2 * 4 - 3 * 2},
        {u"!19!!", 5 * 4 + 3 * 6 + 3 * 2 + 2 * 4 - 3 * 2 - 2},
        // A run of four digits: three consecutive digits cost 2 each and its two ascending
        // sequences ("123", "234") 3 each. Length 5 * 4, characters inside 3 * 2, the lower-case
        // letter's mix bonus (5 - 1) * 2, digits 4 * 4.
        {u"a1234", 5 * 4 + 3 * 2 + (5 - 1) * 2 + 4 * 4 - 2 * 3 - 3 * 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(passwordStrengthScore(c.password), c.score) << std::string(c.password.begin(), c.password.end());
}

} // namespace
