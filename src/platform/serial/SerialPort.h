// A serial port read as a file, on termios. Port names "COM1" ... "COM4" stand for
// /dev/ttyS0 ... /dev/ttyS3; a name that starts with "/" is a device path (a USB adapter, a
// pseudo-terminal in tests). The line settings come from the 28-byte device-control block that
// the station keeps in its ".dcb" file, in the layout the Windows station wrote.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The device-control block's fields that a line needs, and the raw block they came from.
struct SerialLineSettings {
    uint32_t baudRate = 9600;
    uint8_t byteSize = 8; // 5 ... 8
    uint8_t parity = 0;   // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 0; // 0 one, 1 one and a half, 2 two
    bool parityCheck = false;
    bool ctsFlow = false;   // hardware flow control on input (CTS) ...
    uint8_t rtsControl = 1; // ... and output: 0 off, 1 on, 2 handshake, 3 toggle
    uint8_t dtrControl = 1; // 0 off, 1 on, 2 handshake
    bool dsrFlow = false;
    bool xonXoffOut = false;
    bool xonXoffIn = false;
    uint16_t xonLimit = 2048;
    uint16_t xoffLimit = 512;
    char xonChar = 0x11;
    char xoffChar = 0x13;
    char errorChar = 0;
    char eofChar = 0;
    char eventChar = 0;
};

constexpr size_t kDcbSize = 28;
using DcbBytes = std::array<uint8_t, kDcbSize>;

SerialLineSettings DecodeDcb(const DcbBytes& dcb);
DcbBytes EncodeDcb(const SerialLineSettings& settings);
// Reads the block from a ".dcb" file: false when it is missing or shorter than 28 bytes.
bool ReadDcbFile(const std::string& path, DcbBytes& dcb);
// Writes the block atomically (beside, synced, renamed).
bool WriteDcbFile(const std::string& path, const DcbBytes& dcb);

std::string SerialDevicePath(const std::string& portName);

class SerialPort {
public:
    SerialPort() = default;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    ~SerialPort() { Close(); }

    // Read-only and exclusive; false when the device is missing, busy or not a terminal.
    bool Open(const std::string& portName);
    bool IsOpen() const { return fd_ >= 0; }
    // Applies the line settings (speed, size, parity, stop bits, flow control); raw input.
    // False, with the line untouched, for settings out of range (no speed, 4 data bits, ...).
    bool Apply(const SerialLineSettings& settings);
    // Leaves the line as the system has it but makes input raw, so frames arrive unchanged.
    bool MakeRaw();
    // Returns at once with whatever has arrived: the count read, 0 for none, -1 on error.
    long Read(uint8_t* buffer, size_t size);
    // Waits up to ms for bytes to read: 1 when they are there, 0 after ms with nothing come,
    // -1 at once when the line has hung up or failed. After a failed Read or a -1 the caller
    // sleeps instead, so a dead line is never polled in a busy loop.
    int WaitReadable(int ms);
    void Close();

private:
    int fd_ = -1;
};

} // namespace platform
