// Strict JSON reader (RFC 8259): bytes in, a value tree or an error out. No I/O.
#pragma once
namespace json {}
