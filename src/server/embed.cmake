# Writes OUT, a C++ source defining morvalin::server::EmbeddedFiles() with
# every file under ROOT/static, keyed by its path below ROOT.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT} ${ROOT}/static/*)
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(f ${files})
  file(READ ${ROOT}/${f} hex HEX)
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
