// The process environment, read once into a snapshot.
//
// Background threads never call getenv: a script may change the environment
// on its own thread at any time, and glibc's environment is not safe to read
// while another thread writes it. Whoever makes a client takes a snapshot on
// its own thread and hands the settings it needs to the client.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tmsh::http {

using Environment = std::map<std::string, std::string, std::less<>>;

// Every NAME=value entry of the process environment now.
Environment ProcessEnvironment();

// The value of a variable, or empty when it is unset.
std::string_view Lookup(const Environment &env, std::string_view name);

}  // namespace tmsh::http
