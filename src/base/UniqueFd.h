#pragma once
// A file descriptor closed when its owner goes out of scope.
#include <unistd.h>

#include <utility>

namespace nimbalos {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : mFd(fd) {}
    ~UniqueFd() {
        if (mFd >= 0) ::close(mFd);
    }
    UniqueFd(UniqueFd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            if (mFd >= 0) ::close(mFd);
            mFd = std::exchange(other.mFd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return mFd; }
    // Gives up ownership without closing.
    int release() { return std::exchange(mFd, -1); }

private:
    int mFd;
};

}  // namespace nimbalos
