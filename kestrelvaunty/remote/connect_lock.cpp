#include "kestrelvaunty/remote/connect_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrelvaunty/remote/socket.hpp"

namespace kestrelvaunty::remote::detail {

std::string connect_lock_path(const in_addr& address)
{
    const char* folder = std::getenv("TMPDIR");
    std::string path = folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
    if (path.back() != '/') {
        path += '/';
    }
    return path + "kestrelvaunty-connect-" + address_text(address) + ".lock";
}

ConnectLock::ConnectLock(const in_addr& address, std::chrono::milliseconds wait)
{
    // Read-only is enough for flock, and lets every user of the host open a
    // file that another one created. No symbolic link is followed in a
    // folder that everyone writes to, and the open never waits: anyone may
    // put a FIFO at the path, whose open would wait for a writer without
    // end. Only a regular file serves.
    fd_ = ::open(connect_lock_path(address).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd_ < 0) {
        return;
    }
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // flock has no time-out of its own: try, then sleep a little, doubling
    // from 50 us up to 500 us, so that a turn that lasts two loopback
    // connects is taken over quickly.
    const auto deadline = Clock::now() + wait;
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return;
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(500));
    }
}

ConnectLock::~ConnectLock()
{
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace kestrelvaunty::remote::detail
