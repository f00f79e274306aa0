#pragma once

// Runs a check in a child process that sees its own /etc/hosts: the child
// enters a private mount namespace and binds a file with the given lines
// over /etc/hosts, so name resolution can be tested with real lookups
// without touching the machine's file.

#include <string>
#include <functional>

// The check returns an empty text on success, else what went wrong. Returns
// the check's result, or "skip: ..." when the namespace cannot be made.
std::string runWithHostsFile(const std::string& hostsLines, const std::function<std::string()>& check);
