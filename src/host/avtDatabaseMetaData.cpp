// Metadata records.
#include "avtDatabaseMetaData.h"

// Turns mesh and centering enumerators into text, and stores and looks up metadata records. Add()
// takes ownership of a record, while GetMesh() and GetScalar() only lend pointers to it, by index
// or by name. A failed lookup gives null, so callers must test the result.
const char *avtMeshTypeName(avtMeshType type)
{
    switch (type) {
    case AVT_RECTILINEAR_MESH:
        return "rectilinear";
    case AVT_CURVILINEAR_MESH:
        return "curvilinear";
    case AVT_UNSTRUCTURED_MESH:
        return "unstructured";
    case AVT_POINT_MESH:
        return "point";
    default:
        return "unknown";
    }
}

const char *avtCenteringName(avtCentering centering)
{
    switch (centering) {
    case AVT_NODECENT:
        return "node";
    case AVT_ZONECENT:
        return "zone";
    case AVT_NO_VARIABLE:
        return "none";
    default:
        return "unknown";
    }
}

void avtDatabaseMetaData::Add(avtMeshMetaData *mesh)
{
    // Null is dropped here, which lets the lookup by name dereference every entry untested.
    if (mesh)
        meshes.emplace_back(mesh);
}

void avtDatabaseMetaData::Add(avtScalarMetaData *scalar)
{
    if (scalar)
        scalars.emplace_back(scalar);
}

const avtMeshMetaData *avtDatabaseMetaData::GetMesh(int i) const
{
    // With two meshes, 0 and 1 are valid; -1 and 2 give null.
    return (i >= 0 && i < (int)meshes.size()) ? meshes[i].get() : nullptr;
}

const avtMeshMetaData *avtDatabaseMetaData::GetMesh(const std::string &name) const
{
    for (const auto &m : meshes)
        if (m->name == name)
            return m.get();
    return nullptr;
}

const avtScalarMetaData *avtDatabaseMetaData::GetScalar(int i) const
{
    return (i >= 0 && i < (int)scalars.size()) ? scalars[i].get() : nullptr;
}

const avtScalarMetaData *avtDatabaseMetaData::GetScalar(const std::string &name) const
{
    // Names are not checked for duplicates; the scalar added first wins.
    for (const auto &s : scalars)
        if (s->name == name)
            return s.get();
    return nullptr;
}
