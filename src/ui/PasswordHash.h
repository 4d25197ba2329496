// The stored form of the station's password: PBKDF2 with HMAC-SHA-256 over the password's
// bytes, a salt of 16 random bytes made afresh at every store, a 32-byte key, written as
//     $pbkdf2-sha256$<iterations>$<salt, 32 hex digits>$<key, 64 hex digits>
// A value without the marker is a password an older settings file holds as typed. Comparisons
// take the same time whatever matches; texts that held a password are wiped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class QString;

namespace ui {

constexpr std::string_view kPasswordMarker = "$pbkdf2-sha256$";
constexpr int kPasswordIterations = 600000;
// A stored count above this is taken for a damaged value: a check must end in seconds.
constexpr int kPasswordIterationsMax = 10000000;
constexpr size_t kPasswordTypedMax = 255;

struct HashedPassword {
    int iterations = 0;
    std::array<uint8_t, 16> salt{};
    std::array<uint8_t, 32> key{};
};

enum class StoredPassword {
    None,    // empty: no password
    Typed,   // an older value, compared as typed
    Hashed,  // the stored form above
    Damaged, // the marker, but not the form: no typed text matches it
};

StoredPassword KindOfStoredPassword(std::string_view stored);
// False when stored is not exactly the hashed form.
bool ParseHashedPassword(std::string_view stored, HashedPassword& out);
std::string FormatHashedPassword(const HashedPassword& hashed);

// PBKDF2-HMAC-SHA-256; false when the library refuses.
bool DerivePasswordKey(std::string_view password, const uint8_t* salt, size_t saltLength,
                       int iterations, uint8_t* key, size_t keyLength);
// The stored form of password with a fresh salt; empty when no random salt could be had.
std::string HashPassword(std::string_view password, int iterations = kPasswordIterations);

// Whether typed opens the stored value (of any kind). Costs a derivation for a hashed value.
bool StoredPasswordMatches(std::string_view stored, std::string_view typed);
// Exact, case-sensitive, in time that depends on neither text's contents.
bool PasswordTextsEqual(std::string_view a, std::string_view b);

// Overwrites the text's bytes before letting it go.
void WipeText(std::string& text);
// The same for a QString whose buffer is its own (let the control it came from go first); a
// buffer still shared is only let go.
void WipeText(QString& text);

} // namespace ui
