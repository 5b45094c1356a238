// What the panels' window tests share: showing a drive's panel as a user does, through the device
// list and the tool strip.
#pragma once

#include "app/NSHMainWindow.h"
#include "devicemodel/NSHDevice.h"
#include "app/support/GuiFixture.h"
#include "panels/NSHInfoPanel.h"

#include <string>

namespace nsh::test {

// Selects the drive (unless it is selected), then the tool; true once the panel is current.
inline bool showPanel(GuiFixture& fixture, NSHMainWindow* window, const std::string& id, int tool)
{
    auto selected = [&] {
        NSHDevice* device = window->getSelectedDevice();
        return device && device->getId() == id;
    };
    if (!selected()) {
        window->selectDevice(id);
        if (!fixture.pump(selected))
            return false;
        fixture.settle();
    }
    window->selectTool(tool);
    if (!fixture.pump([&] { return window->getCurrentPanel() == tool; }))
        return false;
    fixture.settle();
    // The drive's free space is read on a worker: the panel is whole once it is in.
    return fixture.pump([&] { return !window->getInfoPanel()->isReadingVolumes(); });
}

} // namespace nsh::test
