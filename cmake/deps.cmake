# The libraries the program links (Debian packages, see scripts/install-deps.sh);
# shared by the main build and the fuzzing build.
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBSECCOMP REQUIRED IMPORTED_TARGET libseccomp)
find_package(sdbus-c++ QUIET)
# Metrics: the core library and its text serializer; the text is served by
# the dashboard's own HTTP server, not the library's.
find_package(prometheus-cpp CONFIG REQUIRED)

# What a target built on the program's sources links. libarchive is not among
# them: the program opens it at run time, when an engine build is unpacked
# (src/backend/archive_lib.h), and takes only its header here; the tests that
# write archives link it themselves.
set(MORVALIN_LINK_LIBS
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto CURL::libcurl nlohmann_json::nlohmann_json
  yaml-cpp Boost::url PkgConfig::ARGON2 PkgConfig::LIBSECCOMP prometheus-cpp::core ${CMAKE_DL_LIBS})
if(sdbus-c++_FOUND)
  list(APPEND MORVALIN_LINK_LIBS SDBusCpp::sdbus-c++)
endif()
