// Percent-escapes of URLs: the shared decoder, under the server's own name.
#pragma once

#include "text/text.h"

namespace http {

using text::percentDecode;

}  // namespace http
