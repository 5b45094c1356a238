// Named fault hooks of a firmware model: each armed fault takes effect on the next commands it
// applies to, a given number of times (or for ever).
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace nsh::simulator {

class FirmwareFaults {
public:
    explicit FirmwareFaults(std::vector<std::string> names) : m_names(std::move(names)) {}

    // False for a name the model does not know. TIMES < 0: for ever; 0 clears the fault.
    bool arm(const std::string& name, int times)
    {
        if (std::find(m_names.begin(), m_names.end(), name) == m_names.end())
            return false;
        if (times == 0)
            m_armed.erase(name);
        else
            m_armed[name] = times;
        return true;
    }
    void clear() { m_armed.clear(); }

    // True when NAME is armed; one of its times is used up.
    bool take(const std::string& name)
    {
        auto it = m_armed.find(name);
        if (it == m_armed.end())
            return false;
        if (it->second > 0 && --it->second == 0)
            m_armed.erase(it);
        return true;
    }

    const std::vector<std::string>& names() const { return m_names; }
    std::vector<std::string> armed() const
    {
        std::vector<std::string> result;
        for (const auto& [name, times] : m_armed)
            result.push_back(name);
        return result;
    }

private:
    std::vector<std::string> m_names;
    std::map<std::string, int> m_armed;
};

} // namespace nsh::simulator
