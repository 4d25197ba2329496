/*
 * Walks the device folder, keeps names made of a known prefix plus a number, and looks each one up
 * in sysfs for its description. Hits are collected with their sort keys, ordered, then stripped
 * down to the entries. A device folder that cannot be opened gives an empty list.
 */
#include "platform/serial/PortList.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <tuple>

namespace platform {

namespace fs = std::filesystem;

namespace {

// The order here is the order of the kinds in the sorted list.
constexpr std::array<const char*, 3> kKinds = {"ttyS", "ttyUSB", "ttyACM"};

std::string FirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    // A missing file and an empty first line look the same to callers.
    if (!in || !std::getline(in, line)) return {};
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// A USB port's product name sits a few folders above its tty device in sysfs.
std::string Description(const fs::path& sysTty) {
    std::error_code ec;
    // Links are resolved first, so that parent_path climbs the real device tree.
    fs::path dir = fs::canonical(sysTty / "device", ec);
    if (ec) return {};
    for (int up = 0; up < 4 && !dir.empty() && dir != dir.root_path(); ++up) {
        const std::string product = FirstLine(dir / "product");
        if (!product.empty()) {
            const std::string maker = FirstLine(dir / "manufacturer");
            // Maker "Acme" with product "Acme Cable" stays "Acme Cable"; with "Cable" it becomes
            // "Acme Cable".
            return maker.empty() || product.starts_with(maker) ? product : maker + " " + product;
        }
        dir = dir.parent_path();
    }
    return {};
}

} // namespace

std::vector<SerialPortEntry> ListSerialPorts(const std::string& devRoot,
                                             const std::string& sysRoot) {
    std::vector<std::tuple<size_t, long, SerialPortEntry>> found;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(devRoot, ec)) {
        const std::string name = e.path().filename().string();
        for (size_t k = 0; k < kKinds.size(); ++k) {
            const std::string kind = kKinds[k];
            // A bare "ttyS" must go here: strtol would read its empty rest as port 0.
            if (!name.starts_with(kind) || name.size() == kind.size()) continue;
            char* end = nullptr;
            const long number = std::strtol(name.c_str() + kind.size(), &end, 10);
            if (!end || *end != '\0' || number < 0) continue;
            // An unreadable type file yields "", not "0", so that ttyS line stays listed.
            const fs::path sys = fs::path(sysRoot) / name;
            // A ttyS line whose UART type reads 0 has no chip behind it.
            if (kind == "ttyS" && FirstLine(sys / "type") == "0") continue;
            found.push_back({k, number, {devRoot + "/" + name, Description(sys)}});
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    std::vector<SerialPortEntry> ports;
    for (auto& f : found)
        ports.push_back(std::move(std::get<2>(f)));
    return ports;
}

} // namespace platform
