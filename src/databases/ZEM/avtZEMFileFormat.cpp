// The ZEM reader object: construction from the header path, destruction, the format's
// type label, the metadata it reports, and the refusal of vector variables.
#include "avtZEMFileFormat.h"
#include "avtZEMReaderInternal.h"

#include <DatabasePluginInfo.h>
#include <DebugStream.h>
#include <OrvexException.h>
#include <avtDatabaseMetaData.h>

#include <string>

// Builds the reader from a header path and read options, then describes the dataset to its host.
// The constructor fills header and the level settings, or raises InvalidFilesException, so a
// constructed object has a header that was read and a level of at least 0. The metadata and the
// field list are both drawn from that header. The field list also settles the time states first
// and adds the block table once it exists. Vector variables are refused, and freeing resources
// keeps what the reader has worked out.
const char *const avtZEMFileFormat::kLevelOption = "Level";
const char *const avtZEMFileFormat::kVerifyOption = "Verify";

avtZEMFileFormat::avtZEMFileFormat(const char *path, const DBOptionsAttributes *readOptions)
    : avtMTMDFileFormat(path != nullptr ? path : ""),
      header(),
      timesDetermined(false),
      timeLists(),
      domainConnectivityCreated(false),
      bofDimensions(nullptr),
      kept(new KeptMemory), indexState(new IndexState)
{
    // The base class is constructed before this check can run, which is why the initializer list
    // hands it an empty string in place of a null path.
    if (path == nullptr)
        ZEM_RAISE(InvalidFilesException, ("no header file name was given"));
    // Read raises InvalidFilesException itself for a malformed or incomplete header.
    if (header.Read(path) < 0)
        ZEM_RAISE(InvalidFilesException, (path, "cannot open the header file"));
    timesDetermined = false;
    domainConnectivityCreated = false;
    bofDimensions = nullptr;
    // An option that is absent, or a null readOptions, leaves the member at its initial value.
    if (readOptions != nullptr && readOptions->FindIndex(kLevelOption) >= 0)
        level = readOptions->GetInt(kLevelOption);
    // Any nonzero integer turns verification on, negative ones included.
    if (readOptions != nullptr && readOptions->FindIndex(kVerifyOption) >= 0)
        verifyLevels = readOptions->GetInt(kVerifyOption) != 0;
    // The level later serves as a shift count for brick origins, where a negative value would be
    // undefined. Raising here skips the destructor, but bofDimensions is still null, so no block
    // table is lost.
    if (level < 0)
        ZEM_RAISE(InvalidFilesException,
                  (path, ("the read option Level is " + std::to_string(level) +
                          "; levels of detail start at 0")
                             .c_str()));
    if (level > 0)
        ZEM_LOG(debug1_real, "avtZEMFileFormat: serving level of detail "
                                 << level << " of " << path
                                 << (verifyLevels ? "" : ", the rest of each stream unchecked"));
}

avtZEMFileFormat::~avtZEMFileFormat()
{
    delete[] bofDimensions;
    bofDimensions = nullptr;
}

void avtZEMFileFormat::FreeUpResources()
{
    // Everything the reader works out is kept for its whole life; only the memory kept
    // for the next read (no data) is given back.
    ZEM_LOG(debug4_real, "avtZEMFileFormat::FreeUpResources");
    // Partial reads in LoadBlockFile borrow this memory without owning it, so no ZEMBlockFile
    // filled that way may still be in use here.
    kept->Trim();
}

const char *avtZEMFileFormat::GetFormatType() { return "ZEM files"; }

vtkDataArray *avtZEMFileFormat::GetVectorVar(int, int, const char *varname)
{
    // Raised for every name. A null one becomes an empty string first, since std::string cannot be
    // built from a null pointer.
    ZEM_RAISE(InvalidVariableException, (std::string(varname != nullptr ? varname : "")));
}

void avtZEMFileFormat::PopulateDatabaseMetaData(avtDatabaseMetaData *md, int)
{
    ZEM_LOG(debug4_real, "avtZEMFileFormat::PopulateDatabaseMetaData");
    if (md == nullptr)
        return;

    avtMeshMetaData *mesh = new avtMeshMetaData;
    // The scalars below refer to the mesh by this name, so the strings must stay equal.
    mesh->name = "mesh";
    mesh->meshType = AVT_RECTILINEAR_MESH;
    mesh->numBlocks = header.numblocks;
    mesh->blockOrigin = 0;
    mesh->cellOrigin = 0;
    mesh->spatialDimension = 3;
    mesh->topologicalDimension = 3;
    mesh->hasSpatialExtents = false;
    mesh->blockTitle = "blocks";
    mesh->blockPieceName = "block";
    mesh->xUnits = "meters";
    mesh->yUnits = "meters";
    mesh->zUnits = "meters";
    mesh->levelsOfDetail = GetLevelsOffered();
    md->Add(mesh);

    AddScalarVarToMetaData(md, header.varname, "mesh", AVT_ZONECENT, nullptr, false);
    // Offered whatever header.delogify holds; that flag is reported separately by GetFormatFields.
    AddScalarVarToMetaData(md, "delogify", "mesh", AVT_ZONECENT, nullptr, false);
}

namespace
{

// Numbers of every kind travel in values, so kind is what tells a reader of the field how to take
// them.
avtFileFormatField IntegerField(const char *name, int value)
{
    avtFileFormatField f;
    f.name = name;
    f.kind = avtFileFormatField::INTEGER;
    f.values.push_back(value);
    return f;
}

avtFileFormatField RealField(const char *name, double value)
{
    avtFileFormatField f;
    f.name = name;
    f.kind = avtFileFormatField::REAL;
    f.values.push_back(value);
    return f;
}

// A null text gives an ABSENT field, which stays distinct from a TEXT field holding an empty
// string.
avtFileFormatField TextField(const char *name, const char *text)
{
    avtFileFormatField f;
    f.name = name;
    if (text != nullptr) {
        f.kind = avtFileFormatField::TEXT;
        f.text = text;
    } else {
        f.kind = avtFileFormatField::ABSENT;
    }
    return f;
}

}  // namespace

// Appends to fields without clearing it. The call can also trigger the work of determining the
// time states, so it is more than a plain getter.
void avtZEMFileFormat::GetFormatFields(std::vector<avtFileFormatField> &fields)
{
    const HeaderData &h = header;
    fields.push_back(IntegerField("nx", h.nx));
    fields.push_back(IntegerField("ny", h.ny));
    fields.push_back(IntegerField("nz", h.nz));
    fields.push_back(IntegerField("dx", h.dx));
    fields.push_back(IntegerField("dy", h.dy));
    fields.push_back(IntegerField("dz", h.dz));
    fields.push_back(IntegerField("topdirmin", h.topdirmin));
    fields.push_back(IntegerField("topdirmod", h.topdirmod));
    fields.push_back(IntegerField("numblocks", h.numblocks));
    fields.push_back(RealField("q", h.q));
    fields.push_back(TextField("filenamepat", h.filenamepat));
    fields.push_back(TextField("varname", h.varname));

    avtFileFormatField delog;
    delog.name = "delogify";
    delog.kind = avtFileFormatField::BOOLEAN;
    delog.values.push_back(h.delogify ? 1.0 : 0.0);
    fields.push_back(delog);

    avtFileFormatField stride;
    stride.name = "stride";
    stride.kind = avtFileFormatField::INTEGER;
    stride.values.assign(h.stride, h.stride + 3);
    fields.push_back(stride);

    fields.push_back(IntegerField("timeMethod", h.timeMethod));
    fields.push_back(TextField("m1_file", h.m1_file));
    fields.push_back(IntegerField("m2_nStates", h.m2_nStates));
    fields.push_back(IntegerField("m2_startCycle", h.m2_startCycle));
    fields.push_back(IntegerField("m2_deltaCycle", h.m2_deltaCycle));
    fields.push_back(RealField("m2_startTime", h.m2_startTime));
    fields.push_back(RealField("m2_deltaTime", h.m2_deltaTime));

    // Why the time states are the fixed fallback list, when they are.
    DetermineCyclesAndTimes();
    if (!timesFallback.empty())
        fields.push_back(TextField("timesFallback", timesFallback.c_str()));
    if (!timesWarning.empty())
        fields.push_back(TextField("timesWarning", timesWarning.c_str()));
    if (!layoutFallback.empty())
        fields.push_back(TextField("layoutFallback", layoutFallback.c_str()));
    // Block 0 is a valid failure, so only a negative number means that there is none to report.
    if (layoutFailureBlock >= 0)
        fields.push_back(IntegerField("layoutFailureBlock", layoutFailureBlock));
    IndexFields(fields);

    // The table is null until it has been built, and its level fields are left out with it.
    if (bofDimensions != nullptr && h.numblocks > 0) {
        avtFileFormatField table;
        table.name = "bofDimensions";
        table.kind = avtFileFormatField::INTEGER;
        // Six ints per block: 3 blocks give 18 values. The cast makes the product size_t, as
        // 400000000 blocks would need 2400000000 entries, beyond a 32-bit int.
        table.values.assign(bofDimensions, bofDimensions + 6 * (size_t)h.numblocks);
        fields.push_back(table);
        // The level of detail the table is at, and the levels the blocks offer.
        fields.push_back(IntegerField("level", level));
        fields.push_back(IntegerField("levelsOffered", GetLevelsOffered()));
    }
}
