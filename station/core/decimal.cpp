#include "station/core/decimal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>

#include "station/core/catalog.h"

namespace station {

namespace {

constexpr int64_t kPow10[Decimal::kMaxScale + 1] = {1, 10, 100, 1000, 10000, 100000, 1000000};

}  // namespace

Decimal Decimal::of(int64_t units, int scale) {
    Decimal d;
    while (scale > 0 && units % 10 == 0) {
        units /= 10;
        --scale;
    }
    d.mUnits = units;
    d.mScale = scale;
    return d;
}

std::string Decimal::text() const {
    if (mScale == 0) return std::to_string(mUnits);
    // The magnitude as unsigned, so the smallest int64 has one too.
    const uint64_t magnitude =
        mUnits < 0 ? 0 - static_cast<uint64_t>(mUnits) : static_cast<uint64_t>(mUnits);
    std::string digits = std::to_string(magnitude);
    if (digits.size() <= static_cast<std::size_t>(mScale))
        digits.insert(0, static_cast<std::size_t>(mScale) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(mScale), ".");
    return (mUnits < 0 ? "-" : "") + digits;
}

double Decimal::approx() const {
    return static_cast<double>(mUnits) / static_cast<double>(kPow10[mScale]);
}

int compare(const Decimal& a, const Decimal& b) {
    // Both at the finer scale: 10^6 times an int64 fits in 128 bits.
    const int scale = a.mScale > b.mScale ? a.mScale : b.mScale;
    const __int128 x = static_cast<__int128>(a.mUnits) * kPow10[scale - a.mScale];
    const __int128 y = static_cast<__int128>(b.mUnits) * kPow10[scale - b.mScale];
    return x < y ? -1 : (x > y ? 1 : 0);
}

std::string parseDecimal(const std::string& text, Decimal& out) {
    const std::size_t point = text.find('.');
    if (point == std::string::npos) {
        int64_t n = 0;
        if (!parseNumber(text, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), n))
            return "is not a number";
        out = Decimal(n);
        return "";
    }
    const bool negative = !text.empty() && text[0] == '-';
    const std::string whole = text.substr(negative ? 1 : 0, point - (negative ? 1 : 0));
    const std::string fraction = text.substr(point + 1);
    auto digits = [](const std::string& s) {
        if (s.empty()) return false;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
        }
        return true;
    };
    if (!digits(whole) || !digits(fraction)) return "is not a number";
    if (fraction.size() > static_cast<std::size_t>(Decimal::kMaxScale))
        return "has more than " + std::to_string(Decimal::kMaxScale) + " digits after the point";
    const std::string all =
        whole.substr(std::min(whole.find_first_not_of('0'), whole.size())) + fraction;
    if (all.size() > static_cast<std::size_t>(Decimal::kMaxDigits))
        return "has more than " + std::to_string(Decimal::kMaxDigits) + " digits";
    // Read as one run of digits: the units, at the fraction's scale (15 digits fit).
    int64_t units = 0;
    for (char c : all) units = units * 10 + (c - '0');
    out = Decimal::of(negative ? -units : units, static_cast<int>(fraction.size()));
    return "";
}

std::ostream& operator<<(std::ostream& out, const Decimal& d) {
    return out << d.text();
}

bool decimalOfDouble(double d, Decimal& out) {
    if (!std::isfinite(d) || std::fabs(d) >= 1e15) return false;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", Decimal::kMaxScale, d);
    Decimal near;
    if (!parseDecimal(text, near).empty()) {
        // More than 15 digits with the point's six: only a whole one can be.
        if (d != std::floor(d)) return false;
        near = Decimal(static_cast<int64_t>(d));
    }
    if (near.approx() != d) return false;
    out = near;
    return true;
}

}  // namespace station
