// The reader object: construction from a header, the metadata records it reports, its
// format fields, the refusal of vector variables and the exceptions it raises.
#include "header_test_util.h"

#include <avtZEMFileFormat.h>

#include <DebugStream.h>
#include <OrvexException.h>
#include <avtDatabaseMetaData.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using headertest::Log;
using headertest::Scratch;

namespace
{

const std::string kHeader =
    "nx 40\nny 20\nnz 10\ndx 1\ndy 1\ndz 1\ntopdirmin 2\ntopdirmod 3\nnumblocks 12\n"
    "q 0.5\nfilenamepat t%d/b%d/g%d/c%d/d%d.zem\n";

// Exposes the block table slot so that its format field can be shown.
class TableReader : public avtZEMFileFormat
{
  public:
    using avtZEMFileFormat::avtZEMFileFormat;
    // Overwrites the pointer without releasing an earlier table, so call it while the slot is
    // still null, that is, on a reader that has not been activated.
    void SetTable(int *table) { bofDimensions = table; }
};

// The varname line supplies the name of the first scalar, while the second scalar carries the
// fixed name "delogify".
TEST(ReaderMetadata, MeshAndTwoZoneScalars)
{
    Scratch dir;
    std::string path = dir.Write("h.txt", kHeader + "varname 1 density\ndelogify \n");
    avtZEMFileFormat reader(path.c_str());
    avtDatabaseMetaData md;
    // The log is opened after construction, so lines written by the constructor cannot upset the
    // exact comparison below.
    Log log(4);
    reader.PopulateDatabaseMetaData(&md, 7);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"avtZEMFileFormat::PopulateDatabaseMetaData"});

    // ASSERT rather than EXPECT, because the lines below dereference mesh 0 and must not run when
    // no mesh was reported.
    ASSERT_EQ(md.GetNumMeshes(), 1);
    const avtMeshMetaData *m = md.GetMesh(0);
    EXPECT_EQ(m->name, "mesh");
    EXPECT_EQ(m->meshType, AVT_RECTILINEAR_MESH);
    EXPECT_EQ(m->numBlocks, 12);
    EXPECT_EQ(m->blockOrigin, 0);
    EXPECT_EQ(m->cellOrigin, 0);
    EXPECT_EQ(m->spatialDimension, 3);
    EXPECT_EQ(m->topologicalDimension, 3);
    EXPECT_FALSE(m->hasSpatialExtents);
    EXPECT_EQ(m->blockTitle, "blocks");
    EXPECT_EQ(m->blockPieceName, "block");
    EXPECT_EQ(m->xUnits, "meters");
    EXPECT_EQ(m->yUnits, "meters");
    EXPECT_EQ(m->zUnits, "meters");

    // Both the count and the order matter: the loop indexes a two-entry array, with the header's
    // variable first and delogify second.
    ASSERT_EQ(md.GetNumScalars(), 2);
    const char *names[] = {"density", "delogify"};
    for (int i = 0; i < 2; ++i) {
        const avtScalarMetaData *s = md.GetScalar(i);
        EXPECT_EQ(s->name, names[i]);
        EXPECT_EQ(s->meshName, "mesh");
        EXPECT_EQ(s->centering, AVT_ZONECENT);
        EXPECT_FALSE(s->hasDataExtents);
        EXPECT_FALSE(s->treatAsASCII);
    }
}

// With no varname line the first scalar falls back to the name "var", and the count of two shows
// that delogify does not depend on its header line.
TEST(ReaderMetadata, DefaultVariableAndDelogifyAlwaysOffered)
{
    // No varname line, no delogify line.
    Scratch dir;
    std::string path = dir.Write("h.txt", kHeader);
    avtZEMFileFormat reader(path.c_str());
    avtDatabaseMetaData md;
    reader.PopulateDatabaseMetaData(&md, 0);
    ASSERT_EQ(md.GetNumScalars(), 2);
    EXPECT_EQ(md.GetScalar(0)->name, "var");
    EXPECT_EQ(md.GetScalar(1)->name, "delogify");
    EXPECT_EQ(md.GetMesh(0)->numBlocks, 12);
}

// A newly built reader has its header parsed but no block table, which comes with activation.
// FreeUpResources must leave the parsed header intact, so block count and file pattern are read
// again afterwards.
TEST(Reader, ConstructionTypeAndFreeUpResources)
{
    Scratch dir;
    std::string path = dir.Write("h.txt", kHeader);
    avtZEMFileFormat reader(path.c_str());
    EXPECT_STREQ(reader.GetFormatType(), "ZEM files");
    EXPECT_STREQ(reader.GetFilename(), path.c_str());
    EXPECT_EQ(reader.GetBOFDimensions(), nullptr);
    EXPECT_EQ(reader.GetHeader().numblocks, 12);

    // Opened just before the call so that the whole log can be compared with a single line.
    Log log(4);
    reader.FreeUpResources();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"avtZEMFileFormat::FreeUpResources"});
    EXPECT_EQ(reader.GetHeader().numblocks, 12);
    EXPECT_STREQ(reader.GetHeader().filenamepat, "t%d/b%d/g%d/c%d/d%d.zem");
}

// Construction itself must throw when the header cannot be opened, leaving no reader object
// behind, and the failure must also reach the log.
TEST(Reader, UnopenableHeaderRaisesInvalidFiles)
{
    Scratch dir;
    std::string path = dir.Path("missing.txt");
    // This has to exist before the constructor runs, since the lines checked in the handler are
    // written while the exception is being raised.
    Log log(4);
    try {
        avtZEMFileFormat reader(path.c_str());
        FAIL() << "constructed";
    } catch (const InvalidFilesException &e) {
        EXPECT_EQ(e.Message(), path + ": cannot open the header file");
        EXPECT_EQ(e.GetExceptionType(), "InvalidFilesException");
        EXPECT_EQ(e.GetFilename(), "src/databases/ZEM/avtZEMFileFormat");
        // The line number is checked just for being positive, and the expected log text below is
        // built from the same value, so edits that shift lines in the reader source do not break
        // the test.
        EXPECT_GT(e.GetLine(), 0);
        // Two separate entries are wanted: one that names the unreadable path, and the exception
        // record in the form "(type) file, line N: message".
        EXPECT_TRUE(log.Has("could not read " + path));
        EXPECT_TRUE(log.Has("(InvalidFilesException) src/databases/ZEM/avtZEMFileFormat, line " +
                            std::to_string(e.GetLine()) + ": " + e.Message()));
    }
}

TEST(Reader, MalformedHeaderRaisesFromConstructor)
{
    Scratch dir;
    std::string path = dir.Write("h.txt", kHeader + "orvex_stride 2\n");
    try {
        avtZEMFileFormat reader(path.c_str());
        FAIL() << "constructed";
    } catch (const InvalidFilesException &e) {
        EXPECT_EQ(e.Message(), path + ": line 12: orvex_stride needs three values");
    }
}

// The refusal does not depend on the name: the mesh, both scalars the reader offers, an unknown
// name and an empty name all have to raise the same exception type.
TEST(Reader, VectorVariablesAreRefused)
{
    Scratch dir;
    std::string path = dir.Write("h.txt", kHeader + "varname 0 density\n");
    avtZEMFileFormat reader(path.c_str());
    for (const char *name : {"mesh", "density", "delogify", "velocity", ""}) {
        // A new log for each name keeps the exact one-line comparison below free of the previous
        // name's record.
        Log log(1);
        try {
            reader.GetVectorVar(0, 0, name);
            FAIL() << "returned for " << name;
        } catch (const InvalidVariableException &e) {
            // The exception carries the requested name unchanged, including the empty one.
            EXPECT_EQ(e.GetVariable(), name);
            EXPECT_EQ(e.GetExceptionType(), "InvalidVariableException");
            EXPECT_EQ(e.GetFilename(), "src/databases/ZEM/avtZEMFileFormat");
            EXPECT_EQ(log.Lines(),
                      std::vector<std::string>{
                          "(InvalidVariableException) src/databases/ZEM/avtZEMFileFormat, line " +
                          std::to_string(e.GetLine()) + ": " + e.Message()});
        }
    }
}

// Indexes the fields by name for lookup. Order is lost and a repeated name keeps its last entry,
// so the field order is checked on the vector itself.
std::map<std::string, avtFileFormatField> ByName(const std::vector<avtFileFormatField> &fields)
{
    std::map<std::string, avtFileFormatField> m;
    for (const avtFileFormatField &f : fields)
        m[f.name] = f;
    return m;
}

// The header sets stride and computed times, so nearly every field holds a value. The times line
// "4 10 5 0.5 0.125" splits into 4 states, start cycle 10, cycle step 5, start time 0.5 and time
// step 0.125.
TEST(ReaderFormatFields, EveryHeaderField)
{
    Scratch dir;
    std::string path = dir.Write("h.txt", kHeader + "varname 0 rho\ndelogify \norvex_stride 1 2 3\n"
                                                    "orvex_times 4 10 5 0.5 0.125\n");
    avtZEMFileFormat reader(path.c_str());
    std::vector<avtFileFormatField> fields;
    reader.GetFormatFields(fields);

    std::vector<std::string> names;
    for (const avtFileFormatField &f : fields)
        names.push_back(f.name);
    // Compares names and order together, so adding, dropping or moving a field in the reader
    // requires a change here. No block table exists yet, which is why bofDimensions is not in the
    // list.
    EXPECT_EQ(names, (std::vector<std::string>{"nx",
                                               "ny",
                                               "nz",
                                               "dx",
                                               "dy",
                                               "dz",
                                               "topdirmin",
                                               "topdirmod",
                                               "numblocks",
                                               "q",
                                               "filenamepat",
                                               "varname",
                                               "delogify",
                                               "stride",
                                               "timeMethod",
                                               "m1_file",
                                               "m2_nStates",
                                               "m2_startCycle",
                                               "m2_deltaCycle",
                                               "m2_startTime",
                                               "m2_deltaTime"}));

    auto f = ByName(fields);
    // Integer fields also store their numbers as doubles, in a one-element vector. Looking up a
    // missing name with f[n] inserts a default field instead of failing, so the name is streamed
    // to identify a mismatch.
    auto integer = [&](const char *n, double v) {
        EXPECT_EQ(f[n].kind, avtFileFormatField::INTEGER) << n;
        EXPECT_EQ(f[n].values, std::vector<double>{v}) << n;
    };
    integer("nx", 40);
    integer("ny", 20);
    integer("nz", 10);
    integer("dx", 1);
    integer("topdirmin", 2);
    integer("topdirmod", 3);
    integer("numblocks", 12);
    integer("timeMethod", 1);
    integer("m2_nStates", 4);
    integer("m2_startCycle", 10);
    integer("m2_deltaCycle", 5);
    // Exact comparison works for these reals because 0.5 and 0.125 have exact binary forms.
    EXPECT_EQ(f["q"].kind, avtFileFormatField::REAL);
    EXPECT_EQ(f["q"].values, std::vector<double>{0.5});
    EXPECT_EQ(f["m2_startTime"].kind, avtFileFormatField::REAL);
    EXPECT_EQ(f["m2_startTime"].values, std::vector<double>{0.5});
    EXPECT_EQ(f["m2_deltaTime"].values, std::vector<double>{0.125});
    EXPECT_EQ(f["filenamepat"].kind, avtFileFormatField::TEXT);
    EXPECT_EQ(f["filenamepat"].text, "t%d/b%d/g%d/c%d/d%d.zem");
    EXPECT_EQ(f["varname"].kind, avtFileFormatField::TEXT);
    EXPECT_EQ(f["varname"].text, "rho");
    EXPECT_EQ(f["delogify"].kind, avtFileFormatField::BOOLEAN);
    // A boolean is reported as the number 1 or 0 in values, not as text.
    EXPECT_EQ(f["delogify"].values, std::vector<double>{1});
    EXPECT_EQ(f["stride"].kind, avtFileFormatField::INTEGER);
    EXPECT_EQ(f["stride"].values, (std::vector<double>{1, 2, 3}));
    // The field is still listed when the header names no time file; its kind is what marks it as
    // having no value.
    EXPECT_EQ(f["m1_file"].kind, avtFileFormatField::ABSENT);
}

// Covers the other way of giving times, a named file, and the fields that appear once a block
// table exists.
TEST(ReaderFormatFields, TimeFileAndBlockTable)
{
    Scratch dir;
    // No times.txt is written here, so construction and GetFormatFields have to manage with its
    // name alone.
    std::string path =
        dir.Write("h.txt", "nx 4\nny 4\nnz 4\ndx 1\ndy 1\ndz 1\ntopdirmod 1\nnumblocks 2\n"
                           "filenamepat b%d\norvex_timefile times.txt\n");
    TableReader reader(path.c_str());
    std::vector<avtFileFormatField> before;
    reader.GetFormatFields(before);
    auto f = ByName(before);
    EXPECT_EQ(f["m1_file"].kind, avtFileFormatField::TEXT);
    EXPECT_EQ(f["m1_file"].text, "times.txt");
    EXPECT_EQ(f["delogify"].values, std::vector<double>{0});
    // Uses count because f["bofDimensions"] would insert the entry it is looking for. Without a
    // table the field is left out altogether, unlike m1_file, which is listed as ABSENT.
    EXPECT_EQ(f.count("bofDimensions"), 0u);

    // Six integers per block, sizes then offsets: block 0 is 2x4x4 at the origin and block 1 the
    // same size at x offset 2. With numblocks 2 that makes twelve values, and new[] is used
    // because the reader takes over the array.
    int *table = new int[12]{2, 4, 4, 0, 0, 0, 2, 4, 4, 2, 0, 0};
    reader.SetTable(table);  // the reader releases it
    std::vector<avtFileFormatField> after;
    reader.GetFormatFields(after);
    // The table, then the level it is at and the levels offered.
    ASSERT_EQ(after.size(), before.size() + 3);
    // The new fields follow the old ones, so before.size() is the index of the first. The
    // reference stays valid as long as the vector is not modified.
    const avtFileFormatField &t = after[before.size()];
    EXPECT_EQ(t.name, "bofDimensions");
    EXPECT_EQ(t.kind, avtFileFormatField::INTEGER);
    EXPECT_EQ(t.values, (std::vector<double>{2, 4, 4, 0, 0, 0, 2, 4, 4, 2, 0, 0}));
    EXPECT_EQ(after[before.size() + 1].name, "level");
    EXPECT_EQ(after[before.size() + 1].values, std::vector<double>{0});
    EXPECT_EQ(after[before.size() + 2].name, "levelsOffered");
}

}  // namespace
