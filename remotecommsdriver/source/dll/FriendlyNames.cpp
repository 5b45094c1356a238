// Marking an eSATA disk's friendly name with the package's prefix, its model and method, and
// giving the disk its name back when the filter is removed.
#include "remotecommsdriver/source/dll/CoInstaller.h"

namespace telmucin {

using namespace nsh::setup;
using nsh::registry::Value;

namespace {

// Limits the core cut out of a current name. A core that comes from the model is not shortened by
// it.
constexpr size_t kCoreChars = 63;
// Limits the rebuilt name with its marker. A longer one is refused, not cut: 127 characters pass
// and 128 fail.
constexpr size_t kRevertChars = 127;

// Leaves name untouched when it returns false, which happens both for an unreadable property and
// for a value that is not a string.
bool readName(HDEVINFO set, SP_DEVINFO_DATA* element, std::wstring& name)
{
    Value value;
    if (!SetupDiGetDeviceRegistryPropertyW(set, element, SPDRP_FRIENDLYNAME, value, kListBytes))
        return false;
    const auto* text = value.asString();
    if (!text)
        return false;
    name = *text;
    return true;
}

// May return text.size(), which is still a valid start for substr and gives an empty string.
size_t skipBlanks(const std::wstring& text, size_t at)
{
    while (at < text.size() && text[at] == L' ')
        ++at;
    return at;
}

// The routine argument only labels the trace lines. The stored name is cut to kNameWriteChars.
bool writeName(HDEVINFO set, SP_DEVINFO_DATA* element, const std::wstring& name, const char* routine)
{
    const Value value = Value::string(name.substr(0, kNameWriteChars));
    if (!SetupDiSetDeviceRegistryPropertyW(set, element, SPDRP_FRIENDLYNAME, &value)) {
        uint32_t error = GetLastError();
        tmcin_print(kTraceErrors, "TELMU %s SetupDiSetDeviceRegistryProperty( %s ) %u%s\n", routine,
                    narrow(name).c_str(), error, tmcin_error_text(error).c_str());
        return false;
    }
    // The size shown is that of the stored value in two-byte characters with its terminator: 10
    // characters give (10 + 1) * 2 = 22.
    tmcin_print(kTraceNames, "TELMU %s %s (%u)\n", routine, narrow(name).c_str(),
                static_cast<unsigned>((value.asString()->size() + 1) * 2));
    return true;
}

} // namespace

// The core of the name comes from the model if there is one, otherwise from the current name,
// otherwise it is "Disk Drive". With model "ABC 500", second "S1" and tag "SDV" the result is the
// prefix followed by "ABC 500 (S1) [SDV]". A null or empty second or tag leaves out its brackets.
std::wstring tmcin_marked_name(const std::wstring* current, const std::wstring* model, const std::wstring* second,
                               const std::wstring* tag)
{
    const CoInstallerState& s = state();
    std::wstring name;
    std::wstring core;
    bool haveCore = false;
    if (model && !model->empty()) {
        core = *model;
        haveCore = true;
    } else if (current) {
        // The marker is looked for first and the prefix only if it is absent. The text before and
        // including the match is dropped, so a name that already carries the prefix does not gain
        // a second one.
        size_t at = current->find(s.esataMarker);
        size_t skip = s.esataMarker.size();
        if (at == std::wstring::npos) {
            at = current->find(s.namePrefix);
            skip = s.namePrefix.size();
        }
        if (at != std::wstring::npos) {
            const std::wstring rest = current->substr(skipBlanks(*current, at + skip));
            // The core ends before the bus word: "ABC 500 SCSI Disk Device" gives "ABC 500". The
            // other words are tried in turn only while none has been found, and with no match end
            // stays npos and the whole rest is kept.
            size_t end = rest.find(L" SCSI");
            for (const wchar_t* bus : {L" SATA", L" PATA", L" UATA", L" ATA"})
                if (end == std::wstring::npos)
                    end = rest.find(bus);
            core = rest.substr(0, end).substr(0, kCoreChars);
            haveCore = !rest.empty();
        }
    }
    if (haveCore) {
        if (core.compare(0, s.esataMarker.size(), s.esataMarker) == 0)
            core.erase(0, std::min(core.size(), s.esataMarker.size() + 1));
        name = s.namePrefix + core;
    } else {
        name = s.namePrefix + L"Disk Drive";
    }
    if (second && !second->empty())
        name += L" (" + *second + L")";
    if (tag && !tag->empty())
        name += L" [" + *tag + L"]";
    return name;
}

// Undoes tmcin_marked_name as far as the text allows: the prefix and the bracketed parts go and
// the marker comes back. On false, reverted is left as it was.
bool tmcin_reverted_name(const std::wstring& current, std::wstring& reverted)
{
    const CoInstallerState& s = state();
    size_t start = 0;
    if (size_t at = current.find(s.namePrefix); at != std::wstring::npos)
        start = skipBlanks(current, at + s.namePrefix.size());
    size_t end = current.size();
    // Only a bracket at or after start counts, so one inside the prefix is ignored. The extra step
    // back drops the blank before it: with start 4 and "ABC (S1)" following, open is 8, end is 7
    // and the text is "ABC". A bracket right at start leaves empty text.
    if (size_t open = current.rfind(L'('); open != std::wstring::npos && open >= start)
        end = open > start ? open - 1 : start;
    const std::wstring tail = current.substr(end);
    // These are the methods tmcin_get_controller forces for 1394 and USB parents; a name with such
    // a tag gets its text back without the eSATA marker.
    const bool bridged = tail.find(L"[FPT]") != std::wstring::npos || tail.find(L"[UPT]") != std::wstring::npos;
    const std::wstring text = current.substr(start, end - start);
    std::wstring name = (bridged ? std::wstring() : s.esataMarker) + text;
    if (name.size() > kRevertChars)
        return false;
    reverted = std::move(name);
    return true;
}

void tmcin_set_friendly_name(HDEVINFO set, SP_DEVINFO_DATA* element, const std::wstring* model,
                             const std::wstring* second, const std::wstring* tag)
{
    std::wstring current;
    const bool readable = readName(set, element, current);
    if (readable)
        tmcin_print(kTraceNames, "TELMU tmcin_set_friendly_name \"%s\"\n", narrow(current).c_str());
    else
        tmcin_print(kTraceNames, "TELMU tmcin_set_friendly_name NONE\n");

    // Keep the disk's own name once, so that releasing the disk gives exactly that name back; a
    // name this library made earlier is not an original.
    DeviceKey key = SetupDiOpenDevRegKey(set, element, DICS_FLAG_GLOBAL, 0, DIREG_DEV);
    if (key.isOpen()) {
        Value stored;
        const bool ours = readable && current.compare(0, state().namePrefix.size(), state().namePrefix) == 0;
        // The value is written only when none can be read, so marking a disk again does not
        // replace the name kept the first time. This has to happen before writeName below
        // overwrites the property.
        if (key.queryValue(L"", kOriginalNameValue, stored) != NO_ERROR && !ours) {
            // An empty string records that the disk had no readable name;
            // tmcin_revert_friendly_name takes it as the order to remove the property.
            if (uint32_t error = key.setValue(L"", kOriginalNameValue, Value::string(readable ? current : L"")))
                tmcin_print(kTraceErrors, "TELMU tmcin_set_friendly_name RegSetValueEx( %s ) Failed, Error %u%s\n",
                            narrow(kOriginalNameValue).c_str(), error, tmcin_error_text(error).c_str());
        }
    }
    writeName(set, element, tmcin_marked_name(readable ? &current : nullptr, model, second, tag),
              "tmcin_set_friendly_name");
}

// Prefers the name kept by tmcin_set_friendly_name. Only when no such string can be read does it
// work the name out from the current one.
void tmcin_revert_friendly_name(HDEVINFO set, SP_DEVINFO_DATA* element)
{
    DeviceKey key = SetupDiOpenDevRegKey(set, element, DICS_FLAG_GLOBAL, 0, DIREG_DEV);
    Value stored;
    if (key.isOpen() && key.queryValue(L"", kOriginalNameValue, stored) == NO_ERROR && stored.asString()) {
        const std::wstring original = *stored.asString();
        bool restored = false;
        if (original.empty()) {
            // Passing null removes the property, where an empty string would leave the disk with a
            // blank name.
            restored = SetupDiSetDeviceRegistryPropertyW(set, element, SPDRP_FRIENDLYNAME, nullptr);
            if (restored)
                tmcin_print(kTraceNames, "TELMU tmcin_revert_friendly_name NONE\n");
        } else {
            restored = writeName(set, element, original, "tmcin_revert_friendly_name");
        }
        // The stored name goes only once the disk has it back.
        if (restored)
            key.deleteValue(L"", kOriginalNameValue);
        // Returns even if the restore failed. The stored name is then still in the key, so a later
        // call can try again, and no guessed name is written over it.
        return;
    }

    std::wstring current;
    if (!readName(set, element, current)) {
        tmcin_print(kTraceNames, "TELMU tmcin_set_friendly_name NONE\n");
        return;
    }
    std::wstring reverted;
    if (!tmcin_reverted_name(current, reverted)) {
        tmcin_print(kTraceErrors, "TELMU tmcin_revert_friendly_name failed to build new name\n");
        return;
    }
    writeName(set, element, reverted, "tmcin_revert_friendly_name");
}

} // namespace telmucin
