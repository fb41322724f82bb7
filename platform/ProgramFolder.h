// Where the running program lives, for files that sit beside it.
#pragma once

#include <string>

// The folder that holds the running program file, without a trailing '/'
// ("/opt/lindrel" for "/opt/lindrel/Lindrel"), so that folder + "/name" is
// the path of a file beside it. Empty for a program in "/" and when the path
// of the program cannot be found. Either thread.
std::string GetProgramFolder();

// Makes GetProgramFolder answer pszFolder instead, so that tests can place
// files "beside the program" in a folder of their own; nullptr restores the
// real answer.
void SetProgramFolderOverride(const char* pszFolder);

// Whether a file or folder named pszName sits in that folder (the override's
// when one is set). Either thread.
bool ProgramFolderHasEntry(const char* pszName);
