// The subcommands of zem; each file registers one on the application.
#ifndef ZEM_TOOL_COMMANDS_H
#define ZEM_TOOL_COMMANDS_H

#include "zem_core.h"

namespace zem
{

Subcommand RegisterInfo(CLI::App &app, CommonOptions &common);
Subcommand RegisterBlocks(CLI::App &app, CommonOptions &common);
Subcommand RegisterRead(CLI::App &app, CommonOptions &common);
Subcommand RegisterExport(CLI::App &app, CommonOptions &common);
Subcommand RegisterSlice(CLI::App &app, CommonOptions &common);
Subcommand RegisterCheck(CLI::App &app, CommonOptions &common);
Subcommand RegisterRelocate(CLI::App &app, CommonOptions &common);
Subcommand RegisterEncode(CLI::App &app, CommonOptions &common);
Subcommand RegisterCreate(CLI::App &app, CommonOptions &common);
Subcommand RegisterDemo(CLI::App &app, CommonOptions &common);

}  // namespace zem

#endif
