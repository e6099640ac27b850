// Reporting helper shared by the Json units: every check hands the
// operation's name, the message and the place of the check to
// Json::handle_error.
#ifndef VARDO_JSON_REPORT_H
#define VARDO_JSON_REPORT_H

#include "Json.h"

// Base name of a source path, so reports name "Json.cpp" rather than the
// directory the library was built in.
constexpr const char* json_source_name(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

#define JSON_REPORT(function, message)                                                                       \
    Json::handle_error((function), (message), json_source_name(__FILE__), __LINE__)

#endif
