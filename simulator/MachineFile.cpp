// Machine files are outside input: every field is checked for its type and range, unknown fields
// are refused (a misspelt field would otherwise be silently ignored), and errors name the field.
#include "simulator/MachineFile.h"

#include "platform/session/ConsoleSession.h"
#include "platform/text/Utf8.h"

#include "simulator/CaseText.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace nsh::simulator {

using nlohmann::json;

// The words are the ones parseBus accepts, so a bus named here reads back as the same value; a new
// bus has to go into both places.
const char* busName(Bus bus)
{
    switch (bus) {
    case Bus::Usb: return "usb";
    case Bus::FireWire: return "firewire";
    case Bus::Esata: return "esata";
    case Bus::Internal: return "internal";
    case Bus::Floppy: return "floppy";
    }
    // Reached only by a value outside the enumeration. The switch has no default label, so a
    // compiler that checks enumerations can point out a bus added without its case.
    return "usb";
}

// faultToJson writes these words and parseFault looks them up in its own table, so both lists must
// stay in step for a fault to survive the round trip.
const char* faultKindName(FaultKind kind)
{
    switch (kind) {
    case FaultKind::Error: return "error";
    case FaultKind::Short: return "short";
    case FaultKind::Corrupt: return "corrupt";
    case FaultKind::Timeout: return "timeout";
    case FaultKind::Remove: return "remove";
    }
    return "error";
}

// The id is raised to upper case before the search, so the mark counts in any case and at any
// place in the id: "PCI\eSATA-2" and "PCI\ESATA-2X" both carry it.
bool ControllerDescription::carriesBridgeMark() const
{
    return upperText(hardwareId).find("ESATA-2") != std::string::npos;
}

// Compares against plain ASCII ranges, so the answer does not depend on the locale. The empty name
// is refused, which keeps it free for faults, where an empty drive stands for every drive.
bool isValidDriveName(const std::string& name)
{
    if (name.empty() || name.size() > 32)
        return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

namespace {

// Reads the fields of one JSON object, remembering the first error.
class Fields {
public:
    // Keeps references to the JSON value and to the caller's error text, so both must outlive the
    // reader. A value that is no object fails at once; the readers called afterwards then find
    // nothing and leave their targets alone.
    Fields(const json& value, std::string where, std::string& error) : m_value(value), m_where(std::move(where)), m_error(error)
    {
        if (!value.is_object())
            fail("", "expected an object");
    }

    bool ok() const { return m_ok; }

    // Asking for a key also makes it a known one, even when it is absent or an earlier field has
    // failed; finish relies on this. After the first error the answer is always false, so later
    // readers do nothing and defaults stay in place. The const [] of the JSON library must not be
    // used on a missing key, which is why the readers ask here first.
    bool has(const char* key)
    {
        m_known.insert(key);
        return m_ok && m_value.is_object() && m_value.contains(key);
    }

    // The target changes only when the text passes all checks, so an absent field keeps the
    // default the caller put there. The length is counted in bytes of UTF-8, not in characters.
    void text(const char* key, std::string& out, size_t maxLength = 256)
    {
        if (!has(key))
            return;
        const json& v = m_value[key];
        if (!v.is_string())
            return fail(key, "expected a string");
        std::string s = v.get<std::string>();
        if (s.size() > maxLength)
            return fail(key, "longer than " + std::to_string(maxLength) + " bytes");
        // The bytes are taken as unsigned: with a signed char, the bytes of non-ASCII UTF-8
        // characters would be negative and would be refused as control characters.
        for (unsigned char c : s)
            if (c < 0x20)
                return fail(key, "holds a control character");
        out = s;
    }

    void flag(const char* key, bool& out)
    {
        if (!has(key))
            return;
        if (!m_value[key].is_boolean())
            return fail(key, "expected true or false");
        out = m_value[key].get<bool>();
    }

    // Works on 64 bits only; callers with narrower fields pass the field's limit as max and cast
    // afterwards. Negative numbers, fractions and numbers in quotes are refused.
    void number(const char* key, uint64_t& out, uint64_t max)
    {
        if (!has(key))
            return;
        const json& v = m_value[key];
        if (!v.is_number_unsigned() || v.get<uint64_t>() > max)
            return fail(key, "expected a whole number from 0 to " + std::to_string(max));
        out = v.get<uint64_t>();
    }

    // Hexadecimal text of four digits ("3A5C").
    void hexWord(const char* key, uint16_t& out)
    {
        std::string s;
        // Takes the text through text(), so its type and control character checks apply first. The
        // has() below then tells an absent field, which keeps its default, from an empty text,
        // which is refused for not having four digits.
        text(key, s);
        if (!has(key) || !m_ok)
            return;
        if (s.size() != 4 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return fail(key, "expected four hexadecimal digits");
        // Cannot throw: the check above leaves exactly four hexadecimal digits, at most FFFF,
        // which also fits the 16 bits. "3A5C" gives 0x3A5C.
        out = static_cast<uint16_t>(std::stoul(s, nullptr, 16));
    }

    // A size in bytes: a number, or text with a unit ("500 GB", "64 MiB").
    void size(const char* key, uint64_t& out)
    {
        if (!has(key))
            return;
        const json& v = m_value[key];
        if (v.is_number_unsigned()) {
            out = v.get<uint64_t>();
            return;
        }
        if (!v.is_string())
            return fail(key, "expected a size in bytes or a text such as \"500 GB\"");
        std::istringstream in(v.get<std::string>());
        uint64_t amount = 0;
        std::string unit;
        if (!(in >> amount))
            return fail(key, "expected a size such as \"500 GB\"");
        in >> unit;
        // The empty entry serves a text that is only a number, such as "4096": reading the unit
        // then finds nothing and leaves it empty, so the factor is 1.
        static const std::pair<const char*, uint64_t> units[] = {
            {"", 1}, {"B", 1}, {"KB", 1000ull}, {"MB", 1000ull * 1000}, {"GB", 1000ull * 1000 * 1000},
            {"TB", 1000ull * 1000 * 1000 * 1000}, {"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30},
            {"TiB", 1ull << 40}};
        for (const auto& [name, factor] : units) {
            if (unit == name) {
                // Divides instead of multiplying, so the test itself cannot overflow. For TiB the
                // quotient is 16777215, so "16777215 TiB" passes and "16777216 TiB", which is 2 to
                // the power 64, is refused.
                if (amount > UINT64_MAX / factor)
                    return fail(key, "too large");
                out = amount * factor;
                std::string rest;
                if (in >> rest)
                    return fail(key, "unexpected text after the unit");
                return;
            }
        }
        fail(key, "unknown unit \"" + unit + "\"");
    }

    // Refuses fields that no reader asked for.
    void finish()
    {
        if (!m_ok || !m_value.is_object())
            return;
        for (const auto& [key, value] : m_value.items()) {
            (void)value;
            if (!m_known.count(key))
                return fail(key.c_str(), "unknown field");
        }
    }

    // Keeps only the first error; later calls change nothing, so callers may go on checking
    // without hiding the cause. The path and the key are joined with a dot: at "drives[0]" the key
    // "serial" gives "drives[0].serial: ...", while at the top of the document the key stands
    // alone.
    void fail(const std::string& key, const std::string& message)
    {
        if (!m_ok)
            return;
        m_ok = false;
        m_error = m_where + (key.empty() ? "" : (m_where.empty() ? "" : ".") + key) + ": " + message;
    }

    const std::string& where() const { return m_where; }

private:
    const json& m_value;
    std::string m_where;
    std::string& m_error;
    // Filled by has(), read by finish().
    std::set<std::string> m_known;
    bool m_ok = true;
};

// Matches the lower-case words exactly; an unknown word leaves the bus as it was.
bool parseBus(const std::string& text, Bus& bus)
{
    static const std::pair<const char*, Bus> buses[] = {{"usb", Bus::Usb}, {"firewire", Bus::FireWire},
        {"esata", Bus::Esata}, {"internal", Bus::Internal}, {"floppy", Bus::Floppy}};
    for (const auto& [name, value] : buses) {
        if (text == name) {
            bus = value;
            return true;
        }
    }
    return false;
}

// Fills a partition the caller has just made, so absent fields keep the defaults of its
// declaration. On false the partition may be partly filled and is to be dropped.
bool parsePartition(const json& value, const std::string& where, PartitionDescription& partition, std::string& error)
{
    Fields f(value, where, error);
    f.size("length", partition.length);
    f.text("fileSystem", partition.fileSystem, 16);
    // 32 characters of a label take up to 128 bytes of UTF-8.
    f.text("label", partition.label, 128);
    // Read through a local value because the field is optional: an offset given as 0 must stay
    // different from none given, which places the partition after the one before.
    if (f.has("offset")) {
        uint64_t offset = 0;
        f.size("offset", offset);
        partition.offset = offset;
    }
    f.text("kind", partition.kind, 8);
    if (f.ok() && !partition.kind.empty() && partition.kind != "msr")
        f.fail("kind", "expected msr or nothing");
    f.flag("noLetter", partition.noLetter);
    // As with the offset, 0 is a value of its own here: a volume with no free space, not the
    // default of the partition's whole length.
    if (f.has("freeBytes")) {
        uint64_t free = 0;
        f.size("freeBytes", free);
        partition.freeBytes = free;
    }
    std::string letter;
    f.text("letter", letter, 1);
    // An empty text counts as no wish and leaves the letter 0. The reader has already limited the
    // text to one byte, so looking at the first is enough.
    if (f.ok() && !letter.empty()) {
        if (letter[0] < 'A' || letter[0] > 'Z')
            f.fail("letter", "expected one upper-case letter");
        partition.letter = letter[0];
    }
    f.finish();
    return f.ok();
}

// The narrower fields go through 64-bit locals that start from the record's own values, so an
// absent field comes back unchanged: without "flags" the record keeps 0x03.
bool parseK7Capabilities(const json& value, const std::string& where, K7CapabilitiesDescription& record, std::string& error)
{
    Fields f(value, where, error);
    uint64_t flags = record.flags, selected = record.raidModeSelected, used = record.raidModeUsed;
    f.number("flags", flags, UINT32_MAX);
    f.number("raidModeSelected", selected, UINT16_MAX);
    f.number("raidModeUsed", used, UINT16_MAX);
    f.number("raid0Start", record.raid0Start, UINT64_MAX);
    if (f.has("raid0Size")) {
        uint64_t size = 0;
        f.number("raid0Size", size, UINT64_MAX);
        record.raid0Size = size;
    }
    f.number("raid1Start", record.raid1Start, UINT64_MAX);
    f.number("raid1Size", record.raid1Size, UINT64_MAX);
    f.finish();
    // The casts lose nothing, even after an error: a refused number never reaches its local, so
    // each one holds either the old value or one within the limit given above.
    record.flags = static_cast<uint32_t>(flags);
    record.raidModeSelected = static_cast<uint16_t>(selected);
    record.raidModeUsed = static_cast<uint16_t>(used);
    return f.ok();
}

// Hardware ids, services and classes: printable ASCII, no blank; a hardware id names no instance
// (no "\" after its bus), and services and classes are plain names.
bool isDeviceName(const std::string& text, bool hardwareId)
{
    if (text.empty())
        return false;
    size_t backslashes = 0;
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7F || c == '/' || c == ',' || c == '#')
            return false;
        if (c == '\\')
            ++backslashes;
    }
    // A hardware id needs exactly one backslash with text on both sides: "PCI\VEN_1B4B&DEV_9123"
    // passes, "PCI", "PCI\" and "PCI\VEN_1B4B\3" do not. The other names may have none.
    return hardwareId ? backslashes == 1 && text.front() != '\\' && text.back() != '\\' : backslashes == 0;
}

// The hardware id is the one required field: it has no default, so leaving it out ends in the
// empty name that isDeviceName refuses. Service, class and maker fall back on the standard AHCI
// controller.
bool parseController(const json& value, const std::string& where, ControllerDescription& controller, std::string& error)
{
    Fields f(value, where, error);
    f.text("hardwareId", controller.hardwareId, 200);
    f.text("service", controller.service, 64);
    f.text("class", controller.setupClass, 64);
    f.text("mfg", controller.manufacturer, 128);
    f.finish();
    if (f.ok() && !isDeviceName(controller.hardwareId, true))
        f.fail("hardwareId", "expected BUS\\ID in printable ASCII without blanks (\"PCI\\VEN_1B4B&DEV_9123\")");
    if (f.ok() && !isDeviceName(controller.service, false))
        f.fail("service", "expected a service name without blanks or \\");
    if (f.ok() && !isDeviceName(controller.setupClass, false))
        f.fail("class", "expected a setup class name without blanks or \\");
    return f.ok();
}

// Named values of a device: a number is a REG_DWORD, a text a REG_SZ, a list of texts a
// REG_MULTI_SZ, {"tag": "APT"} the REG_DWORD of three characters (an access method's tag).
bool parseDeviceValues(const json& list, std::vector<std::pair<std::string, DeviceValue>>& values)
{
    if (!list.is_object() || list.size() > 32)
        return false;
    // The file's texts are UTF-8 (the parse has checked them): a name like "k7 éü 中" is
    // these characters, not one per byte.
    auto wide = [](const std::string& text) { return nsh::text::fromUtf8Lenient(text); };
    auto isText = [](const json& v) { return v.is_string() && v.get<std::string>().size() <= 256; };
    for (const auto& [name, v] : list.items()) {
        if (name.empty() || name.size() > 64 || name.find('\\') != std::string::npos)
            return false;
        DeviceValue value;
        // The range is tested on the 64-bit number before it is read as 32 bits, since a direct
        // read would silently cut off the upper half. Negative numbers and fractions match no
        // branch and are refused.
        if (v.is_number_unsigned() && v.get<uint64_t>() <= 0xFFFFFFFFull) {
            value = DeviceValue::dword(v.get<uint32_t>());
        } else if (isText(v)) {
            // An empty list is accepted too, as a multi-string without texts, because the test
            // over its elements holds when there are none.
            value = DeviceValue::string(wide(v.get<std::string>()));
        } else if (v.is_array() && v.size() <= 32 && std::all_of(v.begin(), v.end(), isText)) {
            std::vector<std::wstring> texts;
            for (const auto& t : v)
                texts.push_back(wide(t.get<std::string>()));
            value = DeviceValue::multiString(texts);
        } else if (v.is_object() && v.size() == 1 && v.contains("tag") && v["tag"].is_string() && v["tag"].get<std::string>().size() == 3) {
            std::string tag = v["tag"].get<std::string>();
            // The first character goes into the lowest byte: "APT" is 41h, 50h, 54h and gives
            // 0x00545041, which lies in little-endian memory as A, P, T and a zero. The casts to
            // uint8_t keep a byte above 7Fh from spreading its sign into the upper bytes.
            value = DeviceValue::dword(uint32_t(uint8_t(tag[0])) | uint32_t(uint8_t(tag[1])) << 8 | uint32_t(uint8_t(tag[2])) << 16);
        } else {
            return false;
        }
        values.emplace_back(name, value);
    }
    return true;
}

// Works in two stages: first each field by itself, then, once finish has passed, the rules that
// tie fields to each other. The order of fields in the file therefore does not matter. Nested
// objects are read by their own parsers with a longer path.
bool parseDrive(const json& value, const std::string& where, DriveDescription& drive, std::string& error)
{
    Fields f(value, where, error);
    f.text("name", drive.name, 32);
    if (f.ok() && !isValidDriveName(drive.name))
        f.fail("name", "expected 1 to 32 of A-Z a-z 0-9 _ -");
    std::string bus = "usb";
    f.text("bus", bus, 16);
    if (f.ok() && !parseBus(bus, drive.bus))
        f.fail("bus", "expected usb, firewire, esata, internal or floppy");
    f.flag("plugged", drive.plugged);
    f.flag("system", drive.system);
    f.hexWord("vendorId", drive.vendorId);
    f.hexWord("productId", drive.productId);
    f.hexWord("revision", drive.revision);
    f.text("serial", drive.serial, 64);
    f.flag("composite", drive.composite);
    f.flag("hid", drive.hid);
    f.text("vendor", drive.vendor, 32);
    f.text("product", drive.product, 64);
    f.text("friendlyName", drive.friendlyName, 128);
    f.text("firmware", drive.firmware, 32);
    f.flag("button", drive.button);
    if (f.has("transports")) {
        const json& list = value["transports"];
        std::vector<std::string> all = DriveDescription::allTransports();
        // A given list replaces the default instead of adding to it, so an empty list leaves the
        // drive with no transport at all.
        drive.transports.clear();
        if (!list.is_array())
            f.fail("transports", "expected a list of sector, scsi, ata, ide, smart, miniport");
        // The f.ok() in the condition also keeps a value that is not a list from being indexed, as
        // the failure above ends the loop before its first turn.
        for (size_t i = 0; f.ok() && i < list.size(); ++i) {
            if (!list[i].is_string() || std::find(all.begin(), all.end(), list[i].get<std::string>()) == all.end())
                f.fail("transports", "expected a list of sector, scsi, ata, ide, smart, miniport");
            else
                drive.transports.push_back(list[i].get<std::string>());
        }
    }
    f.text("cipherKey", drive.cipherKey, 32);
    if (f.has("k7Capabilities") && f.ok()) {
        K7CapabilitiesDescription record;
        // The nested parser has a reader of its own and writes straight into the shared error
        // text. This reader still counts as ok, so the failure must return here; going on could
        // end in true.
        if (!parseK7Capabilities(value["k7Capabilities"], where + ".k7Capabilities", record, error))
            return false;
        drive.k7Capabilities = record;
    }
    if (f.has("deviceProperties") && !parseDeviceValues(value["deviceProperties"], drive.deviceProperties))
        f.fail("deviceProperties", "expected names with a number, a text, a list of texts or {\"tag\": \"ABC\"}");
    if (f.has("deviceKeyValues") && !parseDeviceValues(value["deviceKeyValues"], drive.deviceKeyValues))
        f.fail("deviceKeyValues", "expected names with a number, a text, a list of texts or {\"tag\": \"ABC\"}");
    f.text("driveType", drive.driveType, 16);
    if (f.ok() && !drive.driveType.empty() && drive.driveType != "fixed" && drive.driveType != "removable"
        && !drive.isCdRom() && !drive.isNetwork())
        f.fail("driveType", "expected fixed, removable, cdrom or network");
    if (f.has("media") && f.ok() && !parseMedia(value["media"], where + ".media", drive.media, error))
        return false;
    if (f.has("controller") && f.ok()) {
        ControllerDescription controller;
        if (!parseController(value["controller"], where + ".controller", controller, error))
            return false;
        drive.controller = controller;
    }
    f.finish();
    if (!f.ok())
        return false;
    // Done before the bus rule below, which thereby covers "hid" as well without naming it.
    if (drive.hid)
        drive.composite = true;
    // The bus defaults to usb, so a drive that names no bus needs a serial number as well.
    if (drive.bus == Bus::Usb && drive.serial.empty())
        f.fail("serial", "a USB drive needs a serial number");
    // Applies to drives of every bus. An empty serial passes the loop, and several bad characters
    // still give one message, since only the first failure is kept.
    for (char c : drive.serial) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            f.fail("serial", "expected letters, digits and _ only");
    }
    // A vendor or product id of zero looks the same as an absent one and passes. The revision is
    // left out of the test because its default is not zero.
    if (drive.bus != Bus::Usb && (drive.composite || drive.vendorId || drive.productId))
        f.fail("bus", "vendorId, productId, composite and hid are for USB drives");
    // The reader has already refused more than 32 bytes, so the length test here catches keys that
    // are too short.
    if (!drive.cipherKey.empty() && (drive.cipherKey.size() != 32
            || drive.cipherKey.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos))
        f.fail("cipherKey", "expected 32 hexadecimal digits");
    // Names the field that is really there: with both given, the cipher key is the one reported.
    if ((!drive.cipherKey.empty() || drive.k7Capabilities) && drive.firmware != "k7")
        f.fail(drive.cipherKey.empty() ? "k7Capabilities" : "cipherKey", "only a drive of the k7 firmware has it");
    if (drive.controller && drive.bus != Bus::Esata)
        f.fail("controller", "only an eSATA drive names its controller");
    if (drive.bus == Bus::FireWire && drive.product.empty())
        f.fail("product", "a FireWire drive needs its model segment as product");
    return f.ok();
}

} // namespace

// Stands outside the unnamed namespace, so media can be read without a whole drive; parseDrive
// calls it for the "media" field. On false the media may be partly changed.
bool parseMedia(const json& value, const std::string& where, MediaDescription& media, std::string& error)
{
    Fields f(value, where, error);
    f.size("length", media.length);
    f.text("style", media.style, 3);
    if (f.ok() && media.style != "MBR" && media.style != "GPT")
        f.fail("style", "expected MBR or GPT");
    if (f.has("partitions")) {
        const json& list = value["partitions"];
        if (!list.is_array() || list.size() > 16) {
            f.fail("partitions", "expected a list of at most 16 partitions");
        } else {
            // A given list replaces what the caller's media already held; without the field the
            // partitions stay as they were.
            media.partitions.clear();
            for (size_t i = 0; i < list.size() && f.ok(); ++i) {
                PartitionDescription p;
                if (!parsePartition(list[i], where + ".partitions[" + std::to_string(i) + "]", p, error))
                    return false;
                media.partitions.push_back(p);
            }
        }
    }
    f.finish();
    // Waits until both fields are read, as either may come first in the file. Since the style
    // defaults to MBR, five partitions without a "style" are refused, while GPT takes up to the 16
    // allowed above.
    if (f.ok() && media.style == "MBR" && media.partitions.size() > 4)
        f.fail("partitions", "an MBR disk holds at most 4 primary partitions");
    return f.ok();
}

// Writes the form parseMedia reads, with sizes as plain byte numbers. Optional fields are written
// only when set, so that reading them back leaves the same ones unset.
json mediaToJson(const MediaDescription& media)
{
    json partitions = json::array();
    for (const auto& p : media.partitions) {
        json entry{{"length", p.length}, {"fileSystem", p.fileSystem}, {"label", p.label}};
        if (p.freeBytes)
            entry["freeBytes"] = *p.freeBytes;
        // The letter 0 means that none was asked for. It is left out, because as a text it would
        // be a control character, which the reader refuses.
        if (p.letter)
            entry["letter"] = std::string(1, p.letter);
        if (p.offset)
            entry["offset"] = *p.offset;
        if (!p.kind.empty())
            entry["kind"] = p.kind;
        if (p.noLetter)
            entry["noLetter"] = true;
        partitions.push_back(entry);
    }
    return json{{"length", media.length}, {"style", media.style}, {"partitions", partitions}};
}

json faultToJson(const Fault& fault)
{
    json f{{"drive", fault.drive}, {"call", fault.call}, {"kind", faultKindName(fault.kind)}, {"error", fault.error},
           {"bytes", fault.bytes}, {"delayMs", fault.delayMs}};
    if (fault.code)
        f["code"] = *fault.code;
    // A negative count means every matching call and is expressed by leaving the field out, since
    // parseFault takes no negative number.
    if (fault.times >= 0)
        f["times"] = fault.times;
    if (!fault.firmware.empty())
        f["firmware"] = fault.firmware;
    return f;
}

// Reads one fault into a fresh description; absent fields keep their defaults, so an empty object
// is an error fault with code 0 that matches every call on every drive.
bool parseFault(const json& value, const std::string& where, Fault& fault, std::string& error)
{
    Fields f(value, where, error);
    f.text("drive", fault.drive, 32);
    f.text("call", fault.call, 32);
    f.text("firmware", fault.firmware, 32);
    if (f.ok() && !fault.firmware.empty() && fault.drive.empty())
        f.fail("firmware", "a firmware fault names its drive");
    static const std::set<std::string> calls = {"", "open", "control", "read", "write", "interfaces", "node", "volumeInformation",
                                                "logicalDrives"};
    if (f.ok() && !calls.count(fault.call))
        f.fail("call", "expected open, control, read, write, interfaces, node, volumeInformation or logicalDrives");
    std::string kind = "error";
    f.text("kind", kind, 16);
    static const std::pair<const char*, FaultKind> kinds[] = {{"error", FaultKind::Error}, {"short", FaultKind::Short},
        {"corrupt", FaultKind::Corrupt}, {"timeout", FaultKind::Timeout}, {"remove", FaultKind::Remove}};
    bool knownKind = false;
    // The loop's own "value" hides the JSON parameter of that name only inside the loop; the code
    // below it uses the JSON again.
    for (const auto& [name, value] : kinds) {
        if (kind == name) {
            fault.kind = value;
            knownKind = true;
        }
    }
    if (f.ok() && !knownKind)
        f.fail("kind", "expected error, short, corrupt, timeout or remove");
    // The bottom of a stack sees only requests for the drive itself.
    static const std::set<std::string> bottomCalls = {"", "control", "read", "write"};
    if (f.ok() && fault.kind != FaultKind::Error && !bottomCalls.count(fault.call))
        f.fail("call", "a " + kind + " fault acts on control, read or write calls");
    if (f.has("code")) {
        uint64_t code = 0;
        std::string text;
        // The code may be a number or a text, because JSON has no hexadecimal numbers. Ten bytes
        // are just enough for "0xFFFFFFFF".
        if (value["code"].is_string()) {
            f.text("code", text, 10);
            try {
                size_t used = 0;
                // Base 0 lets the prefix decide: "0x2D4804" is 2967556, the same as "2967556", and
                // a leading 0 alone means octal. The count of characters used exposes trailing
                // text, as in "0x2Dzz".
                code = std::stoull(text, &used, 0);
                if (used != text.size() || code > 0xFFFFFFFFull)
                    f.fail("code", "expected a control code such as \"0x2D4804\"");
            } catch (const std::exception&) {
                // An empty text or a number beyond 64 bits ends here by exception. So does a text
                // refused by the reader, which leaves the local empty; its own message was first
                // and stays.
                f.fail("code", "expected a control code such as \"0x2D4804\"");
            }
        } else {
            f.number("code", code, 0xFFFFFFFFull);
        }
        fault.code = static_cast<uint32_t>(code);
    }
    uint64_t number = 0;
    f.number("error", number, 0xFFFFFFFFull);
    fault.error = static_cast<uint32_t>(number);
    // Reset before each use, because an absent field leaves the local alone and would otherwise
    // inherit the previous field's number.
    number = 0;
    f.number("delayMs", number, 600000);
    fault.delayMs = static_cast<uint32_t>(number);
    number = 0;
    f.number("bytes", number, 1u << 20);
    fault.bytes = static_cast<uint32_t>(number);
    if (f.has("times")) {
        number = 0;
        f.number("times", number, 1000000);
        // Zero is refused because a fault that matches no call would be pointless; an absent field
        // keeps -1, every matching call.
        if (f.ok() && number == 0)
            f.fail("times", "expected at least 1 (leave it out for every call)");
        fault.times = static_cast<int>(number);
    }
    f.finish();
    return f.ok();
}

// Adds drives, faults and the other lists to what the machine already holds, and keeps its
// settings where the document is silent, so the caller passes a fresh description. On false it may
// be partly filled.
bool parseMachine(const json& document, MachineDescription& machine, std::string& error)
{
    Fields f(document, "", error);
    f.text("windowsVersion", machine.windowsVersion, 16);
    f.text("ansiCodePage", machine.ansiCodePage, 8);
    if (f.ok() && machine.ansiCodePage.find_first_not_of("0123456789") != std::string::npos)
        f.fail("ansiCodePage", "expected a code page number such as \"1252\"");
    std::string description; // free text for people, not used by the machine
    f.text("description", description, 1024);
    if (f.has("session")) {
        // The session has a reader of its own, with its own known fields. It must be finished and
        // tested inside this block, since its failure does not show in the outer reader.
        Fields s(document["session"], "session", error);
        uint64_t number = machine.session.id;
        s.number("id", number, 65535);
        machine.session.id = static_cast<uint32_t>(number);
        s.text("userName", machine.session.userName, 64);
        if (s.has("uid")) {
            number = 0;
            // The limit leaves out 0xFFFFFFFF, which as uid_t is -1 and stands for no user in
            // POSIX calls.
            s.number("uid", number, 0xFFFFFFFEull);
            machine.session.uid = static_cast<uint32_t>(number);
        }
        s.text("state", machine.session.state, 16);
        s.flag("administrator", machine.session.administrator);
        s.text("display", machine.session.display, 16);
        // An empty display means the session has none, so only a given one is checked.
        if (s.ok() && !machine.session.display.empty() && !nsh::session::isLocalXDisplay(machine.session.display))
            s.fail("display", "expected a local X display such as \":0\" or \":1.0\"");
        static const std::set<std::string> states = {"active", "disconnected", "locked", "loggedoff"};
        if (s.ok() && !states.count(machine.session.state))
            s.fail("state", "expected active, disconnected, locked or loggedoff");
        s.finish();
        if (!s.ok())
            return false;
    }
    if (f.has("drives")) {
        const json& list = document["drives"];
        if (!list.is_array() || list.size() > 64)
            f.fail("drives", "expected a list of at most 64 drives");
        for (size_t i = 0; f.ok() && i < list.size(); ++i) {
            DriveDescription d;
            if (!parseDrive(list[i], "drives[" + std::to_string(i) + "]", d, error))
                return false;
            // Names are compared with their case, so "Disk" and "disk" are two drives. A duplicate
            // is still appended, but the failure ends the loop and the parse.
            for (const auto& other : machine.drives)
                if (other.name == d.name)
                    f.fail("drives", "two drives are named \"" + d.name + "\"");
            machine.drives.push_back(d);
        }
    }
    if (f.has("faults")) {
        const json& list = document["faults"];
        if (!list.is_array() || list.size() > 64)
            f.fail("faults", "expected a list of at most 64 faults");
        for (size_t i = 0; f.ok() && i < list.size(); ++i) {
            Fault fault;
            if (!parseFault(list[i], "faults[" + std::to_string(i) + "]", fault, error))
                return false;
            machine.faults.push_back(fault);
        }
    }
    if (f.has("inUse")) {
        const json& list = document["inUse"];
        if (!list.is_array())
            f.fail("inUse", "expected a list of drive names");
        for (size_t i = 0; f.ok() && i < list.size(); ++i) {
            if (!list[i].is_string())
                f.fail("inUse", "expected a list of drive names");
            else
                machine.inUse.push_back(list[i].get<std::string>());
        }
    }
    if (f.has("installedDrivers")) {
        const json& list = document["installedDrivers"];
        if (!list.is_array() || list.size() > 8)
            f.fail("installedDrivers", "expected a list of service names");
        for (size_t i = 0; f.ok() && i < list.size(); ++i) {
            // The type test comes first and guards the rest: reading a string from a JSON value of
            // another type throws.
            bool valid = list[i].is_string() && !list[i].get<std::string>().empty() && list[i].get<std::string>().size() <= 64
                && list[i].get<std::string>().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos;
            if (!valid)
                f.fail("installedDrivers", "expected a list of service names (letters, digits, _)");
            else
                machine.installedDrivers.push_back(list[i].get<std::string>());
        }
    }
    f.finish();
    if (!f.ok())
        return false;
    // Counted once all drives are read, including those not plugged in at the start. No system
    // disk at all is accepted.
    int systemDisks = 0;
    for (const auto& d : machine.drives)
        systemDisks += d.system ? 1 : 0;
    if (systemDisks > 1) {
        error = "drives: at most one drive is the system disk";
        return false;
    }
    return true;
}

// Puts the file's name before every error, so a message reads as file, field, cause. If the file
// cannot be read, is too large or is not JSON, the caller's machine is left as it was.
bool loadMachineFile(const std::filesystem::path& file, MachineDescription& machine, std::string& error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = file.string() + ": cannot be read";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().size() > (1u << 20)) {
        error = file.string() + ": larger than 1 MiB";
        return false;
    }
    // The last argument turns exceptions off: broken JSON comes back as a discarded value, tested
    // next.
    json document = json::parse(text.str(), nullptr, false);
    if (document.is_discarded()) {
        error = file.string() + ": not valid JSON";
        return false;
    }
    // Clears whatever the caller passed, because parseMachine appends to the lists: loading into a
    // used description would otherwise mix two machines. If the parse then fails, the old content
    // is gone.
    machine = MachineDescription{};
    if (!parseMachine(document, machine, error)) {
        error = file.string() + ": " + error;
        return false;
    }
    return true;
}

} // namespace nsh::simulator
