// The command line: five text options into the run context.
#pragma once

#include "context/context.h"

// Parses the process's arguments into the one Context and opens the database handle. Ends the
// process itself on a help request (0), a missing users or template value (1) or a bad
// option (2). Main task, once.
Context& getArgs(int argc, char** argv);
