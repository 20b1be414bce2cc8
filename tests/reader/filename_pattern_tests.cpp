// The block file name pattern: which patterns are accepted, and that an accepted one
// expands exactly as the C library would expand it, within the caller's buffer.
#include <avtZEMFilenamePattern.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The check answers with text: an empty string accepts the pattern, and anything else is the
// reason for refusing it, so acceptance is tested by comparing with "".
TEST(FilenamePatternCheck, Accepted)
{
    // These entries sit on the edges of the rule: an empty pattern, a bare '.' as precision, five
    // flags in one conversion, and exactly five conversions, which is the limit. In "100%%%d" the
    // first two percent signs pair up as a literal, which leaves %d as the one conversion.
    const char *accepted[] = {
        "",
        "plain/path.zem",
        "%02d/%04d/c%d/c%06d/data%d",
        "%%",
        "100%%%d",
        "%-5x",
        "%+ #0-12.7X",
        "%.d%.0o%5.3u%i",
        "%d%d%d%d%d",
    };
    for (const char *p : accepted)
        EXPECT_EQ(ZEMCheckFilenamePattern(p), "") << p;
}

TEST(FilenamePatternCheck, RefusedWithReason)
{
    struct Case {
        const char *pattern;
        const char *reason;
    };
    // Reasons are compared word for word. They quote a conversion just up to the character that
    // decided the refusal, so "%lld" is reported as %l. In "%%%" the first two signs form a
    // literal and the third stands alone, while "%-" has already begun a conversion. The last two
    // rows fix the order of the checks: a sixth %d breaks the limit, but a sixth %s is reported
    // for its type.
    const Case refused[] = {
        {"%s", "conversion %s is not an integer conversion"},
        {"a%n", "conversion %n is not an integer conversion"},
        {"%*d", "conversion %* takes its width from an argument"},
        {"%ld", "conversion %l has a length modifier"},
        {"%lld", "conversion %l has a length modifier"},
        {"%hd", "conversion %h has a length modifier"},
        {"%hhd", "conversion %h has a length modifier"},
        {"%jd", "conversion %j has a length modifier"},
        {"%td", "conversion %t has a length modifier"},
        {"%qd", "conversion %q has a length modifier"},
        {"%Lf", "conversion %L has a length modifier"},
        {"%e", "conversion %e is not an integer conversion"},
        {"%a", "conversion %a is not an integer conversion"},
        {"%%%", "the pattern ends with a lone %"},
        {"%", "the pattern ends with a lone %"},
        {"%-", "the pattern ends inside the conversion %-"},
        {"%5%", "conversion %5% is not an integer conversion"},
        {"%d%d%d%d%d%d", "more than five conversions"},
        {"%d%d%d%d%d%s", "conversion %s is not an integer conversion"},
    };
    for (const Case &c : refused)
        EXPECT_EQ(ZEMCheckFilenamePattern(c.pattern), c.reason) << c.pattern;
    // A null pattern must be refused too, but the wording of that reason is left open.
    EXPECT_NE(ZEMCheckFilenamePattern(nullptr), "");
}

// What the C library makes of one validated integer conversion with one int.
std::string Reference(const std::string &fmt, int value)
{
    char buf[512];
    // The returned length is used unchecked, so fmt must be a valid format whose result fits in
    // buf. The longest results here are about a dozen characters.
    int n = std::snprintf(buf, sizeof buf, fmt.c_str(), value);
    return std::string(buf, (size_t)n);
}

TEST(FilenamePatternFormat, MatchesTheCLibraryForEveryFlagWidthAndPrecision)
{
    const char *flagSets[] = {"",   "-",  "+",  " ",  "#",  "0", "-+",
                              "0+", "0 ", "#0", "-#", "+ ", "-0"};
    const char *widths[] = {"", "1", "6", "12"};
    const char *precisions[] = {"", ".", ".0", ".1", ".4", ".9"};
    const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
    const int values[] = {0, 1, -1, 7, 42, -42, 255, 4096, 123456789, INT_MAX, INT_MIN};

    int checked = 0;
    for (const char *flags : flagSets)
        for (const char *width : widths)
            for (const char *precision : precisions)
                for (char conv : conversions) {
                    bool isSigned = conv == 'd' || conv == 'i';
                    // '#' has no defined meaning for d, i and u.
                    if (std::string(flags).find('#') != std::string::npos &&
                        (isSigned || conv == 'u'))
                        continue;
                    std::string fmt = std::string("%") + flags + width + precision + conv;
                    for (int v : values) {
                        // The formatter takes five values whatever the pattern holds. A single
                        // conversion uses the first, and the zeros fill the rest.
                        int five[5] = {v, 0, 0, 0, 0};
                        char out[512];
                        ASSERT_TRUE(ZEMFormatFilename(fmt.c_str(), five, out, sizeof out)) << fmt;
                        // ASSERT ends the test at the first mismatch, so one fault does not print
                        // thousands of failures.
                        ASSERT_EQ(std::string(out), Reference(fmt, v)) << fmt << " " << v;
                        ++checked;
                    }
                }
    // This guards against a skip condition that drops too much. There are 13 * 4 * 6 * 6 = 1872
    // formats, less 3 * 24 * 3 = 216 that pair '#' with d, i or u, which leaves 1656, and 1656 *
    // 11 values = 18216 comparisons.
    EXPECT_GT(checked, 10000);
}

TEST(FilenamePatternFormat, FiveValuesInOrderWithLiterals)
{
    const int values[5] = {3, 17, 1500, 1750, 17};
    char out[256];
    ASSERT_TRUE(
        ZEMFormatFilename("top%d/blk%04d/g%d/c%06d/data%d.zem 100%%", values, out, sizeof out));
    EXPECT_STREQ(out, "top3/blk0017/g1500/c001750/data17.zem 100%");

    ASSERT_TRUE(ZEMFormatFilename("no conversions", values, out, sizeof out));
    EXPECT_STREQ(out, "no conversions");
    // Values are taken from the front of the array, and those without a conversion are ignored.
    ASSERT_TRUE(ZEMFormatFilename("%d-%d", values, out, sizeof out));
    EXPECT_STREQ(out, "3-17");
}

TEST(FilenamePatternFormat, OutputMustFit)
{
    const int values[5] = {12345, 0, 0, 0, 0};
    // "ab12345" is 7 characters: 8 bytes fit, 7 do not.
    char out[16];
    ASSERT_TRUE(ZEMFormatFilename("ab%d", values, out, 8));
    EXPECT_STREQ(out, "ab12345");

    // Filling the buffer with 'z' first shows that a failed call itself stores the terminator,
    // rather than leaving an earlier empty string in place.
    std::memset(out, 'z', sizeof out);
    EXPECT_FALSE(ZEMFormatFilename("ab%d", values, out, 7));
    EXPECT_STREQ(out, "");
    std::memset(out, 'z', sizeof out);
    // Eight literal characters need nine bytes, so literal text is held to the limit just as
    // digits are.
    EXPECT_FALSE(ZEMFormatFilename("abcdefgh", values, out, 8));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(ZEMFormatFilename("%1d", values, out, 1));
    EXPECT_STREQ(out, "");
    // With a size of 0 there is no room even for the terminator, so the buffer's content is not
    // checked here.
    EXPECT_FALSE(ZEMFormatFilename("x", values, out, 0));

    // A huge width or precision is refused without building it.
    std::memset(out, 'z', sizeof out);
    EXPECT_FALSE(ZEMFormatFilename("%2147483647d", values, out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(ZEMFormatFilename("%.99999999999999d", values, out, sizeof out));
    EXPECT_STREQ(out, "");
}

TEST(FilenamePatternFormat, RefusedPatternsAreNeverExpanded)
{
    const int values[5] = {1, 2, 3, 4, 5};
    char out[64];
    // The formatter has to refuse these by itself, without a prior call to the check. "tail%" has
    // good text before the fault, and the output must still end up empty rather than hold "tail".
    for (const char *p : {"%s", "%n", "%*d", "%ld", "%d%d%d%d%d%d", "tail%"}) {
        std::memset(out, 'z', sizeof out);
        EXPECT_FALSE(ZEMFormatFilename(p, values, out, sizeof out)) << p;
        EXPECT_STREQ(out, "") << p;
    }
    EXPECT_FALSE(ZEMFormatFilename(nullptr, values, out, sizeof out));
    EXPECT_STREQ(out, "");
}

}  // namespace
