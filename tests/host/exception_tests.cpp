// Host exceptions: messages, type, location, the log line, throwing by value.
#include <DebugStream.h>
#include <OrvexException.h>

#include <gtest/gtest.h>

#include <sstream>

namespace
{

// Captures the log at level 1, the level on which exceptions write their line.
class Exceptions : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        DebugStream::SetOutputStream(&captured);
        DebugStream::SetLevel(1);
    }
    void TearDown() override
    {
        // The log must let go of captured before the fixture destroys it.
        DebugStream::SetOutputStderr();
        DebugStream::SetLevel(0);
    }
    std::ostringstream captured;
};

// The raise steps a reader takes.
template <class E, class... Args>
void Raise(const char *type, int line, Args &&...args)
{
    // The type and location are set before Log, because the logged line contains both. The throw
    // then copies the local object, so what a handler sees is a copy that must have kept these
    // fields.
    E e(std::forward<Args>(args)...);
    e.SetType(type);
    e.SetThrowLocation(line, "src/databases/ZEM/avtZEMFileFormat");
    e.Log();
    throw e;
}

}  // namespace

TEST_F(Exceptions, Messages)
{
    EXPECT_EQ(InvalidFilesException("data/run.txt").Message(), "data/run.txt");
    EXPECT_EQ(InvalidFilesException("data/run.txt", "no such file").Message(),
              "data/run.txt: no such file");
    // A null file name must give an empty message and not a crash.
    EXPECT_EQ(InvalidFilesException(nullptr).Message(), "");

    InvalidVariableException v("velocity");
    EXPECT_EQ(v.GetVariable(), "velocity");
    EXPECT_NE(v.Message().find("velocity"), std::string::npos);
    EXPECT_STREQ(v.what(), v.Message().c_str());

    EXPECT_EQ(InvalidFilesException("x").GetExceptionType(), "InvalidFilesException");
    EXPECT_EQ(v.GetExceptionType(), "InvalidVariableException");
    EXPECT_EQ(OrvexException("m").GetExceptionType(), "OrvexException");
    // Stays -1 until SetThrowLocation is called.
    EXPECT_EQ(OrvexException().GetLine(), -1);
}

TEST_F(Exceptions, RaisedCopyKeepsTypeLocationAndMessage)
{
    try {
        Raise<InvalidFilesException>("InvalidFilesException", 42, "h.txt", "bad numblocks");
        FAIL() << "nothing thrown";
    } catch (const DatabaseException &e) {
        EXPECT_EQ(e.GetExceptionType(), "InvalidFilesException");
        EXPECT_EQ(e.GetLine(), 42);
        EXPECT_EQ(e.GetFilename(), "src/databases/ZEM/avtZEMFileFormat");
        EXPECT_STREQ(e.what(), "h.txt: bad numblocks");
        // Fails if the raised object had been cut down to its base on the way.
        EXPECT_NE(dynamic_cast<const InvalidFilesException *>(&e), nullptr);
    }
    EXPECT_EQ(captured.str(),
              "(InvalidFilesException) src/databases/ZEM/avtZEMFileFormat, line 42: "
              "h.txt: bad numblocks\n");
}

TEST_F(Exceptions, VariableRefusalIsCaughtAsStdException)
{
    try {
        Raise<InvalidVariableException>("InvalidVariableException", 7, std::string("vec"));
        FAIL() << "nothing thrown";
    } catch (const std::exception &e) {
        EXPECT_NE(std::string(e.what()).find("vec"), std::string::npos);
    }
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the wording of the message open.
    EXPECT_EQ(captured.str().rfind("(InvalidVariableException) src/databases/ZEM/avtZEMFileFormat, "
                                   "line 7: ",
                                   0),
              0u)
        << captured.str();
}

TEST_F(Exceptions, LogIsSilentWhenLevelOneIsOff)
{
    // Overrides the level 1 set by the fixture, so the unchanged Log call must write nothing.
    DebugStream::SetLevel(0);
    InvalidFilesException e("quiet.txt");
    // A null location is stored as an empty file name, as the last check shows.
    e.SetThrowLocation(3, nullptr);
    e.Log();
    EXPECT_EQ(captured.str(), "");
    EXPECT_EQ(e.GetFilename(), "");
}
