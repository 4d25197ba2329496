// The machine's serial ports for the automation settings: /dev/ttyS*, /dev/ttyUSB* and
// /dev/ttyACM*, each with a description from sysfs (a USB adapter's product name). Placeholder
// UARTs (ttyS lines with no chip behind them) are left out.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct SerialPortEntry {
    std::string path;        // "/dev/ttyUSB0": the port name the station stores
    std::string description; // "FT232R USB UART", or empty
};

// Sorted by kind, then by number (ttyS2 before ttyS10). The roots are for tests.
std::vector<SerialPortEntry> ListSerialPorts(const std::string& devRoot = "/dev",
                                             const std::string& sysRoot = "/sys/class/tty");

} // namespace platform
