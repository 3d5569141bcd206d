/*
 * Scales a byte count by 1024, or by 1000 for fake units, up to petabytes. It prints one decimal
 * unless the value is close to a whole number, and fake units also drop the space before the unit.
 */
#include "usb/drive_size.h"

#include <cmath>
#include <cstdio>

std::string FormatDriveSize(std::uint64_t size, bool fakeUnits) {
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
    const double divisor = fakeUnits ? 1000.0 : 1024.0;
    double value = static_cast<double>(size);
    int divisions = 0;
    while (divisions < 5 && value >= divisor) {
        value /= divisor;
        ++divisions;
    }

    char text[32];
    if (divisions == 0) {
        std::snprintf(text, sizeof text, "%s%d%s %s", "", static_cast<int>(size), "", units[0]);
    } else if (fakeUnits) {
        if (value < 8.0) {
            const bool whole = std::fabs(value * 10.0 - std::floor(value + 0.5) * 10.0) < 0.5;
            std::snprintf(text, sizeof text, whole ? "%0.0f%s" : "%0.1f%s", value, units[divisions]);
        } else {
            // Next power of two of the integer part, in 16 bits; an exact power stays.
            const std::uint16_t whole = static_cast<std::uint16_t>(value);
            // Smears the bits below the top one and adds one, giving the next power of two: 15.6
            // (from 15.6e9 bytes) has whole part 15, 14 smears to 15, plus one is 16, and since
            // 15.6 is within 5% of 16 it prints "16GB".
            std::uint16_t power = static_cast<std::uint16_t>(whole - 1);
            power |= power >> 1;
            power |= power >> 2;
            power |= power >> 4;
            power |= power >> 8;
            power = static_cast<std::uint16_t>(power + 1);
            const int shown = std::fabs(1.0 - value / power) < 0.05 ? power : whole;
            std::snprintf(text, sizeof text, "%s%d%s%s", "", shown, "", units[divisions]);
        }
    } else {
        const bool whole = value * 10.0 - std::floor(value) * 10.0 < 0.5;
        std::snprintf(text, sizeof text, whole ? "%s%0.0f%s %s" : "%s%0.1f%s %s", "", value, "",
                      units[divisions]);
    }
    return text;
}
