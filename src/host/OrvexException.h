// Exception classes of the stand-in host. A raiser constructs the exception, sets its
// type name and throw location, calls Log() and throws a copy by value.
//
// Thread safety: an exception belongs to the thread that throws or catches it; Log may be
// called from any number of threads at once (DebugStream::WriteLine).
#ifndef ORVEX_HOST_ORVEXEXCEPTION_H
#define ORVEX_HOST_ORVEXEXCEPTION_H

#include <exception>
#include <string>

class OrvexException : public std::exception
{
  public:
    OrvexException();
    explicit OrvexException(const std::string &message);
    ~OrvexException() override = default;

    void SetType(const char *type);
    // Source line and source file of the raise.
    void SetThrowLocation(int line, const char *file);
    // Writes one line with the type, the location and the message to the level-1 log:
    //   "(InvalidFilesException) src/x/y, line 12: message"
    void Log() const;

    const std::string &GetExceptionType() const { return type; }
    const std::string &Message() const { return msg; }
    const std::string &GetFilename() const { return file; }
    int GetLine() const { return line; }
    const char *what() const noexcept override { return msg.c_str(); }

  protected:
    std::string type;
    std::string msg;
    std::string file;
    int line = -1;
};

class DatabaseException : public OrvexException
{
  public:
    DatabaseException() = default;
    explicit DatabaseException(const std::string &message) : OrvexException(message) {}
};

// A file set that cannot be read. The one-argument form takes the text that names the
// files (a path, or a sentence saying what could not be read) and uses it as the
// message; the two-argument form gives "<filename>: <reason>".
class InvalidFilesException : public DatabaseException
{
  public:
    explicit InvalidFilesException(const char *filename);
    InvalidFilesException(const char *filename, const std::string &reason);
};

// A variable that the reader refuses; the message names the variable.
class InvalidVariableException : public DatabaseException
{
  public:
    explicit InvalidVariableException(const std::string &varname);
    const std::string &GetVariable() const { return variable; }

  private:
    std::string variable;
};

#endif
