/*
 * Turns a password into a salted PBKDF2 text and later decides whether typed text matches a stored
 * value. HashPassword draws a salt, derives the key and formats both. StoredPasswordMatches
 * classifies the stored value, parses it, derives a key from the typed text with the stored salt
 * and count, and compares the two keys. Formatting and parsing mirror each other strictly, so a
 * change to one needs the same change in the other. The functions share no state.
 */
#include "ui/PasswordHash.h"

#include <QString>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace ui {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <size_t N> void AppendHex(std::string& out, const std::array<uint8_t, N>& bytes) {
    for (uint8_t b : bytes) {
        // High half first: the byte 0xA7 becomes a7.
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1; // one spelling only, so that a value has one form
}

template <size_t N> bool ParseHex(std::string_view text, std::array<uint8_t, N>& out) {
    // Tested first, so that 2 * i + 1 stays inside text. A bad digit can leave out partly filled,
    // which is why ParseHashedPassword parses into a local.
    if (text.size() != 2 * N) return false;
    for (size_t i = 0; i < N; ++i) {
        const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

bool ParseIterations(std::string_view text, int& out) {
    // Nine digits at most keep the sum far from overflow. Refusing a leading zero rules out a
    // count of 0 as well as second spellings such as 0600000.
    if (text.empty() || text.size() > 9 || text[0] == '0') return false;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > kPasswordIterationsMax) return false;
    out = int(n);
    return true;
}

} // namespace

bool ParseHashedPassword(std::string_view stored, HashedPassword& out) {
    if (stored.substr(0, kPasswordMarker.size()) != kPasswordMarker) return false;
    std::string_view rest = stored.substr(kPasswordMarker.size());
    const size_t first = rest.find('$');
    if (first == std::string_view::npos) return false;
    const size_t second = rest.find('$', first + 1);
    if (second == std::string_view::npos) return false;
    HashedPassword h;
    // A third $ would fall into the key text, where HexDigit refuses it.
    if (!ParseIterations(rest.substr(0, first), h.iterations) ||
        !ParseHex(rest.substr(first + 1, second - first - 1), h.salt) ||
        !ParseHex(rest.substr(second + 1), h.key))
        return false;
    // The caller's value changes only after the count, salt and key have all passed.
    out = h;
    return true;
}

// With 600000 iterations the text has 119 characters: 15 for the marker, 6 digits, 32 and 64 hex
// digits, and two separators. A count outside 1 to kPasswordIterationsMax gives a text that
// ParseHashedPassword refuses.
std::string FormatHashedPassword(const HashedPassword& hashed) {
    std::string out(kPasswordMarker);
    out += std::to_string(hashed.iterations);
    out += '$';
    AppendHex(out, hashed.salt);
    out += '$';
    AppendHex(out, hashed.key);
    return out;
}

StoredPassword KindOfStoredPassword(std::string_view stored) {
    if (stored.empty()) return StoredPassword::None;
    // substr stops at the end of the text, so a value shorter than the marker counts as Typed.
    if (stored.substr(0, kPasswordMarker.size()) != kPasswordMarker) return StoredPassword::Typed;
    HashedPassword h;
    // A marker followed by upper-case hex digits or a count of 10000001 is Damaged, and is not
    // tried as typed text.
    return ParseHashedPassword(stored, h) ? StoredPassword::Hashed : StoredPassword::Damaged;
}

bool DerivePasswordKey(std::string_view password, const uint8_t* salt, size_t saltLength,
                       int iterations, uint8_t* key, size_t keyLength) {
    // A count below 1 is turned down before the library is called, and key stays untouched.
    return iterations > 0 &&
           PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt, int(saltLength),
                             iterations, EVP_sha256(), int(keyLength), key) == 1;
}

std::string HashPassword(std::string_view password, int iterations) {
    HashedPassword h;
    h.iterations = iterations;
    // Either failure gives an empty text. It must not be stored, since it would read back as no
    // password.
    if (RAND_bytes(h.salt.data(), int(h.salt.size())) != 1) return {};
    if (!DerivePasswordKey(password, h.salt.data(), h.salt.size(), iterations, h.key.data(),
                           h.key.size()))
        return {};
    std::string out = FormatHashedPassword(h);
    OPENSSL_cleanse(h.key.data(), h.key.size());
    return out;
}

bool PasswordTextsEqual(std::string_view a, std::string_view b) {
    // Digests of equal length, so neither the length nor the first difference shows in the time.
    uint8_t da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
    SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
    // The sizes are compared only once the digests agree.
    const bool same = CRYPTO_memcmp(da, db, sizeof da) == 0 && a.size() == b.size();
    OPENSSL_cleanse(da, sizeof da);
    OPENSSL_cleanse(db, sizeof db);
    return same;
}

bool StoredPasswordMatches(std::string_view stored, std::string_view typed) {
    switch (KindOfStoredPassword(stored)) {
    // With no stored password nothing matches, not even empty typed text; a caller that lets users
    // in without one has to test for None itself.
    case StoredPassword::None:
    case StoredPassword::Damaged:
        return false;
    case StoredPassword::Typed:
        return PasswordTextsEqual(stored, typed);
    case StoredPassword::Hashed:
        break;
    }
    HashedPassword h;
    // The result needs no test: Hashed is returned only after this same parse has succeeded.
    ParseHashedPassword(stored, h);
    std::array<uint8_t, 32> key{};
    const bool derived = DerivePasswordKey(typed, h.salt.data(), h.salt.size(), h.iterations,
                                           key.data(), key.size());
    // A failed derivation is no match, and key is then not looked at.
    const bool same = derived && CRYPTO_memcmp(key.data(), h.key.data(), key.size()) == 0;
    OPENSSL_cleanse(key.data(), key.size());
    return same;
}

void WipeText(std::string& text) {
    // Must come before clear, which sets the size to 0. A plain memset could be optimised away
    // here.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
    text.shrink_to_fit();
}

void WipeText(QString& text) {
    // Only a buffer nobody else holds: another holder's string is not ours to overwrite.
    if (text.isDetached() && !text.isEmpty())
        OPENSSL_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
    text = QString();
}

} // namespace ui
