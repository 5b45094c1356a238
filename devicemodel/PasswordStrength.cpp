// passwordStrengthScore: one pass over the code units counting classes, runs, sequences and
// repeats, then the weighted total; every counter is 16 bits wide, as the gauge's score is.
#include "devicemodel/PasswordStrength.h"

namespace {

bool isUpper(char16_t c) { return c >= u'A' && c <= u'Z'; }
bool isLower(char16_t c) { return c >= u'a' && c <= u'z'; }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

} // namespace

uint16_t passwordStrengthScore(std::u16string_view password)
{
    const uint16_t n = static_cast<uint16_t>(password.size());
    uint16_t uppers = 0, lowers = 0, digits = 0, symbols = 0, middle = 0;
    uint16_t consecutiveUpper = 0, consecutiveLower = 0, consecutiveDigit = 0;
    uint16_t letterSequences = 0, digitSequences = 0, repeats = 0;

    for (size_t j = 0; j < password.size(); ++j) {
        const int c = password[j];
        const int p1 = j > 0 ? password[j - 1] : 0;
        const int p2 = j > 1 ? password[j - 2] : 0;
        if (isUpper(password[j])) {
            ++uppers;
            if (j > 0 && isUpper(password[j - 1])) {
                ++consecutiveUpper;
                if (j > 1 && ((p1 == c - 1 && (p2 == c - 2 || p2 == c - 2 + 32)) ||
                              (p1 == c + 1 && (p2 == c + 2 || p2 == c + 2 + 32))))
                    ++letterSequences;
            }
        } else if (isLower(password[j])) {
            ++lowers;
            if (j > 0 && isLower(password[j - 1])) {
                ++consecutiveLower;
                if (j > 1 && ((p1 == c - 1 && (p2 == c - 2 || p2 == c - 2 - 32)) ||
                              (p1 == c + 1 && (p2 == c + 2 || p2 == c + 2 - 32))))
                    ++letterSequences;
            }
        } else if (isDigit(password[j])) {
            ++digits;
            if (j > 0) {
                if (isDigit(password[j - 1])) {
                    ++consecutiveDigit;
                    if (j > 1 && ((p1 == c - 1 && p2 == c - 2) || (p1 == c + 1 && p2 == c + 2)))
                        ++digitSequences;
                }
                if (j + 1 < password.size())
                    ++middle;
            }
        } else {
            ++symbols;
            if (j > 0 && j + 1 < password.size())
                ++middle;
        }
        for (size_t t = 0; t < j && j > 0; ++t)
            if (password[t] == c || password[t] == c + 32)
                ++repeats;
    }

    const uint16_t lettersOnly = static_cast<uint16_t>(uppers + lowers) == n ? n : 0;
    const uint16_t digitsOnly = lettersOnly == 0 && digits == n ? n : 0;
    uint16_t requirements = 0;
    if (n >= 8) {
        requirements = static_cast<uint16_t>((lowers ? 1 : 0) + (uppers ? 1 : 0) + (digits ? 1 : 0) + (symbols ? 1 : 0));
        if (requirements > 2)
            requirements = static_cast<uint16_t>(n - 3);
    }
    int score = symbols * 6 + n * 4 + middle * 2 + requirements * 2;
    if (lettersOnly == 0) {
        if (uppers)
            score += (n - uppers) * 2;
        if (lowers)
            score += (n - lowers) * 2;
    }
    if (digitsOnly == 0 && digits)
        score += digits * 4;
    score -= lettersOnly + digitsOnly + 2 * consecutiveUpper + 2 * consecutiveLower + 2 * consecutiveDigit +
             3 * letterSequences + 3 * digitSequences;
    if (repeats > 1)
        score -= repeats * (repeats - 1);
    if (score < 1)
        return 1;
    return static_cast<uint16_t>(score);
}
