#pragma once

#include <cstdio>
#include <cstring>

// "--help" and "--version", which every tool answers when either is its
// only argument: on standard output, touching no file. Any other command
// line, these words among others included, is the tool's own as ever.

enum class AboutAsked { nothing, help, version };

inline AboutAsked about_asked(int argc, char** argv)
{
    if (argc != 2)
        return AboutAsked::nothing;
    if (std::strcmp(argv[1], "--help") == 0)
        return AboutAsked::help;
    if (std::strcmp(argv[1], "--version") == 0)
        return AboutAsked::version;
    return AboutAsked::nothing;
}

// Prints help, or the program's name and version, on standard output;
// whether all of it was written (a full disk or a closed pipe would lose
// it).
inline bool about_print(AboutAsked asked, const char* program, const char* version, const char* help)
{
    if (asked == AboutAsked::help)
        std::fputs(help, stdout);
    else
        std::printf("%s (spool-tools) %s\n", program, version);
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}
