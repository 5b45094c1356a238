// Which disks this package serves, and the filter driver's entry in a disk's UpperFilters.
#include "remotecommsdriver/source/dll/CoInstaller.h"

namespace telmucin {

using namespace nsh::setup;
using nsh::registry::Value;

namespace {

// The UpperFilters list; an unreadable value counts as an empty list.
std::vector<std::wstring> readFilters(HDEVINFO set, SP_DEVINFO_DATA* element, bool& readable)
{
    Value value;
    readable = SetupDiGetDeviceRegistryPropertyW(set, element, SPDRP_UPPERFILTERS, value, kListBytes);
    if (readable) {
        // A multi-string is taken whole and a plain string becomes a list of one entry. A value of
        // another type clears readable, so a caller can tell it apart from a list that is really
        // empty.
        if (const auto* m = value.asMultiString())
            return *m;
        if (const auto* s = value.asString())
            return {*s};
        readable = false;
    }
    return {};
}

std::string joined(const std::vector<std::wstring>& entries)
{
    std::string text;
    for (const auto& e : entries) {
        if (!text.empty())
            text += ' ';
        text += narrow(e);
    }
    return text;
}

} // namespace

// Decides in two stages: the disk's own instance id is searched for the eSATA marker, and only if
// that finds nothing and parentTest is set does the parent node's class or service decide. The id
// is an output as well: it stays filled in when the answer is false, and is emptied only when it
// could not be read.
bool tmcin_is_eSATA_2(HDEVINFO set, SP_DEVINFO_DATA* element, bool parentTest, std::wstring& id)
{
    if (!SetupDiGetDeviceInstanceIdW(set, element, id, kIdChars)) {
        tmcin_print(kTraceErrors, "TELMU tmcin_is_%s SetupDiGetDeviceInstanceId( ) %u\n", "eSATA_2", GetLastError());
        id.clear();
        return false;
    }
    tmcin_print(kTraceEsataTest, "TELMU tmcin_is_%s \"%s\"\n", "eSATA_2", narrow(id).c_str());
    // Both sides are folded to upper case, so the marker matches in any letter case and at any
    // place in the id.
    if (tmcin_upper(id).find(tmcin_upper(state().esataMarker)) != std::wstring::npos) {
        tmcin_print(kTraceEsataTest, "TELMU tmcin_is_%s\n", "eSATA_2");
        return true;
    }
    if (!parentTest)
        return false;
    DEVINST parent = 0;
    if (CM_Get_Parent(parent, element->DevInst, 0) != CR_SUCCESS)
        return false;
    const std::wstring cls = tmcin_node_text(parent, SPDRP_CLASS, kParentPropertyBytes);
    const std::wstring service = tmcin_node_text(parent, SPDRP_SERVICE, kParentPropertyBytes);
    const char* bus = nullptr;
    // Either the service or the class is enough. The 1394 names are tested first, and bus stays
    // null for a parent on neither bus, which makes the answer false.
    if (tmcin_equal_no_case(service, L"SBP2PORT") || tmcin_equal_no_case(cls, L"SBP2") || tmcin_equal_no_case(cls, L"1394"))
        bus = "1394";
    else if (tmcin_equal_no_case(service, L"USBSTOR") || tmcin_equal_no_case(cls, L"USB"))
        bus = "USB";
    if (!bus)
        return false;
    tmcin_print(kTraceEsataTest, "TELMU tmcin_is_%s -  %s (%s/%s)\n", "eSATA_2", bus, narrow(cls).c_str(),
                narrow(service).c_str());
    tmcin_print(kTraceEsataTest, "tmcin_is_eSATA_2 -- %s\n", narrow(id).c_str());
    return true;
}

// Returns true both when the entry was written and when the loop finds it already there; in the
// second case nothing is written. False means only that the write failed.
bool tmcin_make_upper_filter(HDEVINFO set, SP_DEVINFO_DATA* element, const std::wstring& id)
{
    const std::wstring service = serviceName();
    bool readable = false;
    std::vector<std::wstring> filters = readFilters(set, element, readable);
    // An entry that names the service in other letter case is the service too: the system's
    // service names ignore case, and a second entry would stack the filter twice on the disk.
    const std::wstring folded = tmcin_upper(service);
    for (const auto& entry : filters)
        if (tmcin_upper(entry.substr(0, service.size())) == folded)
            return true;
    // The new entry goes to the end, so the filters already registered keep their order among
    // themselves.
    filters.push_back(service);
    const Value list = Value::multiString(filters);
    if (!SetupDiSetDeviceRegistryPropertyW(set, element, SPDRP_UPPERFILTERS, &list)) {
        // The error code is saved before the trace call, because calls made in between may replace
        // the thread's last error.
        uint32_t error = GetLastError();
        tmcin_print(kTraceErrors, "TELMU tmcin_make_upper_filter SetupDiSetDeviceRegistryProperty( %s ) %u%s\n",
                    narrow(id).c_str(), error, tmcin_error_text(error).c_str());
        return false;
    }
    tmcin_print(kTraceNames, "TELMU tmcin_make_upper_filter added %s (%s)\n", narrow(service).c_str(),
                narrow(id).c_str());
    // The list is read again from the property instead of printing the local copy, so the trace
    // shows what was stored. The outcome does not change the return value.
    for (const auto& entry : readFilters(set, element, readable))
        tmcin_print(kTraceNames, "TELMU tmcin_make_upper_filter   %s\n", narrow(entry).c_str());
    return true;
}

// Takes the service out of the list; in spite of its name it adds nothing. False covers three
// cases a caller cannot tell apart: the list was unreadable, the service was not in it, or the
// write failed.
bool tmcin_set_driver_filter(HDEVINFO set, SP_DEVINFO_DATA* element)
{
    const std::wstring service = serviceName();
    bool readable = false;
    std::vector<std::wstring> filters = readFilters(set, element, readable);
    // The whole entry is compared here, ignoring case, and the search stops at the first match.
    // Only that entry is erased, and the rest keep their order.
    auto it = filters.begin();
    while (it != filters.end() && !tmcin_equal_no_case(*it, service))
        ++it;
    if (!readable || it == filters.end()) {
        tmcin_print(kTraceNames, "TELMU tmcin_set_driver_filter [%s] %s %s (%s)\n", narrow(service).c_str(),
                    "missing", joined(filters).c_str(), "");
        return false;
    }
    filters.erase(it);
    // If the service was the only entry, an empty list is written; the property itself is not
    // removed.
    const Value list = Value::multiString(filters);
    const bool written = SetupDiSetDeviceRegistryPropertyW(set, element, SPDRP_UPPERFILTERS, &list);
    if (!written) {
        uint32_t error = GetLastError();
        tmcin_print(kTraceErrors, "TELMU tmcin_set_driver_filter [%s] SetupDiSetDeviceRegistryProperty() %u%s\n",
                    narrow(service).c_str(), error, tmcin_error_text(error).c_str());
        return false;
    }
    tmcin_print(kTraceNames, "TELMU tmcin_set_driver_filter [%s] %s %s (%s)\n", narrow(service).c_str(), "deleted ",
                joined(filters).c_str(), "written");
    return true;
}

} // namespace telmucin
