# The sources (under src/) that the fuzzing build compiles again with
# instrumentation and links before the test build's core library. Shared by
# that build and the main one, whose unity build keeps these files in
# batches of their own: a batch that mixed them with other files would be
# pulled out of the library for the other files and bring a second copy of
# the fuzzed code into the harness.
set(MORVALIN_FUZZED_SOURCES
  protocol/codec.cpp protocol/json_scan.cpp protocol/canonical.cpp connection/dispatch.cpp
  base/encoding.cpp base/timefmt.cpp base/durations.cpp
  workerstate/yaml_codec.cpp workerstate/store.cpp identity/identity.cpp
  consent/consent.cpp workerconfig/workerconfig.cpp config/config.cpp config/slots.cpp
  backend/install.cpp
  server/http.cpp server/endpoint.cpp server/routes.cpp server/settings.cpp server/maintenance.cpp)
