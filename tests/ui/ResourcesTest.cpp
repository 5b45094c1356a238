// The embedded pictures and the entry rules, without a display: the picture-name rule and the
// loader's failures as tables, every named picture at its size with an alpha channel (and the
// shared pairs byte for byte), and the entry rules (forbidden characters, the narrow form, UTF-16
// counting, the gauge). A sheet of every picture is kept with the screenshots.
#include "ui/NSHEntryRules.h"
#include "ui/NSHResources.h"
#include "devicemodel/PasswordStrength.h"
#include "platform/system/AnsiCodePage.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <wx/filename.h>
#include <wx/init.h>

#include <cstring>
#include <map>

namespace {

// Exercises the picture table and the text rules mostly through small tables of cases, so that a
// failure names its case. The picture tests go from a model to a name, from the name to an entry
// and from the entry to a decoded wxImage, and compare raw bytes where the decoded image cannot
// tell. The icon test also paints a sheet and writes it to disk. The text tests compare the rules'
// answers with fixed results or, for the gauge, with the score behind it.
struct ToolkitBase : ::testing::Test {
    // wxImage decodes PNG only once its handler is registered. The two aliases name one fixture
    // type, but gtest runs this once for each suite.
    static void SetUpTestSuite() { wxInitAllImageHandlers(); }
    nsh::test::TempRoot root;
};

using ResourcesTest = ToolkitBase;
using EntryRulesTest = ToolkitBase;

TEST_F(ResourcesTest, PictureNameRule)
{
    struct Case {
        // With -1 the model decides, first as a whole and then by its first word; with an id the
        // model is ignored.
        int productId;
        const char* model;
        const char* name;
    } cases[] = {
        {0x103f, "", "PID103F"},
        {0x101b, "whatever", "PID101B"}, // the format's lower-case hexadecimal is made upper case
        {0x104c, "k7 Enterprise", "PID104C"},
        {0x9999, "k7 Enterprise", "unknownDevice"}, // a product id never falls back to the model
        {-1, "k7 Enterprise", "k7"},                // no "k7 Enterprise", then its first word
        {-1, "DESKTOP", "DESKTOP"},
        {-1, "bay2", "bay2"},
        {-1, "Bay4 Rack", "Bay4"},
        {-1, "NoSuchModel", "unknownDevice"},
        {-1, "", "unknownDevice"},
        {-1, " k7", "unknownDevice"}, // the first word of a text that starts with a blank is empty
    };
    // The message prints the product id in decimal, so 0x103f appears as 4159.
    for (const auto& c : cases)
        EXPECT_EQ(devicePictureName(c.productId, wxString::FromUTF8(c.model)), c.name) << c.productId << " " << c.model;
    // The rule answers "k7" here while later tests ask for "K7"; one entry serves both because the
    // lookup ignores case.
    const wxImage picture = devicePicture(-1, "k7 Enterprise");
    EXPECT_EQ(picture.GetWidth(), 48);
    EXPECT_EQ(picture.GetHeight(), 48);
}

TEST_F(ResourcesTest, LoaderFailuresGiveAnEmptyImage)
{
    static const unsigned char notPng[] = "this is not a picture";
    // Begins as a PNG does and ends inside the name of the first chunk, so the opening bytes alone
    // must not be enough for success.
    static const unsigned char truncatedPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H'};
    // Passed to the loader in place of the embedded table, which lets broken data be tried. NONE
    // has a valid pointer but size 0. REAL borrows the first embedded entry, so that entry has to
    // be a 48 x 48 picture for its case to hold.
    const NSHResourceEntry fixture[] = {
        {"TEXT", "PNG", notPng, sizeof notPng},
        {"CUT", "PNG", truncatedPng, sizeof truncatedPng},
        {"NONE", "PNG", notPng, 0},
        {"REAL", "PNG", kEmbeddedResources[0].data, kEmbeddedResources[0].size},
    };
    struct Case {
        const char* name;
        const char* type;
        bool fixture;
        // One number is compared with both width and height, so only square pictures fit this
        // table.
        int size; // 0: an empty image
    } cases[] = {
        {"NOSUCHPICTURE", "PNG", false, 0}, {"progress-16", "png", false, 16}, {"Progress-32", "PNG", false, 32},
        {"PROGRESS-16", "ICON", false, 0},  {"IDI_MAINICON", "PNG", false, 0}, {"PROGRESS-16", "", false, 0},
        {"", "PNG", false, 0},              {"TEXT", "PNG", true, 0},          {"CUT", "PNG", true, 0},
        {"NONE", "PNG", true, 0},           {"real", "png", true, 48},
    };
    for (const auto& c : cases) {
        const wxImage image = c.fixture ? loadPngResource(c.name, c.type, fixture, std::size(fixture))
                                        : loadPngResource(c.name, c.type);
        EXPECT_EQ(image.IsOk(), c.size != 0) << c.name << " " << c.type;
        EXPECT_EQ(image.GetWidth(), c.size) << c.name << " " << c.type;
        EXPECT_EQ(image.GetHeight(), c.size) << c.name << " " << c.type;
    }
}

TEST_F(ResourcesTest, EveryNamedPictureAtItsSizeWithAlpha)
{
    std::map<std::string, wxSize> expected;
    for (const char* name : {"PID101B", "PID101F", "PID1029", "PID102D", "PID102E", "PID103D", "PID103E", "PID103F",
                             "PID1040", "PID1041", "PID1042", "PID104B", "PID104C", "PID104D", "PID1050", "PID1051",
                             "PID1052", "PID1053", "PID1057", "PID1058", "PID1059", "BAY2", "BAY4", "K7", "DESKTOP",
                             "UNKNOWNDEVICE", "NEMROSYNC", "DIS-PANEL-ICON"})
        expected[name] = wxSize(48, 48);
    for (const char* name : {"PANEL-INFO-DARK", "PANEL-SECURITY-DARK", "PANEL-SHORTCUT-DARK", "PANEL-ECO-DARK",
                             "PANEL-PREFS-DARK", "PANEL-INFO", "PANEL-ECO", "PANEL-PREFS", "PANEL-SHORTCUT",
                             "KOBOLDBACKUPASSISTANT", "KOBOLDBACKUPMANAGERPRO", "NEMROBACKUP", "NEMROSTORAGEHUB",
                             "PROGRESS-32", "WARNING"})
        expected[name] = wxSize(32, 32);
    // The only sizes in this list that are not square, so swapped width and height would show
    // here.
    for (const char* name : {"USER-ADMIN", "USER-RW", "USER-R"})
        expected[name] = wxSize(25, 35);
    expected["PROGRESS-16"] = wxSize(16, 16);
    expected["LOCK_ICON"] = wxSize(64, 64);
    expected["UNLOCK_ICON"] = wxSize(64, 64);
    // 28 + 15 + 3 + 3 names make 49. The map keeps a repeated name once, so a name typed twice
    // above fails here.
    ASSERT_EQ(expected.size(), 47u + 2u); // the main program's 47 and the status item's two lock pictures

    size_t pictures = 0;
    // Icon entries are left out of the count but held to the same byte checks, so each icon size
    // has to be a PNG stream of its own.
    for (size_t i = 0; i < kEmbeddedResourceCount; ++i) {
        const NSHResourceEntry& entry = kEmbeddedResources[i];
        // 8-bit RGBA, not interlaced.
        ASSERT_GT(entry.size, 33u);
        // In a PNG, 8 signature bytes, 8 of chunk length and name and 8 of width and height come
        // before the bit depth at 24. The colour type follows at 25, where 6 is RGB with alpha,
        // and the interlace method at 28. That chunk ends at byte 33, hence the size check first.
        EXPECT_EQ(entry.data[24], 8) << entry.name;
        EXPECT_EQ(entry.data[25], 6) << entry.name;
        EXPECT_EQ(entry.data[28], 0) << entry.name;
        if (std::strcmp(entry.type, "PNG") == 0)
            ++pictures;
    }
    // The count catches an embedded picture that the list lacks; the loop below catches a listed
    // one that does not load or has another size.
    EXPECT_EQ(pictures, expected.size());
    for (const auto& [name, size] : expected) {
        const wxImage image = loadPngResource(name, "PNG");
        ASSERT_TRUE(image.IsOk()) << name;
        EXPECT_EQ(image.GetSize(), size) << name;
        EXPECT_TRUE(image.HasAlpha()) << name;
    }

    // The shared pictures are the same bytes.
    const std::vector<std::vector<const char*>> same = {{"PID103E", "PID104B"},
                                                        {"PID1041", "PID1057"},
                                                        {"BAY2", "PID102D", "PID104D"},
                                                        {"BAY4", "PID101B", "PID102E", "PID1050"},
                                                        {"K7", "PID101F", "PID104C"},
                                                        {"DESKTOP", "PID1029"}};
    for (const auto& group : same) {
        // A name used here must also be in the list above, whose ASSERT_TRUE ends the test for a
        // picture that does not load before its entry is read.
        const NSHResourceEntry* first = findResource(group[0], "PNG", kEmbeddedResources, kEmbeddedResourceCount);
        for (const char* other : group) {
            const NSHResourceEntry* entry = findResource(other, "PNG", kEmbeddedResources, kEmbeddedResourceCount);
            // An ASSERT, because memcmp below reads entry->size bytes from both pictures and would
            // run past a shorter first one.
            ASSERT_EQ(entry->size, first->size) << other;
            EXPECT_EQ(std::memcmp(entry->data, first->data, entry->size), 0) << other;
        }
    }
    // Different models are told apart.
    const NSHResourceEntry* a = findResource("PID103D", "PNG", kEmbeddedResources, kEmbeddedResourceCount);
    const NSHResourceEntry* b = findResource("PID1042", "PNG", kEmbeddedResources, kEmbeddedResourceCount);
    // memcmp runs only when the sizes are equal, which keeps it inside both pictures.
    EXPECT_FALSE(a->size == b->size && std::memcmp(a->data, b->data, a->size) == 0);
}

TEST_F(ResourcesTest, ProgramIconsAtTheUsualSizesAndASheetOfEveryPicture)
{
    for (const char* name : {"IDI_MAINICON", "IDI_STATUSITEM"}) {
        std::vector<int> sizes;
        for (size_t i = 0; i < kEmbeddedResourceCount; ++i)
            if (std::strcmp(kEmbeddedResources[i].name, name) == 0) {
                // Seven entries share each icon name, so the loader gets a table of just this one
                // entry; a search by name could not reach each size.
                const wxImage image = loadPngResource(name, "ICON", &kEmbeddedResources[i], 1);
                ASSERT_TRUE(image.IsOk() && image.HasAlpha()) << name;
                EXPECT_EQ(image.GetWidth(), image.GetHeight());
                sizes.push_back(image.GetWidth());
            }
        // Sizes are gathered in table order, so this also demands ascending order and no repeats.
        EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256})) << name;
    }
    // The normal and the blinking icon differ.
    EXPECT_NE(std::memcmp(findResource("IDI_MAINICON", "ICON", kEmbeddedResources, kEmbeddedResourceCount)->data,
                          findResource("IDI_STATUSITEM", "ICON", kEmbeddedResources, kEmbeddedResourceCount)->data, 64),
              0);

    // Every picture twice its size on a light and on a dark ground, for people to look at.
    const int cell = 140;
    const int columns = 8;
    // Rounds up, so that 9 entries give (9 + 7) / 8 = 2 rows.
    const int rows = static_cast<int>((kEmbeddedResourceCount + columns - 1) / columns);
    wxImage sheet(columns * cell, rows * cell);
    for (int y = 0; y < sheet.GetHeight(); ++y)
        for (int x = 0; x < sheet.GetWidth(); ++x) {
            // Cells alternate like a chessboard: column 1 of row 0 gives (1 + 0) % 2 = 1, a dark
            // one.
            const bool dark = (x / cell + y / cell) % 2;
            sheet.SetRGB(x, y, dark ? 70 : 235, dark ? 70 : 238, dark ? 80 : 245);
        }
    for (size_t i = 0; i < kEmbeddedResourceCount; ++i) {
        wxImage image = loadPngResource(kEmbeddedResources[i].name, kEmbeddedResources[i].type, &kEmbeddedResources[i], 1);
        // Widths up to 64 double to at most 128, 128 stays and 256 shrinks to 128, so the width
        // always fits the 140 pixel cell.
        const int scale = image.GetWidth() <= 64 ? 2 : 1;
        if (image.GetWidth() > 128)
            image.Rescale(128, 128, wxIMAGE_QUALITY_HIGH);
        else
            image.Rescale(image.GetWidth() * scale, image.GetHeight() * scale, wxIMAGE_QUALITY_NEAREST);
        // Centres the picture in its cell: a width of 128 leaves (140 - 128) / 2 = 6 pixels on
        // each side. Entry 8 starts the second row.
        const int x = static_cast<int>(i % columns) * cell + (cell - image.GetWidth()) / 2;
        const int y = static_cast<int>(i / columns) * cell + (cell - image.GetHeight()) / 2;
        for (int py = 0; py < image.GetHeight(); ++py)
            for (int px = 0; px < image.GetWidth(); ++px) {
                const double alpha = image.GetAlpha(px, py) / 255.0;
                auto blend = [&](unsigned char over, unsigned char under) {
                    // With alpha 128, a value of 200 over 100 gives about 150.2, cut to 150.
                    return static_cast<unsigned char>(over * alpha + under * (1 - alpha));
                };
                // The ground is read back from the sheet itself, and all three blends are worked
                // out before SetRGB overwrites the pixel.
                sheet.SetRGB(x + px, y + py, blend(image.GetRed(px, py), sheet.GetRed(x + px, y + py)),
                             blend(image.GetGreen(px, py), sheet.GetGreen(x + px, y + py)),
                             blend(image.GetBlue(px, py), sheet.GetBlue(x + px, y + py)));
            }
    }
    // The full flag makes missing parent folders too and accepts a folder that exists. A failure
    // here shows up in the save below.
    wxFileName::Mkdir(NSH_SCREENSHOT_DIR, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    EXPECT_TRUE(sheet.SaveFile(wxString(NSH_SCREENSHOT_DIR) + "/pictures.png", wxBITMAP_TYPE_PNG));
}

TEST_F(EntryRulesTest, ForbiddenCharactersAndTheNarrowForm)
{
    ASSERT_EQ(std::strlen(forbiddenNameCharacters), 33u);
    // Each of the 33 bytes, typed as its Windows-1252 character, anywhere in a text.
    for (const char* byte = forbiddenNameCharacters; *byte; ++byte) {
        // The list holds code page bytes, so each is widened through 1252 explicitly, whatever the
        // locale of the test run.
        const auto wide = nsh::system::ansiToWide(std::string(1, *byte), 1252);
        ASSERT_TRUE(wide.has_value());
        const wxString character(*wide);
        // Through unsigned char, since a plain char may be signed and would print bytes above 127
        // as negative numbers.
        EXPECT_TRUE(hasForbiddenCharacter(character)) << int(static_cast<unsigned char>(*byte));
        EXPECT_TRUE(hasForbiddenCharacter("Name" + character + "x")) << int(static_cast<unsigned char>(*byte));
    }
    struct Case {
        const char* utf8;
        // Kept apart from the narrow form: e with acute has one and is still forbidden, while text
        // without one is expected to be forbidden too.
        bool forbidden;
        const char* narrow; // null: no narrow form
    } cases[] = {
        {"O'Neil", false, "O'Neil"},
        {"two words", false, "two words"},
        {"M\xC3\xBCller", false, "M\xFCller"},       // u with diaeresis: one byte of the code page
        {"\xC3\x89milie", false, "\xC9milie"},       // capital E with acute
        {"caf\xC3\xA9", true, "caf\xE9"},            // e with acute
        {"\xE6\xBC\xA2\xE5\xAD\x97", true, nullptr}, // no form in the code page: refused, never half-sent
        {"a\xF0\x9F\x98\x80", true, nullptr},       // a character outside the basic plane
        {"", false, ""},
        {"100%_-+=!?,.;:/\\()[]{}<>$", false, "100%_-+=!?,.;:/\\()[]{}<>$"},
    };
    for (const auto& c : cases) {
        const wxString text = wxString::FromUTF8(c.utf8);
        EXPECT_EQ(hasForbiddenCharacter(text), c.forbidden) << c.utf8;
        const auto narrow = narrowForm(text);
        EXPECT_EQ(narrow.has_value(), c.narrow != nullptr) << c.utf8;
        // When only one side has a narrow form, the check above has already failed and there is
        // nothing to compare.
        if (narrow && c.narrow) {
            EXPECT_EQ(*narrow, c.narrow) << c.utf8;
        }
    }
}

TEST_F(EntryRulesTest, LimitsCountUtf16UnitsAndTheGauge)
{
    // One character above 0xFFFF, hence two UTF-16 units, though wxString counts it as one where
    // wchar_t has 32 bits.
    const wxString smiley = wxString::FromUTF8("\xF0\x9F\x98\x80");
    const wxString fifteen(wxUniChar('a'), 15);
    struct Case {
        wxString text;
        size_t units;
        // What is left under the default limit of 16 units. Fifteen letters and the pair make 17,
        // and the cut falls back to 15 because 16 would keep half a pair.
        wxString cut;
    } cases[] = {
        {"", 0, ""},
        {wxString(wxUniChar('p'), 16), 16, wxString(wxUniChar('p'), 16)},
        {wxString(wxUniChar('p'), 17), 17, wxString(wxUniChar('p'), 16)},
        {smiley, 2, smiley},
        {fifteen + smiley, 17, fifteen}, // the pair is not split
        {wxString(wxUniChar('a'), 14) + smiley, 16, wxString(wxUniChar('a'), 14) + smiley},
        {wxString::FromUTF8("\xC3\xA9\xC3\xA9"), 2, wxString::FromUTF8("\xC3\xA9\xC3\xA9")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16Length(c.text), c.units) << c.text;
        EXPECT_EQ(cutToUtf16Units(c.text), c.cut) << c.text;
    }

    EXPECT_EQ(strengthGaugeValue(""), 0);
    EXPECT_EQ(strengthGaugeValue("a"), passwordStrengthScore(u"a"));
    EXPECT_GE(strengthGaugeValue("a"), 1);
    // Shows that the raw score does pass 100; otherwise the next check would not test the cap.
    EXPECT_GT(passwordStrengthScore(u"Aa1!Bb2@Cc3#Dd4$"), 100);
    EXPECT_EQ(strengthGaugeValue("Aa1!Bb2@Cc3#Dd4$"), 100); // a full gauge, never past its range
    // The score runs on the UTF-16 units of the text.
    EXPECT_EQ(strengthGaugeValue("x" + smiley), std::min<int>(100, passwordStrengthScore(u"x\U0001F600")));
}

} // namespace
