// Reporting helper shared by the Json units: every check hands the
// operation's name, the message and the place of the check to
// Json::handle_error.
#ifndef VARDO_JSON_REPORT_H
#define VARDO_JSON_REPORT_H

#include "Json.h"

#include "report_file.h"

// Each Json unit names the file its reports carry as kReportFile (one of
// report_file.h), so hosts see "Json.cpp" or "JsonParser.cpp" wherever the
// source lies.
#define JSON_REPORT(function, message) Json::handle_error((function), (message), kReportFile, __LINE__)

#endif
