#pragma once
// The engine's command line: BuildArgs turns a port, a model path and the
// launch parameters into the argument list (without the executable).
#include <string>
#include <string_view>
#include <vector>

#include "backend/engine_probe.h"
#include "backend/llama_params.h"
#include "base/error.h"

namespace morvalin::backend {

// BuildArgs returns the engine arguments. For the audio endpoint type it also
// writes the transcription chat template file (its only side effect).
std::vector<std::string> BuildArgs(const std::string& port, const std::string& modelPath, const LlamaParams& params);

// This form fits the arguments to what the installed engine accepts (see
// EngineCaps); with capabilities that were not probed it is the plain form.
std::vector<std::string> BuildArgs(const std::string& port, const std::string& modelPath, const LlamaParams& params,
                                   const EngineCaps& caps);

// CpuQuotaFromMax reads a cgroup v2 "cpu.max" text ("200000 100000", or
// "max 100000" for no limit) as a number of CPUs, rounded up; 0 means no limit.
int CpuQuotaFromMax(std::string_view cpuMax);

// UsableCpus is how many CPUs this process may keep busy: the CPUs of its
// affinity set, lowered to the CPU quota of its cgroup (v2 or v1, the
// tightest of its ancestors) where one is set. Never below 1.
int UsableCpus();
// CheckSidecarFlag accepts only the engine options that take one file (the
// projector, adapters, draft and vocoder models, templates, grammars). The
// flag travels outside the signed text, so anything else (an API key, a host,
// a log or slot path) is refused and never reaches the command line.
base::Status CheckSidecarFlag(std::string_view flag);

// The chat template used for transcription engines, and where BuildArgs writes
// it: $TMPDIR (or /tmp) joined with its fixed file name.
extern const char* const kTranscriptionChatTemplate;
std::string TranscriptionTemplatePath();

}  // namespace morvalin::backend
