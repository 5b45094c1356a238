// Name resolution of the machine's object names.
#include "simulator/machine/NameTable.h"

#include "simulator/CaseText.h"

namespace nsh::simulator {

namespace {

// A link chain longer than this is a loop.
constexpr int kMaxLinkHops = 32;

} // namespace

NameTable::NameTable()
{
    addLink(L"\\DosDevices", L"\\GLOBAL??");
    addLink(L"\\??", L"\\GLOBAL??");
    addLink(L"\\GLOBAL??\\Global", L"\\GLOBAL??");
}

std::wstring NameTable::key(std::wstring_view name)
{
    return upperText(name);
}

std::wstring NameTable::kernelName(std::wstring_view path)
{
    if (startsWithNoCase(path, L"\\\\.\\") || startsWithNoCase(path, L"\\\\?\\"))
        return L"\\GLOBAL??\\" + std::wstring(path.substr(4));
    return std::wstring(path);
}

std::wstring NameTable::canonical(std::wstring_view name)
{
    std::wstring full(name);
    for (std::wstring_view prefix : {std::wstring_view(L"\\DosDevices\\"), std::wstring_view(L"\\??\\")})
        if (startsWithNoCase(full, prefix)) {
            full = L"\\GLOBAL??\\" + full.substr(prefix.size());
            break;
        }
    // A name made through "\GLOBAL??\Global" ("\DosDevices\Global\TELMUDRV") is made in "\GLOBAL??".
    static constexpr std::wstring_view kGlobal = L"\\GLOBAL??\\Global\\";
    while (startsWithNoCase(full, kGlobal))
        full = L"\\GLOBAL??\\" + full.substr(kGlobal.size());
    return full;
}

static bool wellFormed(std::wstring_view name)
{
    return name.size() >= 2 && name.size() <= 1024 && name.front() == L'\\' && name.back() != L'\\'
        && name.find(L"\\\\") == std::wstring_view::npos;
}

bool NameTable::addDevice(const std::wstring& name, std::shared_ptr<DeviceLayer> device)
{
    std::wstring full = canonical(name);
    if (!device || !wellFormed(full) || m_entries.count(key(full)))
        return false;
    m_entries.emplace(key(full), Entry{full, std::move(device), {}});
    return true;
}

bool NameTable::addLink(const std::wstring& link, const std::wstring& target)
{
    // The target is stored as given and need not exist: resolve() follows it at lookup time, so a
    // link may be made before its device.
    std::wstring full = link == L"\\DosDevices" || link == L"\\??" ? link : canonical(link);
    if (!wellFormed(full) || !wellFormed(target) || m_entries.count(key(full)))
        return false;
    m_entries.emplace(key(full), Entry{full, nullptr, target});
    return true;
}

void NameTable::remove(const std::wstring& name)
{
    m_entries.erase(key(canonical(name)));
}

void NameTable::removeDevice(const std::shared_ptr<DeviceLayer>& device)
{
    // The keys are copied out first, because erasing entries while walking them would invalidate
    // the walk.
    std::vector<std::wstring> names;
    for (const auto& [k, e] : m_entries)
        if (e.device == device)
            names.push_back(k);
    // The device's names go, and the links that name one of them.
    for (const auto& k : names) {
        m_entries.erase(k);
        for (auto it = m_entries.begin(); it != m_entries.end();)
            it = !it->second.device && key(it->second.link) == k ? m_entries.erase(it) : std::next(it);
    }
}

bool NameTable::resolve(const std::wstring& rawName, Resolved& resolved) const
{
    std::wstring name = rawName;
    // A name that passes through 32 links still reaches its device in the last round; a longer
    // chain or a loop ends in false.
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        std::wstring upper = key(name);
        // The longest known prefix that ends at a component boundary.
        size_t end = upper.size();
        const Entry* found = nullptr;
        for (;;) {
            auto it = m_entries.find(upper.substr(0, end));
            if (it != m_entries.end()) {
                found = &it->second;
                break;
            }
            // Drops the last component and tries again. The search starts before end, so the
            // backslash found in the previous round is not found twice; a cut at 0 leaves no name
            // to look up.
            size_t cut = upper.rfind(L'\\', end - 1);
            if (cut == std::wstring::npos || cut == 0)
                return false;
            end = cut;
        }
        if (found->device) {
            resolved.device = found->device;
            resolved.name = found->name;
            resolved.rest = name.substr(end);
            return true;
        }
        name = found->link + name.substr(end);
    }
    return false;
}

std::vector<std::pair<std::wstring, std::wstring>> NameTable::entries() const
{
    std::vector<std::pair<std::wstring, std::wstring>> list;
    for (const auto& [k, e] : m_entries)
        list.emplace_back(e.name, e.device ? std::wstring(L"device") : e.link);
    return list;
}

} // namespace nsh::simulator
