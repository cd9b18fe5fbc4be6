#pragma once
// A number as a person writes it: whole (95, 0x10) or decimal (3.71, -0.5),
// kept exactly as units of 10^-scale. Limits and values compare as written,
// so a binary fraction never makes 4.2 fail `<= 4.2`, and every report,
// the store and the export print it back as it was typed (3.71).

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace station {

class Decimal {
  public:
    // Digits after the point a value may carry (a µ of its unit), and digits
    // a decimal may have in all: so few that a JSON number (a double) holds
    // it exactly, and the reports' JSON reads back as written.
    static constexpr int kMaxScale = 6;
    static constexpr int kMaxDigits = 15;

    Decimal() = default;
    // A whole number is one: implicit, as 95 is 95 wherever a number goes.
    Decimal(int64_t whole) : mUnits(whole) {}  // NOLINT(google-explicit-constructor)
    // units / 10^scale, trailing zeros dropped (3.70 is 3.7); scale within 0..kMaxScale.
    static Decimal of(int64_t units, int scale);

    int64_t units() const { return mUnits; }
    int scale() const { return mScale; }
    bool whole() const { return mScale == 0; }
    // The whole value, for a whole number (scale 0).
    int64_t wholeValue() const { return mUnits; }
    // "95", "3.71", "-0.5": the shortest exact text.
    std::string text() const;
    // Near, for what only draws or averages (a chart, a median).
    double approx() const;

    friend int compare(const Decimal& a, const Decimal& b);
    friend bool operator==(const Decimal& a, const Decimal& b) { return compare(a, b) == 0; }
    friend bool operator!=(const Decimal& a, const Decimal& b) { return compare(a, b) != 0; }
    friend bool operator<(const Decimal& a, const Decimal& b) { return compare(a, b) < 0; }
    friend bool operator<=(const Decimal& a, const Decimal& b) { return compare(a, b) <= 0; }
    friend bool operator>(const Decimal& a, const Decimal& b) { return compare(a, b) > 0; }
    friend bool operator>=(const Decimal& a, const Decimal& b) { return compare(a, b) >= 0; }

  private:
    int64_t mUnits = 0;
    int mScale = 0;
};

// Exact: -1, 0 or 1.
int compare(const Decimal& a, const Decimal& b);
// Its text().
std::ostream& operator<<(std::ostream& out, const Decimal& d);

// A number as written: a whole one as parseNumber reads it (decimal, or 0x
// hex), or DIGITS.DIGITS with an optional '-', at most kMaxScale digits after
// the point and kMaxDigits in all. Empty when it is one; else why not ("has
// more than 6 digits after the point", "is not a number", "is too large").
std::string parseDecimal(const std::string& text, Decimal& out);
// The decimal a double read from JSON stands for: false when none of at
// most kMaxScale digits after the point and kMaxDigits in all is that double.
bool decimalOfDouble(double d, Decimal& out);

}  // namespace station
