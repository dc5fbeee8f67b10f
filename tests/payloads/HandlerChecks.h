#pragma once
// Small checks shared by the handler tests: file modes and case names.
#include <cctype>
#include <string>
#include <sys/stat.h>

namespace nimbalos::test {

// The permission bits of `path`, or -1 when it does not exist.
inline int fileMode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A case description as a gtest name.
inline std::string caseName(const std::string& text) {
    std::string out;
    for (const char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

}  // namespace nimbalos::test
