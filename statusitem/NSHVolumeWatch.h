// The volumes of the ready drives' disks, kept up to date on a worker so that the tray menu is
// built from them at once: a drive that answers slowly delays its own list, never the GUI thread.
// Asked for fresh lists when a drive arrives, when a lock state changes and on the status item's
// periodic check; asks that come while a listing runs are served by one more run after it.
#pragma once

#include "ui/NSHDiskWork.h"
#include "statusitem/NSHTrayMenu.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class NSHVolumeWatch {
public:
    // LISTER runs on the worker, once for all the disks of a refresh; CHANGED on the owner's thread
    // when a listing differs from the one kept.
    NSHVolumeWatch(NSHDisksLister lister, std::function<void()> changed);
    // The running listing stops at its next disk; the object does not wait for it.
    ~NSHVolumeWatch();
    NSHVolumeWatch(const NSHVolumeWatch&) = delete;
    NSHVolumeWatch& operator=(const NSHVolumeWatch&) = delete;

    // Lists these disks afresh; the lists of other disks are let go.
    void refresh(std::vector<int> disks);
    // The disk's volumes as last listed; none when not listed yet.
    NSHVolumeListing listingOf(int disk) const;
    // What the tray menu reads the volumes with.
    NSHVolumeLister lister() const
    {
        return [this](int disk) { return listingOf(disk); };
    }
    bool isListing() const { return m_work.isBusy(); }
    // For a lock's dismount, which a listing would hold up by opening the volumes it lets go:
    // `then` runs on the owner's thread once no listing runs (at once when none does), and from
    // this call until release() no listing starts; asks meanwhile are served after the release.
    void holdThen(std::function<void()> then);
    // Ends the hold; a `then` still waiting is dropped.
    void release();
    bool isHeld() const { return m_held; }

private:
    void startListing();
    void listed(const std::map<int, NSHVolumeListing>& listings);

    NSHDisksLister m_lister;
    std::function<void()> m_changed;
    std::map<int, NSHVolumeListing> m_listings;
    std::vector<int> m_wanted;
    bool m_again = false;
    bool m_held = false;
    std::function<void()> m_afterListing;
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    // Last, so that its end is dropped before the rest of the object goes.
    NSHDiskWork m_work;
};
