// Command lines of the project's programs (vardo-adsb, vardo-sim, ...),
// parsed by CLI11. Every program keeps the same contract: --help prints the
// usage on standard output and exits 0; a wrong command line is one line
// "PROGRAM: what is wrong" plus a hint on standard error and exit status 2.
//
// Values with a unit or a range are taken as text and converted by a
// function of the program, so the message names the option and what it
// needs ("--duration needs a number of seconds above 0") instead of a
// generic conversion error.
#pragma once

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

namespace vardo::cli {

// Parses argv into app. Returns -1 when the program goes on, otherwise the
// exit status to return from main.
inline int parse(CLI::App& app, int argc, char** argv)
{
    const std::string prog = app.get_name();
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ExtrasError& e) {
        std::string what = e.what();
        // "The following argument was not expected: --x" -> "unknown option --x"
        const size_t colon = what.find(": ");
        what = "unknown option " + (colon == std::string::npos ? what : what.substr(colon + 2));
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog.c_str(), what.c_str(), prog.c_str());
        return 2;
    } catch (const CLI::ArgumentMismatch& e) {
        // "--name: 1 required TEXT missing" -> "--name needs a value"
        const std::string what = e.what();
        std::fprintf(stderr, "%s: %s needs a value\nTry '%s --help'.\n", prog.c_str(),
                     what.substr(0, what.find(": ")).c_str(), prog.c_str());
        return 2;
    } catch (const CLI::ParseError& e) {
        // CLI11 writes "--name: message"; ours read as one sentence.
        std::string what = e.what();
        const size_t colon = what.find(": ");
        if (colon != std::string::npos && what.compare(0, 1, "-") == 0)
            what.replace(colon, 2, " ");
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog.c_str(), what.c_str(), prog.c_str());
        return 2;
    }
}

// An option whose text `convert` turns into the program's value; when it
// cannot, the command line is refused with "NAME NEEDS".
inline CLI::Option* add_converted(CLI::App& app, const std::string& name,
                                  std::function<bool(const std::string&)> convert, const std::string& needs,
                                  const std::string& help)
{
    return app.add_option_function<std::string>(
        name,
        [name, needs, convert = std::move(convert)](const std::string& text) {
            if (!convert(text))
                throw CLI::ValidationError(name, needs);
        },
        help);
}

// Whole decimal text in [lo, hi].
inline bool to_integer(const std::string& s, long long lo, long long hi, long long& out)
{
    if (s.empty() || s[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (*end || errno || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Finite decimal number in [lo, hi].
inline bool to_number(const std::string& s, double lo, double hi, double& out)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (*end || errno || !std::isfinite(v) || !(v >= lo && v <= hi))
        return false;
    out = v;
    return true;
}

// "off" -> -1, else a TCP port 0..65535 (0: the system picks a free one).
inline bool to_port_or_off(const std::string& s, int& out)
{
    if (s == "off") {
        out = -1;
        return true;
    }
    long long v = 0;
    if (!to_integer(s, 0, 65535, v))
        return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace vardo::cli
