// Where the running program lives, whether a file is there, and ending the
// program at once.
#pragma once

#include <cstdio>
#include <string>

// The full path of the running program file, whatever argv[0] says; empty
// when it cannot be found. Either thread.
std::string GetProgramPath();

// The folder that holds the running program file, without a trailing '/'
// ("/opt/lindrel" for "/opt/lindrel/Lindrel"), so that folder + "/name" is
// the path of a file beside it. Empty for a program in "/" and when the path
// of the program cannot be found. The environment's folder (Environment.h)
// when it names one. Either thread.
std::string GetProgramFolder();

// Whether anything (a file, a folder, ...) goes by this path.
bool FileExists(const std::string& strPath);

// std::fopen for a UTF-8 path: on Windows through the wide call, so that a
// path outside the ANSI code page opens too.
std::FILE* OpenFileUtf8(const std::string& strPath, const char* pszMode);

// Ends the process at once with nStatus, running no destructors and no exit
// handlers: for a program whose last thread may still use its objects.
[[noreturn]] void EndProcessNow(int nStatus);
