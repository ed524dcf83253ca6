/*
 * Reads a model's files with type and size checked before memory is taken for the content. open()
 * does the checks and hands over the descriptor with the size; read() sizes its buffer from that
 * and fills it.
 */
#include "llm/ModelFile.h"

#include "llm/Error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace llm::modelfile {

int open(const std::filesystem::path& path, std::size_t maxBytes, std::size_t& size)
{
    const std::string name = path.filename().string();
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw Error("cannot open " + name + ": " + std::strerror(errno));
    struct stat st { };
    // Asking the descriptor rather than the path examines the very file that was opened, even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        throw Error("cannot read " + name + ": " + std::strerror(e));
    }
    // Comes before the size test because st_size says nothing useful about a FIFO or a device.
    // Directories end here too.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error(name + " is not a regular file");
    }
    if (static_cast<std::size_t>(st.st_size) > maxBytes) {
        ::close(fd);
        // The shift turns bytes into MB: 4194304 is shown as 4.
        throw Error(name + " is too large (" + std::to_string(st.st_size) + " bytes; a model's " + name +
                    " has at most " + std::to_string(maxBytes >> 20) + " MB)");
    }
    size = static_cast<std::size_t>(st.st_size);
    return fd;
}

std::string read(const std::filesystem::path& path, std::size_t maxBytes)
{
    std::size_t size = 0;
    int fd = open(path, maxBytes, size);
    std::string text(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        // One call may return less than asked, so reading goes on from done. Bytes added after
        // open() are not read.
        ssize_t n = ::read(fd, text.data() + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            throw Error("cannot read " + path.filename().string() + ": " + std::strerror(e));
        }
        if (n == 0)
            break;  // the file shrank: what is there is what it holds
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts off the zero bytes left when the file ended early.
    text.resize(done);
    return text;
}

}  // namespace llm::modelfile
