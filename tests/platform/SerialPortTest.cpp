/*
 * Checks the 28-byte port settings block, the file it is kept in, the mapping of port names to
 * devices, and a port at work. A block is decoded into SerialLineSettings, which Apply puts on an
 * open port, and encoding leads back to the same bytes. The tests that need a live line make a
 * pseudo-terminal: the port opens the slave side by name while the test writes to the master as
 * the far device would. The test's own slave descriptor serves to inspect the line. Each test
 * makes what it needs, so their order doesn't matter.
 */
#include "platform/serial/SerialPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

using platform::DcbBytes;
using platform::SerialLineSettings;

namespace {

// A block as the Windows port dialog leaves it for 19200 baud, 7 data bits, even parity, two
// stop bits, RTS handshake and XON/XOFF both ways.
DcbBytes WindowsBlock() {
    // Numbers are little-endian: 0x00, 0x4B is 0x4B00, or 19200. In the flag bytes 0x13 sets bits
    // 0, 1 and 4 (binary, parity check, DTR control 1), and 0x23 sets bits 8, 9 and 13, the last
    // giving the two-bit RTS field the value 2.
    return DcbBytes{28,   0,    0,    0,    // length
                    0x00, 0x4B, 0,    0,    // 19200
                    0x13, 0x23, 0,    0,    // binary, parity check, DTR on, out/in X, RTS handshake
                    0,    0,                // reserved
                    0x00, 0x08, 0x00, 0x02, // XON limit 2048, XOFF limit 512
                    7,    2,    2,          // byte size, even, two stop bits
                    0x11, 0x13, 0,    0,    0, 0, 0}; // XON, XOFF, error, eof, event, reserved
}

} // namespace

TEST(SerialDcb, DecodesTheWindowsLayoutAndEncodesItBack) {
    const DcbBytes block = WindowsBlock();
    const SerialLineSettings s = platform::DecodeDcb(block);
    EXPECT_EQ(s.baudRate, 19200u);
    EXPECT_EQ(s.byteSize, 7);
    EXPECT_EQ(s.parity, 2);
    // A code, not a count: 2 stands for two stop bits and 0 for one.
    EXPECT_EQ(s.stopBits, 2);
    EXPECT_TRUE(s.parityCheck);
    EXPECT_EQ(s.dtrControl, 1);
    EXPECT_EQ(s.rtsControl, 2);
    EXPECT_TRUE(s.xonXoffIn);
    EXPECT_TRUE(s.xonXoffOut);
    EXPECT_FALSE(s.ctsFlow);
    EXPECT_EQ(s.xonLimit, 2048);
    EXPECT_EQ(s.xoffLimit, 512);
    EXPECT_EQ(s.xonChar, 0x11);
    EXPECT_EQ(s.xoffChar, 0x13);
    // Compares the whole block, so the length field and the reserved bytes must come back as well.
    EXPECT_EQ(platform::EncodeDcb(s), block);
}

TEST(SerialDcb, FileRoundTripAndShortFile) {
    char dir[] = "/tmp/kelvora-dcb-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/settings.dcb";
    DcbBytes read{};
    EXPECT_FALSE(platform::ReadDcbFile(path, read)); // missing
    ASSERT_TRUE(platform::WriteDcbFile(path, WindowsBlock()));
    ASSERT_TRUE(platform::ReadDcbFile(path, read));
    EXPECT_EQ(read, WindowsBlock());
    // One byte short of a full block.
    ASSERT_EQ(truncate(path.c_str(), 27), 0);
    EXPECT_FALSE(platform::ReadDcbFile(path, read)); // a short block is not applied

    // A link planted where the new block is written first is removed, not written through.
    const std::string victim = std::string(dir) + "/victim";
    // The link's target doesn't exist, so its mere appearance would prove that the write went
    // through the link.
    ASSERT_EQ(symlink(victim.c_str(), (path + ".new").c_str()), 0);
    ASSERT_TRUE(platform::WriteDcbFile(path, WindowsBlock()));
    EXPECT_NE(access(victim.c_str(), F_OK), 0) << "created through the link";
    ASSERT_TRUE(platform::ReadDcbFile(path, read));
    EXPECT_EQ(read, WindowsBlock());
    std::system((std::string("rm -rf ") + dir).c_str());
}

// COM numbers count from 1 and ttyS from 0, so COM4 is ttyS3 and COM0 has no device. Case is
// ignored, a /dev path passes unchanged, and an empty result means the name is no port.
TEST(SerialPort, PortNamesMapOntoDevices) {
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"}, {"COM4", "/dev/ttyS3"},
        {"com2", "/dev/ttyS1"}, {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"COM0", ""},           {"COM", ""},
        {"COM1x", ""},          {"", ""},
        {"LPT1", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::SerialDevicePath(c.name), c.path) << c.name;
}

TEST(SerialPort, ReadsWhatArrivesExclusivelyAndReturnsAtOnceWhenIdle) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    platform::SerialPort port;
    ASSERT_TRUE(port.Open(name));
    ASSERT_TRUE(port.Apply(platform::DecodeDcb(platform::EncodeDcb(SerialLineSettings{}))));

    platform::SerialPort second;
    EXPECT_FALSE(second.Open(name)) << "the port is held exclusively";

    uint8_t buffer[64];
    // An idle line gives 0, which callers must tell apart from the -1 of a port that isn't open.
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);
    // Chosen to suffer in a terminal's normal mode: CR would become a newline, 0x03 would raise an
    // interrupt, and nothing after the last newline would be delivered.
    const std::string bytes = "[KelvoraPlayStart-News]\r\n\x03";
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    std::string got;
    // The bytes may arrive in pieces. Sleeping only on empty reads, the loop gives up after 100
    // turns, about one second.
    for (int i = 0; i < 100 && got.size() < bytes.size(); ++i) {
        const long n = port.Read(buffer, sizeof buffer);
        ASSERT_GE(n, 0);
        got.append(reinterpret_cast<char*>(buffer), size_t(n));
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got, bytes) << "raw input: no line editing, no CR translation";
    port.Close();
    EXPECT_TRUE(second.Open(name)) << "free again once closed";
    close(master);
    close(slave);
}

TEST(SerialPort, RefusesABlockNoPortCouldTakeAndLeavesTheLineAlone) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    platform::SerialPort port;
    ASSERT_TRUE(port.Open(name));
    SerialLineSettings good;
    // Differs from the speeds in the cases below, so a refused block that was partly applied would
    // show.
    good.baudRate = 4800;
    ASSERT_TRUE(port.Apply(good));
    struct Case {
        const char* what;
        uint32_t baud;
        uint8_t byteSize, parity, stopBits;
    } cases[] = {
        {"no speed", 0, 8, 0, 0},    {"4 data bits", 9600, 4, 0, 0}, {"9 data bits", 9600, 9, 0, 0},
        {"parity 5", 9600, 8, 5, 0}, {"stop bits 3", 9600, 8, 0, 3},
    };
    for (const Case& c : cases) {
        SerialLineSettings bad;
        bad.baudRate = c.baud;
        bad.byteSize = c.byteSize;
        bad.parity = c.parity;
        bad.stopBits = c.stopBits;
        EXPECT_FALSE(port.Apply(bad)) << c.what;
        // Line settings belong to the terminal and not to a descriptor, so the test's slave sees
        // what the port has set.
        termios t{};
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        EXPECT_EQ(cfgetispeed(&t), speed_t(B4800)) << c.what;
        EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8)) << c.what;
    }
    close(master);
    close(slave);
}

TEST(SerialPort, MissingDeviceDoesNotOpen) {
    platform::SerialPort port;
    EXPECT_FALSE(port.Open("/dev/kelvora-no-such-port"));
    EXPECT_FALSE(port.Open("COM9x"));
    uint8_t b;
    EXPECT_EQ(port.Read(&b, 1), -1);
}

TEST(SerialPort, WaitReadableWakesForBytesAndTellsAHungUpLine) {
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    platform::SerialPort port;
    ASSERT_TRUE(port.Open(name));
    // A lone "[" has no newline, so without raw mode it would never count as readable.
    ASSERT_TRUE(port.MakeRaw());
    EXPECT_EQ(port.WaitReadable(10), 0) << "nothing came";
    ASSERT_EQ(write(master, "[", 1), 1);
    EXPECT_EQ(port.WaitReadable(1000), 1);
    uint8_t b = 0;
    EXPECT_EQ(port.Read(&b, 1), 1);
    close(slave);
    // With the master gone the wait must report -1 and not 0, or a dead line would look like a
    // quiet one.
    close(master); // the other end hangs up
    EXPECT_EQ(port.WaitReadable(1000), -1);
}
