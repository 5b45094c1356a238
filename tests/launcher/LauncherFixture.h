// A private root with its registry hives, a fake machine and a way to run one launcher command
// in the test's process.
#pragma once

#include "FakeLauncherSystem.h"
#include "launcher/CommandInterpreter.h"
#include "platform/registry/RegistryKey.h"
#include "support/TempRoot.h"

#include <gtest/gtest.h>

namespace nsh::launcher::test {

using Lines = std::vector<std::string>;

class LauncherFixture : public ::testing::Test {
protected:
    Lines run(const CommandWords& words)
    {
        CollectingAnswerWriter answer;
        SettingsStore settings;
        LauncherContext context{system, answer, settings};
        CommandInterpreter(context).runCommand(words);
        return answer.lines();
    }

    // A value under the settings root, or nothing when the key or the value is missing.
    static std::optional<std::wstring> stored(const std::wstring& subPath, const std::wstring& name)
    {
        registry::RegistryKey key;
        std::wstring text;
        if (registry::RegistryKey::open(registry::Hive::CurrentUser, std::wstring(kSettingsRoot) + L"\\" + subPath,
                                        registry::Access::Read, key)
                != registry::Result::Success
            || key.queryString(name, text) != registry::Result::Success)
            return std::nullopt;
        return text;
    }

    static bool keyExists(const std::wstring& subPath)
    {
        registry::RegistryKey key;
        return registry::RegistryKey::open(registry::Hive::CurrentUser,
                                           std::wstring(kSettingsRoot) + L"\\" + subPath, registry::Access::Read,
                                           key)
            == registry::Result::Success;
    }

    static void setRootValue(const std::wstring& name, const std::wstring& text)
    {
        registry::RegistryKey key;
        ASSERT_EQ(registry::RegistryKey::create(registry::Hive::CurrentUser, kSettingsRoot, key),
                  registry::Result::Success);
        ASSERT_EQ(key.setString(name, text), registry::Result::Success);
    }

    nsh::test::TempRoot root;
    FakeLauncherSystem system;
};

} // namespace nsh::launcher::test
