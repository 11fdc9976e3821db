#pragma once

// A trace of the program's start: with QSTEN2_STARTUP_TRACE set, each mark writes
// "startup <ms> <what>" to the standard error, the milliseconds counted from the first mark
// (the start of main). It bypasses the log writer, which is not open yet for the first marks and
// whose file a test run throws away. Without the variable a mark costs one flag test.
void startupMark(const char* what);
