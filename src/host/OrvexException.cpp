// Host exception classes.
#include "OrvexException.h"

#include "DebugStream.h"

namespace
{

// Builds exceptions in layers: the base constructor stores a default type name, the two derived
// classes here overwrite it in their constructor bodies, and Log() prints whatever is set by then.
std::string Text(const char *s) { return s ? std::string(s) : std::string(); }

}  // namespace

OrvexException::OrvexException() : type("OrvexException") {}

OrvexException::OrvexException(const std::string &message) : type("OrvexException"), msg(message) {}

void OrvexException::SetType(const char *t) { type = Text(t); }

void OrvexException::SetThrowLocation(int l, const char *f)
{
    line = l;
    file = Text(f);
}

void OrvexException::Log() const
{
    if (!debug1_real.fail())
        DebugStream::WriteLine(debug1_real, "(" + type + ") " + file + ", line " +
                                                std::to_string(line) + ": " + msg);
}

InvalidFilesException::InvalidFilesException(const char *filename)
    : DatabaseException(Text(filename))
{
    type = "InvalidFilesException";
}

// A null filename becomes empty text, so the reason "truncated" gives ": truncated".
InvalidFilesException::InvalidFilesException(const char *filename, const std::string &reason)
    : DatabaseException(Text(filename) + ": " + reason)
{
    type = "InvalidFilesException";
}

InvalidVariableException::InvalidVariableException(const std::string &varname)
    : DatabaseException("Invalid variable: " + varname), variable(varname)
{
    type = "InvalidVariableException";
}
