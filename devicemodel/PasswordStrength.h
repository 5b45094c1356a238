// The strength score of a password, shown by the user dialogs' gauges.
#pragma once

#include <cstdint>
#include <string_view>

// Rates the password's UTF-16 code units: bonuses for length, letter cases, digits, symbols and
// characters inside the text, penalties for one-class texts, runs, sequences and repeats; at least 1.
uint16_t passwordStrengthScore(std::u16string_view password);
