// The formatting worker's host in a windowed program: each call of the worker is handed to the GUI
// thread (through the task queue of the thread that made the host) and the worker waits for its
// answer there. Once closed, waiting and later calls return at once (No, nothing shown).
#pragma once

#include "security/NSHFormat.h"

#include <functional>
#include <memory>
#include <string>

class NSHGuiFormatHost final : public NSHFormatHost {
public:
    struct Handlers {
        std::function<void(const std::string&)> inform;
        std::function<bool(const std::string& reason)> askReformat;
        std::function<void()> openDiskManagement;
        std::function<void(const std::string& deviceId, bool formatted)> formatEnded;
    };

    // On the GUI thread.
    explicit NSHGuiFormatHost(Handlers handlers);
    ~NSHGuiFormatHost() override;
    // On the GUI thread: no handler runs from now on.
    void close();

    void inform(const std::string& message) override;
    bool askReformat(const std::string& reason) override;
    void openDiskManagement() override;
    void formatEnded(const std::string& deviceId, bool formatted) override;

private:
    struct Core;
    // Runs the task on the GUI thread and waits for it; false when it did not run.
    bool callOnGuiThread(std::function<void()> task);
    std::shared_ptr<Core> m_core;
};
