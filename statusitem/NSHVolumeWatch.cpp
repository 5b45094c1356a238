// The volume lists: one listing at a time on the disk worker, its result taken on the GUI thread.
#include "statusitem/NSHVolumeWatch.h"

#include <algorithm>
#include <utility>

NSHVolumeWatch::NSHVolumeWatch(NSHDisksLister lister, std::function<void()> changed)
    : m_lister(std::move(lister)), m_changed(std::move(changed))
{
}

NSHVolumeWatch::~NSHVolumeWatch()
{
    *m_stop = true;
}

void NSHVolumeWatch::refresh(std::vector<int> disks)
{
    std::sort(disks.begin(), disks.end());
    disks.erase(std::unique(disks.begin(), disks.end()), disks.end());
    disks.erase(std::remove_if(disks.begin(), disks.end(), [](int disk) { return disk < 0; }), disks.end());
    m_wanted = std::move(disks);
    if (m_work.isBusy() || m_held) {
        m_again = true;
        return;
    }
    startListing();
}

NSHVolumeListing NSHVolumeWatch::listingOf(int disk) const
{
    auto found = m_listings.find(disk);
    return found == m_listings.end() ? NSHVolumeListing{} : found->second;
}

void NSHVolumeWatch::startListing()
{
    m_again = false;
    auto listings = std::make_shared<std::map<int, NSHVolumeListing>>();
    auto done = [this, listings] { listed(*listings); };
    if (!m_lister) {
        listed({});
        return;
    }
    m_work.start(
        [lister = m_lister, disks = m_wanted, stop = m_stop, listings] { *listings = lister(disks, *stop); },
        std::move(done));
}

void NSHVolumeWatch::listed(const std::map<int, NSHVolumeListing>& listings)
{
    // Disks still wanted keep their last list until a listing of them has come back.
    std::map<int, NSHVolumeListing> kept;
    for (int disk : m_wanted) {
        auto fresh = listings.find(disk);
        if (fresh != listings.end())
            kept[disk] = fresh->second;
        else if (auto old = m_listings.find(disk); old != m_listings.end())
            kept[disk] = old->second;
    }
    bool changed = kept != m_listings;
    m_listings = std::move(kept);
    if (auto then = std::exchange(m_afterListing, nullptr))
        then();
    if (m_again && !m_held)
        startListing();
    if (changed && m_changed)
        m_changed();
}

void NSHVolumeWatch::holdThen(std::function<void()> then)
{
    m_held = true;
    if (m_work.isBusy()) {
        m_afterListing = std::move(then);
        return;
    }
    m_afterListing = nullptr;
    then();
}

void NSHVolumeWatch::release()
{
    m_held = false;
    m_afterListing = nullptr;
    if (m_again && !m_work.isBusy())
        startListing();
}
