#include "platform/serial/SerialPort.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {

uint16_t Get16(const DcbBytes& b, size_t at) {
    return uint16_t(b[at] | (b[at + 1] << 8));
}
uint32_t Get32(const DcbBytes& b, size_t at) {
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
           (uint32_t(b[at + 3]) << 24);
}
void Put16(DcbBytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void Put32(DcbBytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// Offsets of the block: length, baud rate, the flag word, a reserved word, XON and XOFF
// limits, byte size, parity, stop bits, then the five special characters.
enum : size_t {
    kLength = 0,
    kBaud = 4,
    kFlags = 8,
    kXonLim = 14,
    kXoffLim = 16,
    kByteSize = 18,
    kParity = 19,
    kStopBits = 20,
    kXonChar = 21,
    kXoffChar = 22,
    kErrorChar = 23,
    kEofChar = 24,
    kEvtChar = 25
};
// Bits of the flag word.
enum : uint32_t {
    fBinary = 1u << 0,
    fParity = 1u << 1,
    fOutxCtsFlow = 1u << 2,
    fOutxDsrFlow = 1u << 3,
    kDtrShift = 4,
    fOutX = 1u << 8,
    fInX = 1u << 9,
    kRtsShift = 12
};

speed_t SpeedOf(uint32_t baud) {
    struct {
        uint32_t baud;
        speed_t speed;
    } table[] = {
        {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
        {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
        {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& e : table)
        if (e.baud == baud) return e.speed;
    // The Windows constants CBR_14400, CBR_56000, CBR_128000 and CBR_256000 have no exact
    // termios speed: take the next one up that the line can do.
    for (const auto& e : table)
        if (e.baud > baud) return e.speed;
    return B921600;
}

} // namespace

SerialLineSettings DecodeDcb(const DcbBytes& b) {
    SerialLineSettings s;
    const uint32_t flags = Get32(b, kFlags);
    s.baudRate = Get32(b, kBaud);
    s.parityCheck = flags & fParity;
    s.ctsFlow = flags & fOutxCtsFlow;
    s.dsrFlow = flags & fOutxDsrFlow;
    s.dtrControl = uint8_t((flags >> kDtrShift) & 3);
    s.xonXoffOut = flags & fOutX;
    s.xonXoffIn = flags & fInX;
    s.rtsControl = uint8_t((flags >> kRtsShift) & 3);
    s.xonLimit = Get16(b, kXonLim);
    s.xoffLimit = Get16(b, kXoffLim);
    s.byteSize = b[kByteSize];
    s.parity = b[kParity];
    s.stopBits = b[kStopBits];
    s.xonChar = char(b[kXonChar]);
    s.xoffChar = char(b[kXoffChar]);
    s.errorChar = char(b[kErrorChar]);
    s.eofChar = char(b[kEofChar]);
    s.eventChar = char(b[kEvtChar]);
    return s;
}

DcbBytes EncodeDcb(const SerialLineSettings& s) {
    DcbBytes b{};
    Put32(b, kLength, uint32_t(kDcbSize));
    Put32(b, kBaud, s.baudRate);
    uint32_t flags = fBinary;
    if (s.parityCheck) flags |= fParity;
    if (s.ctsFlow) flags |= fOutxCtsFlow;
    if (s.dsrFlow) flags |= fOutxDsrFlow;
    flags |= uint32_t(s.dtrControl & 3) << kDtrShift;
    if (s.xonXoffOut) flags |= fOutX;
    if (s.xonXoffIn) flags |= fInX;
    flags |= uint32_t(s.rtsControl & 3) << kRtsShift;
    Put32(b, kFlags, flags);
    Put16(b, kXonLim, s.xonLimit);
    Put16(b, kXoffLim, s.xoffLimit);
    b[kByteSize] = s.byteSize;
    b[kParity] = s.parity;
    b[kStopBits] = s.stopBits;
    b[kXonChar] = uint8_t(s.xonChar);
    b[kXoffChar] = uint8_t(s.xoffChar);
    b[kErrorChar] = uint8_t(s.errorChar);
    b[kEofChar] = uint8_t(s.eofChar);
    b[kEvtChar] = uint8_t(s.eventChar);
    return b;
}

bool ReadDcbFile(const std::string& path, DcbBytes& dcb) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got < kDcbSize) {
        const ssize_t n = ::read(fd, dcb.data() + got, kDcbSize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    return got == kDcbSize;
}

bool WriteDcbFile(const std::string& path, const DcbBytes& dcb) {
    const std::string temp = path + ".new";
    // Made afresh: whatever has that name (a block left by a crash, a planted link) goes, and
    // nothing is written through a link.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, dcb.data(), kDcbSize) == ssize_t(kDcbSize) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string SerialDevicePath(const std::string& portName) {
    if (!portName.empty() && portName[0] == '/') return portName;
    if (portName.size() >= 4 && strncasecmp(portName.c_str(), "COM", 3) == 0) {
        char* end = nullptr;
        const long n = std::strtol(portName.c_str() + 3, &end, 10);
        if (end && *end == '\0' && n >= 1 && n <= 256) return "/dev/ttyS" + std::to_string(n - 1);
    }
    return {};
}

bool SerialPort::Open(const std::string& portName) {
    Close();
    const std::string path = SerialDevicePath(portName);
    if (path.empty()) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    termios t{};
    // Not a terminal, or another program holds it: refuse, as an unshared open of a busy port
    // would. TIOCEXCL keeps other programs out (root excepted); the lock keeps out a second
    // station and the serial tools that lock ports too.
    if (::tcgetattr(fd, &t) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ::ioctl(fd, TIOCEXCL) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool SerialPort::MakeRaw() {
    if (fd_ < 0) return false;
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return false;
    ::cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool SerialPort::Apply(const SerialLineSettings& s) {
    if (fd_ < 0) return false;
    // A block no port could take (a damaged file) is refused as a whole, as the system refuses
    // it there; guessing a speed from it would only garble every frame.
    if (s.baudRate == 0 || s.byteSize < 5 || s.byteSize > 8 || s.parity > 4 || s.stopBits > 2)
        return false;
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return false;
    ::cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
#ifdef CMSPAR
    t.c_cflag &= ~CMSPAR;
#endif
    switch (s.byteSize) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    default:
        t.c_cflag |= CS8;
        break;
    }
    switch (s.parity) {
    case 1:
        t.c_cflag |= PARENB | PARODD;
        break;
    case 2:
        t.c_cflag |= PARENB;
        break;
#ifdef CMSPAR
    case 3:
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case 4:
        t.c_cflag |= PARENB | CMSPAR;
        break;
#endif
    default:
        break;
    }
    if (s.parityCheck && s.parity != 0) t.c_iflag |= INPCK;
    if (s.stopBits != 0) t.c_cflag |= CSTOPB; // one and a half is two here
    if (s.ctsFlow || s.rtsControl == 2) t.c_cflag |= CRTSCTS;
    if (s.xonXoffIn) t.c_iflag |= IXOFF;
    if (s.xonXoffOut) t.c_iflag |= IXON;
    t.c_cc[VSTART] = cc_t(s.xonChar);
    t.c_cc[VSTOP] = cc_t(s.xoffChar);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    const speed_t speed = SpeedOf(s.baudRate);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    return ::tcsetattr(fd_, TCSANOW, &t) == 0;
}

long SerialPort::Read(uint8_t* buffer, size_t size) {
    if (fd_ < 0) return -1;
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return long(n);
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

int SerialPort::WaitReadable(int ms) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r == 0 || (r < 0 && errno == EINTR)) return 0;
    if (r < 0) return -1;
    // A line that hung up stays "readable" with nothing to read: report it as dead.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return -1;
    return (p.revents & POLLIN) ? 1 : 0;
}

void SerialPort::Close() {
    if (fd_ >= 0) {
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace platform
