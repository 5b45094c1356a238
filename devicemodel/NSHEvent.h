// One button event of a drive with the action the user chose for it; the action is read, stored
// and run through the launcher, which keeps the per-user settings.
#pragma once

#include <optional>
#include <string>

class NSHDevice;

inline constexpr const char* kStateEncrypted = "encrypted";
inline constexpr const char* kStateNotEncrypted = "not_encrypted";

// What a run of an event's action needs, taken on the GUI thread so that a worker thread runs it
// without touching the proxy (which a later answer may change or free).
struct NSHEventRun {
    std::string deviceId;
    std::string eventName;
    std::string state;
    std::string disk;
};

// A second reading of an event's stored action (the first found no launcher, with no console user,
// say): taken on the GUI thread, read on a worker, taken back on the GUI thread.
struct NSHStoredActionRead {
    std::string deviceId;
    std::string eventName;
    std::string state;
    // The action and option shown when the read was taken; a change made meanwhile is kept.
    std::string shownAction;
    std::string shownOption;
    bool read = false;
    std::string action;
    std::string option;
};

class NSHEvent {
public:
    // Asks the launcher for the stored action with `state`; without a state the question is put
    // off until the owner knows the drive's encryption state (refreshAction).
    NSHEvent(std::string name, NSHDevice* device, std::optional<std::string> state);
    virtual ~NSHEvent() = default;
    NSHEvent(const NSHEvent&) = delete;
    NSHEvent& operator=(const NSHEvent&) = delete;

    const std::string& getName() const { return m_name; }
    // The translated "Button click:" or "Button long click:"; any other name unchanged.
    std::string getLabel() const;
    const std::string& getActionId() const { return m_actionId; }
    const std::string& getAction() const { return m_actionId; }
    const std::string& getOption() const { return m_option; }
    void setActionId(const std::string& action) { m_actionId = action; }
    void setOption(const std::string& option) { m_option = option; }
    NSHDevice* getDevice() const { return m_device; }
    const std::string& getDeviceId() const;
    // True once the stored action was asked for.
    bool isActionKnown() const { return m_actionKnown; }
    // The last question for the stored action got no answer (no launcher, no console user): what
    // the event shows may not be what is stored.
    bool isActionReadFailed() const { return m_actionReadFailed; }

    // Asks the launcher again with the state word; both texts empty when it fails.
    void refreshAction(const std::string& state);
    // The read of the stored action with the state word last asked with; nothing until the action
    // was asked for once.
    std::optional<NSHStoredActionRead> prepareActionRead() const;
    // Asks the launcher; any thread.
    static void readStoredAction(NSHStoredActionRead& read);
    // Takes what the read brought, unless it failed or the action changed meanwhile; a failed read
    // of the shown action marks it as not read.
    void takeStoredAction(const NSHStoredActionRead& read);
    // Stores the pair through the launcher; when the launcher refuses, the event keeps its earlier
    // action and option and the answer is false.
    bool setAction(const std::string& action, const std::string& option);
    // The values a run needs, read now (GUI thread).
    NSHEventRun prepareRun() const;
    // Runs the stored action through the launcher ("ExecuteForEvent"); any thread.
    static void run(const NSHEventRun& run);
    // prepareRun and run on the calling thread.
    void execute() const;

private:
    std::string m_name;
    std::string m_actionId;
    std::string m_option;
    NSHDevice* m_device;
    bool m_actionKnown = false;
    bool m_actionReadFailed = false;
    std::string m_state;
};
