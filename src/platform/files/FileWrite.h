// Writing a whole buffer to a file descriptor, through short writes and interrupted calls.
#pragma once

#include <cstddef>

namespace platform {

// False when the descriptor refuses (a full disk, a closed pipe): then some of it may be written.
bool WriteAll(int fd, const void* data, size_t size);

} // namespace platform
