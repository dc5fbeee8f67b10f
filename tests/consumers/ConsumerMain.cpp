// These tests change the system's real configuration: they run only as root
// inside the project's namespace sandbox and skip (77) anywhere else.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* sandbox = std::getenv("NIMBAL_SANDBOX");
    if (::geteuid() != 0 || sandbox == nullptr || std::strcmp(sandbox, "1") != 0) {
        std::fprintf(stderr, "%s: runs only as root inside nimbal-sandbox, skipping\n", argv[0]);
        return 77;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
