// Everything a subcommand of zem builds on: the client library (sessions, datasets, log
// capture, failures), the command's options and outcomes, and MPI.
#ifndef ZEM_TOOL_CORE_H
#define ZEM_TOOL_CORE_H

#include "zem_mpi.h"
#include "zem_options.h"

#include <zem_client.h>
#include <zem_session.h>

#include <functional>

namespace CLI
{
class App;
}

namespace zem
{

// A subcommand: registers its options and returns the action to run after parsing.
using Action = std::function<int()>;
struct Subcommand {
    CLI::App *app = nullptr;
    Action run;
};

}  // namespace zem

#endif
