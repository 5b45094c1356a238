// The rules that mark a disk's friendly name and rebuild it when no original was kept.
#include "remotecommsdriver/source/dll/CoInstaller.h"

#include <gtest/gtest.h>

#include <optional>

using namespace telmucin;

namespace {

// Two tables of cases drive the name functions directly, with no disk or device installer behind
// them. The first gives a current name and optional parts and compares the marked name. The second
// gives a marked name and checks both the success flag and the rebuilt text. Inputs that are
// absent travel as empty optionals and reach the function as null pointers.
struct MarkCase {
    std::optional<std::wstring> current;
    std::optional<std::wstring> model, second, tag;
    std::wstring expected;
};

TEST(FriendlyNameTest, MarkedNames)
{
    // A given model wins over the current name, which is then ignored. Without one, the current
    // name counts only if it starts with eSATA-2 or tmSATA; otherwise "Disk Drive" stands in. The
    // last row keeps 63 of 100 characters, 70 with the prefix.
    const MarkCase cases[] = {
        {L"anything", L"k7 Enterprise", L"K7E0000001", L"SDV", L"tmSATA k7 Enterprise (K7E0000001) [SDV]"},
        {L"anything", L"eSATA-2 k7 Enterprise", std::nullopt, L"SDV", L"tmSATA k7 Enterprise [SDV]"},
        {L"eSATA-2 Nemro k7 SCSI Disk Device", std::nullopt, std::nullopt, std::nullopt, L"tmSATA Nemro k7"},
        {L"eSATA-2   Nemro k7 ATA Device", std::nullopt, L"S", std::nullopt, L"tmSATA Nemro k7 (S)"},
        {L"tmSATA Nemro SATA Disk", std::nullopt, std::nullopt, L"BM1", L"tmSATA Nemro [BM1]"},
        {L"Nemro k7 SCSI Disk Device", std::nullopt, std::nullopt, L"SDV", L"tmSATA Disk Drive [SDV]"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, L"tmSATA Disk Drive"},
        {L"eSATA-2", std::nullopt, std::nullopt, std::nullopt, L"tmSATA Disk Drive"},
        {L"eSATA-2 " + std::wstring(100, L'x'), std::nullopt, std::nullopt, std::nullopt,
         L"tmSATA " + std::wstring(63, L'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current ? std::string(c.current->begin(), c.current->end()) : "none");
        EXPECT_EQ(tmcin_marked_name(c.current ? &*c.current : nullptr, c.model ? &*c.model : nullptr,
                                    c.second ? &*c.second : nullptr, c.tag ? &*c.tag : nullptr),
                  c.expected);
    }
}

TEST(FriendlyNameTest, RebuiltNames)
{
    struct Case {
        std::wstring current;
        std::optional<std::wstring> expected;
    };
    // An SDV tag after the "(" brings eSATA-2 back, while FPT there gives the bare "M". 120
    // characters after the prefix still pass, 121 are refused.
    const Case cases[] = {
        {L"tmSATA M (T) [SDV]", L"eSATA-2M"},
        {L"tmSATA M (T) [FPT]", L"M"},
        {L"tmSATA M [UPT]", L"eSATA-2M [UPT]"}, // the tag is looked for only from the "(" on
        {L"tmSATA M [SDV]", L"eSATA-2M [SDV]"},
        {L"tmSATA   Nemro k7", L"eSATA-2Nemro k7"},
        {L"Plain (x)", L"eSATA-2Plain"},
        {L"tmSATA (T)", L"eSATA-2"},
        {L"tmSATA " + std::wstring(121, L'x'), std::nullopt},
        {L"tmSATA " + std::wstring(120, L'x'), L"eSATA-2" + std::wstring(120, L'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current.begin(), c.current.end()));
        std::wstring reverted;
        EXPECT_EQ(tmcin_reverted_name(c.current, reverted), c.expected.has_value());
        // On a refusal only the return value is checked, not what the output string holds.
        if (c.expected) {
            EXPECT_EQ(reverted, *c.expected);
        }
    }
}

} // namespace
