// Granting a user access to the socket file with the system tool "setfacl".
#pragma once

#include <string>
#include <string_view>

// True for a regular file that this process may execute. Any thread.
bool isExecutableFile(const std::string& path);

// Finds `name` by the search path `searchPath` (entries split at ":", an empty entry meaning the
// current directory; an empty text has no entries): the first entry that holds an executable
// file of that name gives "ENTRY/NAME". Throws std::runtime_error with "exec: \"NAME\": " and
// "executable file not found in $PATH", or "cannot run executable found relative to current
// directory" when that entry is not an absolute path. Pure apart from `executable`.
std::string lookPath(std::string_view name, std::string_view searchPath,
                     bool (*executable)(const std::string& path));

// The failure text of a wait status: "" for exit status 0, else "exit status N" or
// "signal: NAME", with " (core dumped)" where the status reports one.
std::string waitStatusText(int status);

// Runs "setfacl -m u:USER:rwx SOCKET" without a shell, found on $PATH afresh for every call,
// with its standard streams on /dev/null, and waits for it. Any failure is fatal with
// "failed to set ACL: " and its text, unless a stop signal came first (see yieldToStop). Main
// thread, after the signal watcher has started.
void setACL(const std::string& socketPath, const std::string& user);
