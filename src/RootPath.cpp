/*
 * Prefixes absolute paths with one process-wide root string, which is empty until setRoot is
 * called.
 */
#include "RootPath.h"

namespace nimbalos {
namespace {

std::string& rootStorage() {
    static std::string r;
    return r;
}

}  // namespace

void setRoot(const std::string& r) {
    // Trailing slashes go because the paths added bring their own: "/" becomes empty, "/tmp/t/"
    // becomes "/tmp/t".
    std::string clean = r;
    while (!clean.empty() && clean.back() == '/') clean.pop_back();
    rootStorage() = clean;
}

const std::string& root() { return rootStorage(); }

std::string rooted(const std::string& absolutePath) { return rootStorage() + absolutePath; }

}  // namespace nimbalos
