// Command-line option parser: single- or double-dash options that each take a text value.
#pragma once
namespace flags {}
