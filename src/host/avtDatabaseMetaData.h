// Metadata records of the stand-in host: what a database reports about a dataset.
//
// Thread safety: plain records; const calls from any number of threads at once, changes
// only while no other thread uses the record.
#ifndef ORVEX_HOST_AVTDATABASEMETADATA_H
#define ORVEX_HOST_AVTDATABASEMETADATA_H

#include <memory>
#include <string>
#include <vector>

enum avtMeshType {
    AVT_RECTILINEAR_MESH = 0,
    AVT_CURVILINEAR_MESH = 1,
    AVT_UNSTRUCTURED_MESH = 2,
    AVT_POINT_MESH = 3,
    AVT_UNKNOWN_MESH = 4
};

enum avtCentering { AVT_NODECENT = 0, AVT_ZONECENT = 1, AVT_NO_VARIABLE = 2, AVT_UNKNOWN_CENT = 3 };

// Name of a mesh type ("rectilinear", ...) and of a centring ("node", "zone", ...).
const char *avtMeshTypeName(avtMeshType type);
const char *avtCenteringName(avtCentering centering);

// One mesh of a dataset. Fields start at the host's defaults.
struct avtMeshMetaData {
    std::string name;
    avtMeshType meshType = AVT_UNKNOWN_MESH;
    int numBlocks = 1;
    int blockOrigin = 0;
    int cellOrigin = 0;
    int spatialDimension = 3;
    int topologicalDimension = 3;
    bool hasSpatialExtents = false;
    double minSpatialExtents[3] = {0, 0, 0};
    double maxSpatialExtents[3] = {0, 0, 0};
    std::string blockTitle = "domains";
    std::string blockPieceName = "domain";
    std::string xUnits;
    std::string yUnits;
    std::string zUnits;
    // Levels of detail the reader offers (level 0, full resolution, included): 1 when
    // it offers no coarser level. A reader may give a bound before it knows its blocks.
    int levelsOfDetail = 1;
};

// One scalar variable on a mesh.
struct avtScalarMetaData {
    std::string name;
    std::string meshName;
    avtCentering centering = AVT_ZONECENT;
    bool hasDataExtents = false;
    double minDataExtents = 0;
    double maxDataExtents = 0;
    bool treatAsASCII = false;
};

class avtDatabaseMetaData
{
  public:
    avtDatabaseMetaData() = default;
    avtDatabaseMetaData(const avtDatabaseMetaData &) = delete;
    avtDatabaseMetaData &operator=(const avtDatabaseMetaData &) = delete;

    // Appends a record and takes ownership of it.
    void Add(avtMeshMetaData *mesh);
    void Add(avtScalarMetaData *scalar);

    int GetNumMeshes() const { return (int)meshes.size(); }
    const avtMeshMetaData *GetMesh(int i) const;  // null when i is out of range
    const avtMeshMetaData *GetMesh(const std::string &name) const;
    int GetNumScalars() const { return (int)scalars.size(); }
    const avtScalarMetaData *GetScalar(int i) const;  // null when i is out of range
    const avtScalarMetaData *GetScalar(const std::string &name) const;

    // Time states, as the database learned them from the reader.
    void SetCycles(const std::vector<int> &c) { cycles = c; }
    void SetTimes(const std::vector<double> &t) { times = t; }
    void SetNumStates(int n) { numStates = n; }
    const std::vector<int> &GetCycles() const { return cycles; }
    const std::vector<double> &GetTimes() const { return times; }
    int GetNumStates() const { return numStates; }

  private:
    std::vector<std::unique_ptr<avtMeshMetaData>> meshes;
    std::vector<std::unique_ptr<avtScalarMetaData>> scalars;
    std::vector<int> cycles;
    std::vector<double> times;
    int numStates = 0;
};

#endif
