#include "flags/flags.h"
