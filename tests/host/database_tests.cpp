// Database wrappers over a small fake reader, the reader base defaults, the variable
// cache and the plugin-information defaults.
#include <DatabasePluginInfo.h>
#include <OrvexException.h>
#include <avtDatabase.h>
#include <avtDomainBoundaries.h>
#include <avtFileFormat.h>
#include <avtVariableCache.h>

#include <gtest/gtest.h>

#include <thread>

#include <vtkFloatArray.h>
#include <vtkRectilinearGrid.h>

namespace
{

// What a fake reader saw, kept outside it so that its destruction can be observed.
struct Journal {
    int populateCalls = 0;
    int populateTs = -1;
    avtDatabaseMetaData *setMetaData = nullptr;
    avtDatabaseMetaData *populatedInto = nullptr;
    int activated = -1;
    int freeCalls = 0;
    bool destroyed = false;
    bool failPopulate = false;
    bool failActivate = false;
    int auxiliaryCalls = 0;
    // avtDatabase::onlyServeUpMetaData as the reader saw it (-1: not asked).
    int metadataOnlyAtPopulate = -1;
    int metadataOnlyAtActivation = -1;
};

// Goes back to double before deleting, because delete on a void pointer is undefined; it must be
// paired only with memory from new double.
void DeleteDouble(void *p) { delete static_cast<double *>(p); }

class FakeReader : public avtMTMDFileFormat
{
  public:
    FakeReader(const char *path, Journal &j) : avtMTMDFileFormat(path), journal(j) {}
    ~FakeReader() override { journal.destroyed = true; }

    const char *GetFormatType() override { return "Fake"; }
    int GetNTimesteps() override { return 3; }
    void GetCycles(std::vector<int> &c) override { c = {10, 20, 30}; }
    void GetTimes(std::vector<double> &t) override { t = {0.5, 1.5, 2.5}; }
    void FreeUpResources() override { ++journal.freeCalls; }

    void SetDatabaseMetaData(avtDatabaseMetaData *md, int ts) override
    {
        journal.setMetaData = md;
        avtMTMDFileFormat::SetDatabaseMetaData(md, ts);
    }
    void PopulateDatabaseMetaData(avtDatabaseMetaData *md, int ts) override
    {
        ++journal.populateCalls;
        journal.populateTs = ts;
        journal.metadataOnlyAtPopulate = avtDatabase::onlyServeUpMetaData;
        journal.populatedInto = metadata;
        if (journal.failPopulate)
            throw InvalidFilesException("fake.txt", "unreadable");
        auto *mesh = new avtMeshMetaData;
        mesh->name = "mesh";
        md->Add(mesh);
    }
    using avtMTMDFileFormat::ActivateTimestep;
    using avtMTMDFileFormat::PopulateDatabaseMetaData;
    void ActivateTimestep(int ts) override
    {
        if (journal.failActivate) {
            InvalidVariableException e("pressure");
            e.SetType("InvalidVariableException");
            e.SetThrowLocation(99, "fake");
            throw e;
        }
        journal.activated = ts;
        journal.metadataOnlyAtActivation = avtDatabase::onlyServeUpMetaData;
        // The reader leaves a boundary object for the host, as the real one does.
        if (GetCache())
            GetCache()->CacheVoidRef("any_mesh", AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION, -1, -1,
                                     void_ref_ptr(new avtRectilinearDomainBoundaries(true),
                                                  avtStructuredDomainBoundaries::Destruct));
    }
    vtkDataSet *GetMesh(int, int domain, const char *) override
    {
        if (domain != 0)
            return nullptr;
        vtkRectilinearGrid *g = vtkRectilinearGrid::New();
        g->SetDimensions(2, 3, 4);
        return g;
    }
    vtkDataArray *GetVar(int, int domain, const char *) override
    {
        vtkFloatArray *a = vtkFloatArray::New();
        a->SetNumberOfTuples(domain + 1);
        return a;
    }
    void *GetAuxiliaryData(const char *var, int, int, const char *, void *,
                           DestructorFunction &df) override
    {
        ++journal.auxiliaryCalls;
        if (std::string(var) != "direct")
            return nullptr;
        df = DeleteDouble;
        return new double(6.5);
    }
    void GetFormatFields(std::vector<avtFileFormatField> &fields) override
    {
        avtFileFormatField f;
        f.name = "numblocks";
        f.kind = avtFileFormatField::INTEGER;
        f.values = {4};
        fields.push_back(f);
    }
    bool GetDomainFileStatus(int ts, int domain, avtDomainFileStatus &s) override
    {
        s.path = "block" + std::to_string(domain) + "_" + std::to_string(ts);
        s.readable = true;
        return true;
    }

  private:
    Journal &journal;
};

// A reader that overrides only what it must: everything else is the base's.
class BareReader : public avtMTMDFileFormat
{
  public:
    explicit BareReader(const char *path) : avtMTMDFileFormat(path) {}
    const char *GetFormatType() override { return "Bare"; }
    vtkDataSet *GetMesh(int, int, const char *) override { return nullptr; }
    vtkDataArray *GetVar(int, int, const char *) override { return nullptr; }
    void PopulateDatabaseMetaData(avtDatabaseMetaData *md, int ts) override
    {
        lastTs = ts;
        // Minimum first, then maximum. The second variable passes null in its place, which must
        // leave it without extents, and sets the last argument, which ends up in treatAsASCII.
        double range[2] = {-1.5, 8};
        AddScalarVarToMetaData(md, "with", "mesh", AVT_ZONECENT, range);
        AddScalarVarToMetaData(md, "without", "mesh", AVT_NODECENT, nullptr, true);
    }
    using avtMTMDFileFormat::PopulateDatabaseMetaData;
    // Starts at -1 so that a call for time state 0 can be told from no call at all.
    int lastTs = -1;
};

// Builds the chain of database, interface and reader. The caller owns only the outermost object,
// as deleting it takes the reader with it, and must keep j alive for longer than that.
avtGenericDatabase *NewDatabase(Journal &j)
{
    return new avtGenericDatabase(new avtMTMDFileFormatInterface(new FakeReader("fake.txt", j)));
}

}  // namespace

// The first request builds the record and later ones return the same pointer, whatever time state
// they name. Asking for state 2 and then 0 therefore leaves one populate call, made with 2.
TEST(GenericDatabase, MetaDataBuiltOnceFromTheReader)
{
    Journal j;
    std::unique_ptr<avtGenericDatabase> db(NewDatabase(j));
    EXPECT_EQ(j.populateCalls, 0);  // nothing asked at construction

    const avtDatabaseMetaData *md = db->GetMetaData(2);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(db->GetMetaData(0), md);
    EXPECT_EQ(j.populateCalls, 1);
    EXPECT_EQ(j.populateTs, 2);
    // The reader was given the very record before it filled it.
    EXPECT_EQ(j.setMetaData, md);
    EXPECT_EQ(j.populatedInto, md);

    EXPECT_EQ(md->GetNumMeshes(), 1);
    EXPECT_EQ(md->GetMesh("mesh"), md->GetMesh(0));
    // The fake's populate method adds only a mesh, so the state count, cycles and times must have
    // been filled in from the reader's own GetNTimesteps, GetCycles and GetTimes.
    EXPECT_EQ(md->GetNumStates(), 3);
    EXPECT_EQ(md->GetCycles(), (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(md->GetTimes(), (std::vector<double>{0.5, 1.5, 2.5}));
}

// A throw while the record is being filled must reach the caller and leave nothing cached. The
// second request then starts afresh and ends with exactly one mesh.
TEST(GenericDatabase, FailedMetaDataIsRetriedAndNotKept)
{
    Journal j;
    j.failPopulate = true;
    std::unique_ptr<avtGenericDatabase> db(NewDatabase(j));
    EXPECT_THROW(db->GetMetaData(), InvalidFilesException);
    // The reader is not left pointing at the discarded record.
    EXPECT_EQ(j.setMetaData, nullptr);
    j.failPopulate = false;
    const avtDatabaseMetaData *md = db->GetMetaData();
    ASSERT_NE(md, nullptr);
    // One failed and one successful attempt, since the fake counts before it throws.
    EXPECT_EQ(j.populateCalls, 2);
    EXPECT_EQ(md->GetNumMeshes(), 1);
}

TEST(GenericDatabase, ForwardsRequestsAndCacheIsAttached)
{
    Journal j;
    std::unique_ptr<avtGenericDatabase> db(NewDatabase(j));
    ASSERT_NE(db->GetFormat(), nullptr);
    // The format and the database must share one cache object, because what the reader stores
    // during activation is looked up through the database afterwards.
    EXPECT_EQ(db->GetFormat()->GetCache(), db->GetCache());

    EXPECT_STREQ(db->GetFormatType(), "Fake");
    EXPECT_EQ(db->GetNTimesteps(), 3);
    EXPECT_EQ(db->GetCycles(), (std::vector<int>{10, 20, 30}));
    EXPECT_EQ(db->GetTimes(), (std::vector<double>{0.5, 1.5, 2.5}));

    // Nothing is cached yet and the fake returns null for this name, so the answer is a null
    // reference. This shows that the hit further down comes from the activation.
    EXPECT_TRUE(db->GetAuxiliaryData("any_mesh", AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION, -1, -1)
                    .IsNull());
    db->ActivateTimestep(1);
    EXPECT_EQ(j.activated, 1);
    void_ref_ptr ref =
        db->GetAuxiliaryData("any_mesh", AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION, -1, -1);
    ASSERT_FALSE(ref.IsNull());
    // The cache hands out a plain void pointer, on which dynamic_cast cannot work. The static cast
    // to the structured base comes first, and the dynamic one then confirms the rectilinear type.
    EXPECT_NE(dynamic_cast<avtRectilinearDomainBoundaries *>(
                  static_cast<avtStructuredDomainBoundaries *>(*ref)),
              nullptr);
    // The stored -1 is no wildcard: asking for time state 0 misses the entry kept under -1.
    EXPECT_TRUE(db->GetAuxiliaryData("any_mesh", AUXILIARY_DATA_DOMAIN_BOUNDARY_INFORMATION, 0, -1)
                    .IsNull());

    vtkDataSet *mesh = db->GetMesh(0, 0, "mesh");
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetNumberOfPoints(), 24);
    // The database passes on the reader's reference without keeping count of it, so the test
    // releases the mesh here and the array below.
    mesh->Delete();
    EXPECT_EQ(db->GetMesh(0, 1, "mesh"), nullptr);
    vtkDataArray *var = db->GetVar(0, 2, "v");
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(var->GetNumberOfTuples(), 3);
    var->Delete();

    auto fields = db->GetFormatFields();
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].name, "numblocks");
    avtDomainFileStatus status;
    EXPECT_TRUE(db->GetDomainFileStatus(4, 2, status));
    EXPECT_EQ(status.path, "block2_4");

    db->FreeUpResources();
    EXPECT_EQ(j.freeCalls, 1);
}

// On a cache miss the reader is asked, and its answer is kept together with the destructor it
// supplied. The second request must return the same address without raising the call count.
TEST(GenericDatabase, AuxiliaryDataNotCachedIsAskedOnceOfTheReader)
{
    Journal j;
    std::unique_ptr<avtGenericDatabase> db(NewDatabase(j));
    void_ref_ptr first = db->GetAuxiliaryData("direct", "T", 0, 1);
    ASSERT_FALSE(first.IsNull());
    EXPECT_EQ(*static_cast<double *>(*first), 6.5);
    void_ref_ptr second = db->GetAuxiliaryData("direct", "T", 0, 1);
    EXPECT_EQ(second.Get(), first.Get());
    EXPECT_EQ(j.auxiliaryCalls, 1);
    // The reader has nothing under this name, and that must come out as a null reference and not
    // as an error.
    EXPECT_TRUE(db->GetAuxiliaryData("other", "T", 0, 1).IsNull());
}

TEST(GenericDatabase, ReaderExceptionsPassThroughUnchanged)
{
    Journal j;
    j.failActivate = true;
    std::unique_ptr<avtGenericDatabase> db(NewDatabase(j));
    try {
        db->ActivateTimestep(0);
        // Without this the test would pass when no exception came at all, as the checks sit in the
        // handler.
        FAIL() << "nothing thrown";
    } catch (const InvalidVariableException &e) {
        EXPECT_EQ(e.GetVariable(), "pressure");
        EXPECT_EQ(e.GetLine(), 99);
        EXPECT_EQ(e.GetFilename(), "fake");
    }
}

TEST(GenericDatabase, DeletingTheDatabaseDeletesTheReader)
{
    Journal j;
    avtDatabase *db = NewDatabase(j);
    // The cast is needed because db is held as the base type. Activation puts a boundary object in
    // the cache, so the deletion below also has to release a filled cache.
    static_cast<avtGenericDatabase *>(db)->ActivateTimestep(0);  // fills the cache too
    EXPECT_FALSE(j.destroyed);
    // Works only while the base destructor is virtual; otherwise the reader would not be reached.
    delete db;  // through the base, as the host does
    EXPECT_TRUE(j.destroyed);
    EXPECT_FALSE(avtDatabase::onlyServeUpMetaData);
}

// The metadata-only flag is each database's own: its reader sees it during the calls
// into it, whatever another database or thread set, and the calling thread's own value
// is back after each call.
TEST(GenericDatabase, EachReaderSeesItsOwnDatabasesMetadataOnlyFlag)
{
    Journal dataJ, probeJ, inheritedJ, threadJ;
    std::unique_ptr<avtGenericDatabase> data(NewDatabase(dataJ));
    std::unique_ptr<avtGenericDatabase> probe(NewDatabase(probeJ));
    probe->SetOnlyServeUpMetaData(true);
    EXPECT_FALSE(data->OnlyServesUpMetaData());

    // A host that sets the flag before it creates a database gets it in that database.
    avtDatabase::onlyServeUpMetaData = true;
    std::unique_ptr<avtGenericDatabase> inherited(NewDatabase(inheritedJ));
    EXPECT_TRUE(inherited->OnlyServesUpMetaData());

    // This thread's flag is true now, yet the data database's reader sees false; and on
    // another thread (whose flag is false) the probe's reader sees true.
    data->GetMetaData(0);
    data->ActivateTimestep(1);
    std::unique_ptr<avtGenericDatabase> onThread;
    std::thread t([&] {
        EXPECT_FALSE(avtDatabase::onlyServeUpMetaData);
        probe->GetMetaData(0);
        probe->ActivateTimestep(2);
        onThread.reset(NewDatabase(threadJ));
        EXPECT_FALSE(avtDatabase::onlyServeUpMetaData);
    });
    t.join();
    inherited->ActivateTimestep(0);
    EXPECT_TRUE(avtDatabase::onlyServeUpMetaData);  // this thread's value, untouched
    avtDatabase::onlyServeUpMetaData = false;
    onThread->ActivateTimestep(0);

    const struct {
        const char *name;
        const Journal &j;
        int populate, activation;
    } want[] = {
        {"data database", dataJ, 0, 0},
        {"probe on another thread", probeJ, 1, 1},
        {"created while the flag was set", inheritedJ, -1, 1},
        {"created on a thread whose flag was not set", threadJ, -1, 0},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(w.j.metadataOnlyAtPopulate, w.populate);
        EXPECT_EQ(w.j.metadataOnlyAtActivation, w.activation);
    }
}

TEST(ReaderBase, DefaultsOfEveryOperation)
{
    BareReader r("/data/set/header.txt");
    // Calls go through the base type, so each one lands on the base's default unless BareReader
    // overrides it.
    avtMTMDFileFormat &f = r;
    EXPECT_STREQ(f.GetFilename(), "/data/set/header.txt");
    EXPECT_EQ(f.GetCache(), nullptr);
    EXPECT_FALSE(f.PerformsMaterialSelection());
    EXPECT_FALSE(f.HasVarsDefinedOnSubMeshes());
    EXPECT_FALSE(f.HasInvariantMetaData());
    EXPECT_FALSE(f.HasInvariantSIL());
    EXPECT_TRUE(f.CanCacheVariable("x"));
    EXPECT_EQ(f.GetCycle(), INVALID_CYCLE);
    EXPECT_EQ(f.GetCycle(3), INVALID_CYCLE);
    EXPECT_EQ(f.GetTime(), INVALID_TIME);
    EXPECT_EQ(f.GetTime(3), INVALID_TIME);
    // The default does not parse names: the 12 in this one is not picked up as a cycle or a time.
    EXPECT_EQ(f.GetCycleFromFilename("a_12.txt"), INVALID_CYCLE);
    EXPECT_EQ(f.GetTimeFromFilename("a_12.txt"), INVALID_TIME);
    // A reader that says nothing about time counts as having one state, not zero.
    EXPECT_EQ(f.GetNTimesteps(), 1);
    EXPECT_EQ(f.GetVectorVar(0, 0, "v"), nullptr);
    DestructorFunction df = nullptr;
    EXPECT_EQ(f.GetAuxiliaryData("v", 0, 0, "t", nullptr, df), nullptr);
    std::vector<int> cycles;
    f.GetCycles(cycles);
    EXPECT_TRUE(cycles.empty());
    std::vector<avtFileFormatField> fields;
    f.GetFormatFields(fields);
    EXPECT_TRUE(fields.empty());
    avtDomainFileStatus status;
    EXPECT_FALSE(f.GetDomainFileStatus(0, 0, status));
    // These defaults have no result to compare; the test only needs them to return without
    // throwing.
    f.ActivateTimestep(2);
    f.ActivateTimestep();
    f.FreeUpResources();
    f.CloseFile(0);

    avtDatabaseMetaData md;
    f.PopulateDatabaseMetaData(&md);  // the one-argument form asks for time state 0
    EXPECT_EQ(r.lastTs, 0);
    ASSERT_EQ(md.GetNumScalars(), 2);
    const avtScalarMetaData *with = md.GetScalar("with");
    ASSERT_NE(with, nullptr);
    EXPECT_EQ(with->meshName, "mesh");
    EXPECT_EQ(with->centering, AVT_ZONECENT);
    EXPECT_TRUE(with->hasDataExtents);
    EXPECT_EQ(with->minDataExtents, -1.5);
    EXPECT_EQ(with->maxDataExtents, 8);
    EXPECT_FALSE(with->treatAsASCII);
    // Lookup by index follows the order of adding, so 1 is the second variable. Index 2 is past
    // the end and gives null, as an unknown name does.
    const avtScalarMetaData *without = md.GetScalar(1);
    ASSERT_NE(without, nullptr);
    EXPECT_EQ(without->name, "without");
    EXPECT_EQ(without->centering, AVT_NODECENT);
    EXPECT_FALSE(without->hasDataExtents);
    EXPECT_TRUE(without->treatAsASCII);
    EXPECT_EQ(md.GetScalar(2), nullptr);
    EXPECT_EQ(md.GetScalar("none"), nullptr);
    EXPECT_EQ(md.GetMesh(0), nullptr);
}

TEST(MetaData, TypeAndCentringNames)
{
    // The last mesh row casts a bare 6 to the enum, so the lookup must have a fallback for values
    // it has no name for.
    const std::pair<avtMeshType, const char *> meshes[] = {
        {AVT_RECTILINEAR_MESH, "rectilinear"},   {AVT_CURVILINEAR_MESH, "curvilinear"},
        {AVT_UNSTRUCTURED_MESH, "unstructured"}, {AVT_POINT_MESH, "point"},
        {AVT_UNKNOWN_MESH, "unknown"},           {(avtMeshType)6, "unknown"}};
    for (const auto &m : meshes)
        EXPECT_STREQ(avtMeshTypeName(m.first), m.second);
    const std::pair<avtCentering, const char *> centrings[] = {{AVT_NODECENT, "node"},
                                                               {AVT_ZONECENT, "zone"},
                                                               {AVT_NO_VARIABLE, "none"},
                                                               {AVT_UNKNOWN_CENT, "unknown"}};
    for (const auto &c : centrings)
        EXPECT_STREQ(avtCenteringName(c.first), c.second);
}

namespace
{
// Lives outside the test because the reference takes a plain function as destructor, which cannot
// carry state of its own. The test resets it before use.
int cacheDeletions = 0;
void CountedDelete(void *p)
{
    ++cacheDeletions;
    delete static_cast<int *>(p);
}
}  // namespace

// Follows four counted integers through the cache. An entry's value is deleted when the last
// reference to it goes, whether that is the cache's or a caller's, and the running count shows at
// which step this happens.
TEST(VariableCache, ExactKeyLookupReplacementAndOwnership)
{
    cacheDeletions = 0;
    {
        avtVariableCache cache;
        cache.CacheVoidRef("any_mesh", "T", -1, -1, void_ref_ptr(new int(1), CountedDelete));
        EXPECT_EQ(cacheDeletions, 0);  // the cache keeps its own reference
        EXPECT_EQ(cache.GetNumEntries(), 1);

        struct Key {
            const char *var, *type;
            int ts, domain;
            bool found;
        };
        // The first key is the stored one; each of the others differs from it in a single part,
        // and that must be enough to miss.
        const Key keys[] = {{"any_mesh", "T", -1, -1, true}, {"any_mesh", "T", 0, -1, false},
                            {"any_mesh", "T", -1, 0, false}, {"any_mesh", "U", -1, -1, false},
                            {"mesh", "T", -1, -1, false},    {nullptr, "T", -1, -1, false}};
        for (const Key &k : keys) {
            void_ref_ptr r = cache.GetVoidRef(k.var, k.type, k.ts, k.domain);
            EXPECT_EQ(!r.IsNull(), k.found)
                << (k.var ? k.var : "(null)") << " " << k.type << " " << k.ts << " " << k.domain;
        }
        EXPECT_EQ(*static_cast<int *>(*cache.GetVoidRef("any_mesh", "T", -1, -1)), 1);

        // A second reference, taken so that replacing the entry does not free the old value at
        // once.
        void_ref_ptr held = cache.GetVoidRef("any_mesh", "T", -1, -1);
        cache.CacheVoidRef("any_mesh", "T", -1, -1, void_ref_ptr(new int(2), CountedDelete));
        EXPECT_EQ(cache.GetNumEntries(), 1);
        EXPECT_EQ(cacheDeletions, 0);  // still held here
        // Drops the last reference to the first integer, so the count moves to 1 here and not at
        // the replacement.
        held = void_ref_ptr();
        EXPECT_EQ(cacheDeletions, 1);
        EXPECT_EQ(*static_cast<int *>(*cache.GetVoidRef("any_mesh", "T", -1, -1)), 2);

        cache.CacheVoidRef(nullptr, nullptr, 0, 0, void_ref_ptr(new int(3), CountedDelete));
        EXPECT_FALSE(cache.GetVoidRef("", "", 0, 0).IsNull());
        cache.Clear();
        // Clearing releases the second and third integers, which only the cache still held: 1 + 2
        // = 3.
        EXPECT_EQ(cacheDeletions, 3);
        // A cleared cache can be filled again; this entry is left for the cache's destructor to
        // release when the block ends.
        cache.CacheVoidRef("v", "T", 0, 0, void_ref_ptr(new int(4), CountedDelete));
    }
    EXPECT_EQ(cacheDeletions, 4);  // the destroyed cache let go
}

namespace
{
// Implements the functions a plugin has to supply and leaves the rest to the host's defaults,
// which are what the test below reads.
class MinimalInfo : public virtual MDServerDatabasePluginInfo
{
  public:
    const char *PluginName() const override { return "M"; }
    const char *PluginVersion() const override { return "1"; }
    const char *PluginID() const override { return "M_1"; }
    std::vector<std::string> DefaultExtensionList() const override { return {"abc", "def"}; }
    int DatabaseKind() const override { return 0; }
    avtDatabase *CreateDatabase(const char *const *, int, int) override { return nullptr; }
    void MDServerHook() override {}
};
}  // namespace

TEST(PluginInfo, HostDefaults)
{
    MinimalInfo info;
    // The same object is viewed through two of its bases, so the calls below are checked on the
    // interfaces that declare them.
    CommonDatabasePluginInfo &common = info;
    GeneralDatabasePluginInfo &general = info;
    EXPECT_TRUE(general.IsEnabledByDefault());
    EXPECT_FALSE(general.CanWrite());
    EXPECT_TRUE(general.GetFilenamesFromGen().empty());
    // The default extensions are the plugin's own list.
    EXPECT_EQ(common.GetDefaultExtensions(), (std::vector<std::string>{"abc", "def"}));
    EXPECT_TRUE(common.GetFilenames().empty());
    EXPECT_EQ(common.GetReadOptions(), nullptr);
    EXPECT_EQ(common.GetWriteOptions(), nullptr);
    DBOptionsAttributes opts;
    // The default setters do not keep the pointer: the getter below still returns null although a
    // real object was passed.
    common.SetReadOptions(&opts);
    common.SetWriteOptions(&opts);
    EXPECT_EQ(common.GetReadOptions(), nullptr);
}
