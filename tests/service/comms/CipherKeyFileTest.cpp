// The cipher key setting: written with its default at install, private to the system account,
// and refused (the default kept) when it is malformed or others may read it.
#include "service/comms/CipherKeyFile.h"
#include "platform/device/K7DefaultCipherKey.h"
#include "service/comms/NemroOperations.h"
#include "service/comms/PasswordBlock.h"
#include "support/OtherUserAgent.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

bool sameKey(const calsemi::CipherKey& a, const calsemi::CipherKey& b)
{
    return std::equal(std::begin(a.words), std::end(a.words), std::begin(b.words));
}

void writeKey(const fs::path& file, const std::string& text, mode_t mode)
{
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
}

TEST(K7CipherKeyFile, InstallWritesTheDefaultPrivatelyAndKeepsAnExistingFile)
{
    // The agent forks before the test starts threads; it reads the key file as uid 65534.
    nsh::test::OtherUserAgent other(65534, {[](const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd >= 0)
            ::close(fd);
        return fd >= 0 ? 1 : 0;
    }});
    nsh::test::TempRoot root;
    fs::path folder = root.path() / "var";
    ASSERT_TRUE(calsemi::installCipherKeyFile(folder));
    fs::path file = folder / calsemi::kCipherKeyFileName;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ::chmod(root.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(other.run(0, file.string()), 0);

    calsemi::setCipherKey(calsemi::CipherKey{{1, 2, 3, 4}});
    ASSERT_TRUE(calsemi::loadCipherKeyFile(folder));
    EXPECT_TRUE(sameKey(calsemi::cipherKey(), calsemi::defaultCipherKey()));

    // A second install leaves a changed key alone.
    writeKey(file, "00112233445566778899aabbccddeeff\n", 0600);
    ASSERT_TRUE(calsemi::installCipherKeyFile(folder));
    ASSERT_TRUE(calsemi::loadCipherKeyFile(folder));
    EXPECT_EQ(calsemi::cipherKey().words[0], 0x33221100u);
    calsemi::setCipherKey(calsemi::defaultCipherKey());
}

TEST(K7CipherKeyFile, OnlyAMissingFileLeavesTheDefaultAnUnsafeOrMalformedOneRefusesThePasswords)
{
    nsh::test::TempRoot root;
    fs::path folder = root.path() / "var";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    fs::path file = folder / calsemi::kCipherKeyFileName;
    const std::string sound = "00112233445566778899aabbccddeeff";
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        mode_t folderMode;
        bool refused;
    } cases[] = {
        {"missing", "", 0, 0755, false},
        {"short", "0011223344", 0600, 0755, true},
        {"not hexadecimal", "0011223344556677889XaabbccddeeffZ", 0600, 0755, true},
        {"readable by others", sound, 0644, 0755, true},
        {"in a folder others may write", sound, 0600, 0777, true},
        {"missing from a folder others may write", "", 0, 0777, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.mode != 0)
            writeKey(file, c.text, c.mode);
        fs::permissions(folder, fs::perms(c.folderMode));
        calsemi::setCipherKey(calsemi::defaultCipherKey());
        EXPECT_FALSE(calsemi::loadCipherKeyFile(folder));
        EXPECT_TRUE(sameKey(calsemi::cipherKey(), calsemi::defaultCipherKey()));
        EXPECT_EQ(!calsemi::cipherKeyProblem().empty(), c.refused) << calsemi::cipherKeyProblem();
    }
    fs::permissions(folder, fs::perms(0755));
    // A link at the file's name is not followed.
    fs::remove(file);
    writeKey(folder / "elsewhere", sound, 0600);
    fs::create_symlink(folder / "elsewhere", file);
    EXPECT_FALSE(calsemi::loadCipherKeyFile(folder));
    EXPECT_FALSE(calsemi::cipherKeyProblem().empty());
    // A sound file again: its key, and the passwords go.
    fs::remove(file);
    writeKey(file, sound, 0600);
    EXPECT_TRUE(calsemi::loadCipherKeyFile(folder));
    EXPECT_TRUE(calsemi::cipherKeyProblem().empty());
    calsemi::setCipherKey(calsemi::defaultCipherKey());
}

// A key from the file is the one a protected request is enciphered with: the password block of a
// check-password request (its bytes 5 to 20) is the password, padded, under the file's key.
TEST(K7CipherKeyFile, TheFilesKeyEnciphersTheProtectedRequests)
{
    nsh::test::TempRoot root;
    fs::path folder = root.path() / "var";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    writeKey(folder / calsemi::kCipherKeyFileName, "0f1e2d3c4b5a69788796a5b4c3d2e1f0\n", 0600);
    ASSERT_TRUE(calsemi::loadCipherKeyFile(folder));

    calsemi::Block16 plain{'r', 'i', 'g', 'h', 't'};
    calsemi::Block16 expected;
    const std::array<uint8_t, 16> fileKey{0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                          0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    calsemi::teaEncipher(calsemi::CipherKey::fromBytes(fileKey), plain, expected);
    NemroOperationAuthCheckPassword check(1, "right");
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), check.request() + 5));
    calsemi::Block16 underDefault;
    calsemi::teaEncipher(calsemi::defaultCipherKey(), plain, underDefault);
    EXPECT_NE(expected, underDefault);
    calsemi::setCipherKey(calsemi::defaultCipherKey());
}

} // namespace
