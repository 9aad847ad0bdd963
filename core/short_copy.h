#pragma once
#include <cstddef>
#include <cstring>

namespace cl {

// Copies n bytes, as memcpy does, without a call for the short pieces a
// head is written from (up to 32 bytes: two overlapping moves of a fixed
// size, reading and writing nothing outside the n bytes).
inline void copy_short(char* to, const char* from, std::size_t n) noexcept {
    const auto move = [&]<std::size_t size>(std::size_t at) {
        char piece[size];
        std::memcpy(piece, from + at, size);
        std::memcpy(to + at, piece, size);
    };
    if (n >= 8) {
        if (n > 32) {
            std::memcpy(to, from, n);
        } else if (n >= 16) {
            move.template operator()<16>(0);
            move.template operator()<16>(n - 16);
        } else {
            move.template operator()<8>(0);
            move.template operator()<8>(n - 8);
        }
    } else if (n >= 4) {
        move.template operator()<4>(0);
        move.template operator()<4>(n - 4);
    } else if (n != 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}
} // namespace cl
