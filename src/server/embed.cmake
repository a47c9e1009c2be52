# Writes OUT, a C++ source defining morvalin::server::EmbeddedFiles() with
# every file under ROOT/static, keyed by its path below ROOT, and the
# libraries named in EXTRA ("key=path" entries separated by "|": a file
# installed from npm served under key, never copied into the tree).
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/static/*)
list(SORT files)
set(sources "")
foreach(f ${files})
  list(APPEND sources "${f}=${ROOT}/${f}")
endforeach()
if(EXTRA)
  string(REPLACE "|" ";" extra "${EXTRA}")
  list(APPEND sources ${extra})
endif()
set(arrays "")
set(entries "")
set(i 0)
foreach(entry ${sources})
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} f)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${path} is missing: run scripts/install-deps.sh")
  endif()
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  if(size EQUAL 0)
    set(bytes "0")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  string(APPEND arrays "const unsigned char f${i}[] = {${bytes}};\n")
  string(APPEND entries "        {\"${f}\", std::string_view(reinterpret_cast<const char*>(f${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from the files under src/server/static; do not edit.
#include \"server/embedded.h\"

namespace morvalin::server {
namespace {
${arrays}}  // namespace

const std::map<std::string, std::string_view>& EmbeddedFiles() {
    static const std::map<std::string, std::string_view> files{
${entries}    };
    return files;
}

}  // namespace morvalin::server
")
# Rewrite only on change, so that an unchanged page set rebuilds nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUT} "${content}")
endif()
