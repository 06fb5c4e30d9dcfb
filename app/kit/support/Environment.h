#pragma once
// The process environment as a value, so configuration can be resolved from any given one.
#include <filesystem>
#include <map>
#include <string>

namespace morvaglint::app {

using Environment = std::map<std::string, std::string, std::less<>>;

Environment processEnvironment();
// HOME when set and non-empty, else the password database's entry of the current user.
std::filesystem::path homeDirectory(const Environment& env);

} // namespace morvaglint::app
