#pragma once
// Helpers shared by the fuzz harnesses: a scratch directory that lives as long
// as the process and is emptied for every input, and the splitting of one
// input into several parts.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvalin::fuzz {

// ScratchDir is a private directory under the temporary directory, removed
// when the process ends normally.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "morvalin-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Clear empties the directory and hands back its path.
    const std::string& Clear() const {
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(path_, ec)) std::filesystem::remove_all(e.path(), ec);
        return path_;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Split cuts the input at every occurrence of sep, so a harness that needs
// several texts (files, arguments) reads them from one input.
inline std::vector<std::string> Split(std::string_view in, std::string_view sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = in.find(sep, start);
        if (at == std::string_view::npos) {
            parts.emplace_back(in.substr(start));
            return parts;
        }
        parts.emplace_back(in.substr(start, at - start));
        start = at + sep.size();
    }
}

}  // namespace morvalin::fuzz
