// Checked expansion of the block file name pattern. The pattern comes from a text file,
// so it is parsed here conversion by conversion and formatted by hand; no part of it is
// ever used as a printf format.
#include "avtZEMFilenamePattern.h"

#include <climits>
#include <cstring>
#include <string>

namespace
{

const int kMaxConversions = 5;

// One parsed integer conversion: %[flags][width][.precision]conv
struct Conversion {
    bool left = false;   // '-'
    bool plus = false;   // '+'
    bool space = false;  // ' '
    bool alt = false;    // '#'
    bool zero = false;   // '0'
    int width = 0;
    int precision = -1;  // -1: none given
    char conv = 'd';
};

// Reads decimal digits at p, saturating at INT_MAX; advances p.
int ReadNumber(const char *&p)
{
    long long v = 0;
    while (*p >= '0' && *p <= '9') {
        if (v < INT_MAX)
            v = v * 10 + (*p - '0');
        ++p;
    }
    return v > INT_MAX ? INT_MAX : (int)v;
}

// Describes the conversion that starts at p (just after its '%') up to the character
// that ends it, for reasons.
std::string Quote(const char *start, const char *end)
{
    std::string s("%");
    s.append(start, end);
    return s;
}

// Parses the conversion after a '%' at p. On success fills c, advances p past the
// conversion character and returns "". Otherwise returns the reason.
std::string ParseConversion(const char *&p, Conversion &c)
{
    const char *start = p;
    for (;; ++p) {
        if (*p == '-')
            c.left = true;
        else if (*p == '+')
            c.plus = true;
        else if (*p == ' ')
            c.space = true;
        else if (*p == '#')
            c.alt = true;
        else if (*p == '0')
            c.zero = true;
        else
            break;
    }
    if (*p == '*')
        return "conversion " + Quote(start, p + 1) + " takes its width from an argument";
    c.width = ReadNumber(p);
    if (*p == '.') {
        ++p;
        if (*p == '*')
            return "conversion " + Quote(start, p + 1) + " takes its precision from an argument";
        c.precision = ReadNumber(p);
    }
    if (*p == '\0')
        return "the pattern ends inside the conversion " + Quote(start, p);
    if (std::strchr("hlLqjzt", *p) != nullptr)
        return "conversion " + Quote(start, p + 1) + " has a length modifier";
    if (std::strchr("diouxX", *p) == nullptr)
        return "conversion " + Quote(start, p + 1) + " is not an integer conversion";
    c.conv = *p++;
    return "";
}

// Walks the pattern; calls emit(text, length) for literal text and conv(c) for each
// conversion. Returns "" or the reason the pattern is refused.
template <typename Literal, typename Conv>
std::string Walk(const char *pattern, Literal literal, Conv conv)
{
    int count = 0;
    const char *p = pattern;
    while (*p != '\0') {
        if (*p != '%') {
            const char *q = p;
            while (*q != '\0' && *q != '%')
                ++q;
            if (!literal(p, (size_t)(q - p)))
                return "output too long";
            p = q;
            continue;
        }
        ++p;  // past '%'
        if (*p == '\0')
            return "the pattern ends with a lone %";
        if (*p == '%') {
            if (!literal(p, 1))
                return "output too long";
            ++p;
            continue;
        }
        Conversion c;
        std::string reason = ParseConversion(p, c);
        if (!reason.empty())
            return reason;
        if (++count > kMaxConversions)
            return "more than five conversions";
        if (!conv(c, count - 1))
            return "output too long";
    }
    return "";
}

// Formats one value by c, the way printf's integer conversions do.
std::string FormatOne(const Conversion &c, int value)
{
    bool isSigned = (c.conv == 'd' || c.conv == 'i');
    bool negative = isSigned && value < 0;
    unsigned long long magnitude;
    if (isSigned)
        magnitude = negative ? (unsigned long long)(-(long long)value) : (unsigned long long)value;
    else
        magnitude = (unsigned int)value;

    unsigned base = 10;
    const char *digitsOf = "0123456789abcdef";
    if (c.conv == 'o')
        base = 8;
    else if (c.conv == 'x')
        base = 16;
    else if (c.conv == 'X') {
        base = 16;
        digitsOf = "0123456789ABCDEF";
    }

    std::string digits;
    for (unsigned long long m = magnitude; m != 0; m /= base)
        digits.insert(digits.begin(), digitsOf[m % base]);

    // Precision: minimum number of digits; an explicit 0 prints nothing for 0.
    size_t minDigits = c.precision < 0 ? 1 : (size_t)c.precision;
    if (digits.size() < minDigits)
        digits.insert(0, minDigits - digits.size(), '0');
    // '#' with o: the first digit is a 0.
    if (c.conv == 'o' && c.alt && (digits.empty() || digits[0] != '0'))
        digits.insert(digits.begin(), '0');

    std::string prefix;
    if (isSigned) {
        if (negative)
            prefix = "-";
        else if (c.plus)
            prefix = "+";
        else if (c.space)
            prefix = " ";
    } else if (c.alt && magnitude != 0 && (c.conv == 'x' || c.conv == 'X')) {
        prefix = c.conv == 'x' ? "0x" : "0X";
    }

    size_t body = prefix.size() + digits.size();
    size_t width = (size_t)c.width;
    if (body >= width)
        return prefix + digits;
    size_t pad = width - body;
    if (c.left)
        return prefix + digits + std::string(pad, ' ');
    if (c.zero && c.precision < 0)
        return prefix + std::string(pad, '0') + digits;
    return std::string(pad, ' ') + prefix + digits;
}

}  // namespace

std::string ZEMCheckFilenamePattern(const char *pattern)
{
    if (pattern == nullptr)
        return "there is no pattern";
    return Walk(
        pattern, [](const char *, size_t) { return true; },
        [](const Conversion &, int) { return true; });
}

bool ZEMFormatFilename(const char *pattern, const int values[5], char *out, int size)
{
    if (out == nullptr || size <= 0)
        return false;
    out[0] = '\0';
    if (pattern == nullptr || values == nullptr)
        return false;

    const size_t capacity = (size_t)size - 1;  // characters, without the NUL
    size_t used = 0;
    auto append = [&](const char *text, size_t n) {
        if (n > capacity - used)
            return false;
        std::memcpy(out + used, text, n);
        used += n;
        return true;
    };
    auto conv = [&](const Conversion &c, int index) {
        // A width or precision that cannot fit is refused before any text is built.
        if ((size_t)c.width > capacity || (c.precision > 0 && (size_t)c.precision > capacity))
            return false;
        std::string s = FormatOne(c, values[index]);
        return append(s.data(), s.size());
    };
    std::string reason = Walk(pattern, append, conv);
    if (!reason.empty()) {
        out[0] = '\0';
        return false;
    }
    out[used] = '\0';
    return true;
}
