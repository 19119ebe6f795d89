// The command-line framework: commands (command.h), typed flags (flag.h), its error values
// (errors.h) and documentation pages (mdx.h).
#pragma once

#include "pkg/cli/command.h"
#include "pkg/cli/errors.h"
#include "pkg/cli/flag.h"
#include "pkg/cli/mdx.h"
