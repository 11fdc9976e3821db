// The flash-tool library's internal check: a failed condition is reported with its expression
// text, the source file and the line, in every build type, and the caller then goes on with the
// failure value its operation defines. A check never stops the program.
#pragma once

#include <string>
#include <vector>

void UFWReportCheck(const char* expression, const char* file, int line);

// Evaluates to the condition, reporting it when it is false.
#define UFW_CHECK(cond) ((cond) ? true : (UFWReportCheck(#cond, __FILE__, __LINE__), false))
// Reports a failed check whose text is given as it stands ("0", "isFoundParameter").
#define UFW_FAIL(text) UFWReportCheck(text, __FILE__, __LINE__)

// Test hook: the expression texts reported since the last call, oldest first.
std::vector<std::string> UFWTakeCheckReports();
