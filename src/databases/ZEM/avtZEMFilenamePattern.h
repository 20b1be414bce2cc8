// The block file name pattern of a ZEM header: a printf-style text that is only ever
// filled with five int values. Only literal text, "%%" and up to five integer
// conversions (d i u o x X, with flags, a numeric width and a numeric precision) are
// accepted, and the pattern is expanded here, never handed to printf.
#ifndef AVT_ZEM_FILENAME_PATTERN_H
#define AVT_ZEM_FILENAME_PATTERN_H

#include <string>

// Empty when pattern is acceptable; otherwise a short reason naming the offending
// conversion (for example "conversion %s is not an integer conversion").
std::string ZEMCheckFilenamePattern(const char *pattern);

// Expands an accepted pattern with values[0..4] (used in order, one per conversion)
// into out, of capacity size characters. Returns false, with out set to "", when the
// result needs more than size - 1 characters or the pattern is not acceptable.
bool ZEMFormatFilename(const char *pattern, const int values[5], char *out, int size);

#endif
