// Internal: whole-file reads of the library's table loaders.
#pragma once

#include <cstdio>
#include <vector>

// Reads an open file whole into `text` and closes it; false when its length cannot be taken or
// it cannot be read whole.
bool UFWReadWholeFile(FILE* f, std::vector<char>& text);
