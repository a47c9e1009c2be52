#pragma once
// The dashboard's page files, compiled into the program from the "static"
// folder beside this header: path below the root ("static/index.html") to
// the file's bytes.
#include <map>
#include <string>
#include <string_view>

namespace morvalin::server {

const std::map<std::string, std::string_view>& EmbeddedFiles();

}  // namespace morvalin::server
