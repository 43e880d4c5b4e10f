// SPDX-License-Identifier: ISC
#include "pdu.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace pdu {

namespace {

// The GSM 7-bit default alphabet, and the characters of its extension table
// (reached through 0x1B).
const char32_t gsm_basic[128] = {
    U'@', U'£', U'$', U'¥', U'è', U'é', U'ù', U'ì', U'ò', U'Ç',  U'\n', U'Ø', U'ø', U'\r', U'Å',
    U'å', U'Δ', U'_', U'Φ', U'Γ', U'Λ', U'Ω', U'Π', U'Ψ', U'Σ',  U'Θ',  U'Ξ', 0x1B, U'Æ',  U'æ',
    U'ß', U'É', U' ', U'!', U'"', U'#', U'¤', U'%', U'&', U'\'', U'(',  U')', U'*', U'+',  U',',
    U'-', U'.', U'/', U'0', U'1', U'2', U'3', U'4', U'5', U'6',  U'7',  U'8', U'9', U':',  U';',
    U'<', U'=', U'>', U'?', U'¡', U'A', U'B', U'C', U'D', U'E',  U'F',  U'G', U'H', U'I',  U'J',
    U'K', U'L', U'M', U'N', U'O', U'P', U'Q', U'R', U'S', U'T',  U'U',  U'V', U'W', U'X',  U'Y',
    U'Z', U'Ä', U'Ö', U'Ñ', U'Ü', U'§', U'¿', U'a', U'b', U'c',  U'd',  U'e', U'f', U'g',  U'h',
    U'i', U'j', U'k', U'l', U'm', U'n', U'o', U'p', U'q', U'r',  U's',  U't', U'u', U'v',  U'w',
    U'x', U'y', U'z', U'ä', U'ö', U'ñ', U'ü', U'à',
};
// Maps the septet that follows a 0x1B escape to its character.
const struct {
    uint8_t code;
    char32_t ch;
} gsm_ext[] = {{0x0A, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
               {0x3C, U'['},  {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, U'€'}};

// The lead byte decides the sequence length, and 0x7F>>n masks its payload bits. For "é" (C3 A9):
// n=2, c=0x03, then (0x03<<6)|0x29 = 0xE9. Continuation bytes are not checked, and a sequence cut
// off at the end uses only the bytes present.
std::u32string from_utf8(const std::string &s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char b = s[i];
        int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (int k = 1; k < n && i + k < s.size(); k++)
            c = (c << 6) | (s[i + k] & 0x3F);
        out += c;
        i += n;
    }
    return out;
}

std::string to_utf8(const std::u32string &s) {
    std::string o;
    for (char32_t c : s) {
        if (c < 0x80) {
            o += (char)c;
        } else if (c < 0x800) {
            o += (char)(0xC0 | (c >> 6));
            o += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            o += (char)(0xE0 | (c >> 12));
            o += (char)(0x80 | ((c >> 6) & 0x3F));
            o += (char)(0x80 | (c & 0x3F));
        } else {
            o += (char)(0xF0 | (c >> 18));
            o += (char)(0x80 | ((c >> 12) & 0x3F));
            o += (char)(0x80 | ((c >> 6) & 0x3F));
            o += (char)(0x80 | (c & 0x3F));
        }
    }
    return o;
}

// GSM septets of text, or false when a character is not in the alphabet.
bool to_gsm(const std::u32string &text, std::vector<uint8_t> &septets) {
    for (char32_t c : text) {
        int code = -1;
        for (int i = 0; i < 128 && code < 0; i++)
            if (gsm_basic[i] == c && i != 0x1B)
                code = i;
        if (code >= 0) {
            septets.push_back((uint8_t)code);
            continue;
        }
        bool found = false;
        for (auto &e : gsm_ext)
            if (e.ch == c) {
                septets.push_back(0x1B);
                septets.push_back(e.code);
                found = true;
            }
        if (!found)
            return false;
    }
    return true;
}

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof b, "%02X", v);
        s += b;
    }
    return s;
}

// Reads pairs of hex digits. A trailing odd digit is ignored, and std::stoi throws on anything
// that is not hex.
std::vector<uint8_t> unhex(const std::string &s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back((uint8_t)std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

// Semi-octet digits of a phone number, as the address fields carry them.
std::vector<uint8_t> bcd(const std::string &digits) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        uint8_t lo = digits[i] - '0';
        uint8_t hi = i + 1 < digits.size() ? digits[i + 1] - '0' : 0xF;
        out.push_back((uint8_t)(hi << 4 | lo));
    }
    return out;
}

} // namespace

std::string deliver(const std::string &number, const std::string &text, bool ucs2) {
    std::u32string t = from_utf8(text);
    std::vector<uint8_t> septets;
    // Any character outside the GSM alphabet switches the whole message to UCS-2.
    if (!ucs2 && !to_gsm(t, septets))
        ucs2 = true;
    // Empty service centre address, first octet, originator length counted in digits, and type of
    // address 0x91, which decode_submit reads as international.
    std::vector<uint8_t> p = {0x00, 0x04, (uint8_t)number.size(), 0x91};
    for (uint8_t b : bcd(number))
        p.push_back(b);
    p.push_back(0x00);                                           // protocol identifier
    p.push_back(ucs2 ? 0x08 : 0x00);                             // data coding scheme
    for (uint8_t b : {0x62, 0x21, 0x21, 0x21, 0x00, 0x00, 0x00}) // time stamp
        p.push_back(b);
    if (ucs2) {
        std::vector<uint8_t> ud;
        for (char32_t c : t) {
            auto unit = [&](char32_t u) {
                ud.push_back((uint8_t)(u >> 8));
                ud.push_back((uint8_t)u);
            };
            // Characters beyond the BMP become surrogate pairs. U+1F600 gives 0xF600, so the pair
            // is D83D, DE00.
            if (c >= 0x10000) {
                unit(0xD800 + ((c - 0x10000) >> 10));
                unit(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                unit(c);
            }
        }
        // For UCS-2 the user data length counts octets. In the 7-bit branch it counts septets,
        // with each escape counted as one.
        p.push_back((uint8_t)ud.size());
        p.insert(p.end(), ud.begin(), ud.end());
    } else {
        p.push_back((uint8_t)septets.size());
        // Septets are packed least significant bit first. "AB" (0x41, 0x42) gives acc 0x2141 after
        // two septets, emits 0x41 and keeps 0x21 in 6 bits, which the final push writes out: 41
        // 21.
        unsigned bits = 0, acc = 0;
        for (uint8_t s : septets) {
            acc |= (unsigned)s << bits;
            bits += 7;
            while (bits >= 8) {
                p.push_back((uint8_t)acc);
                acc >>= 8;
                bits -= 8;
            }
        }
        if (bits)
            p.push_back((uint8_t)acc);
    }
    return hex(p);
}

// Every length read is checked with need first. Short input returns r before ok is set, so callers
// see an unsuccessful decode.
Submit decode_submit(const std::string &hexpdu) {
    Submit r;
    std::vector<uint8_t> p = unhex(hexpdu);
    size_t i = 0;
    auto need = [&](size_t n) { return i + n <= p.size(); };
    if (!need(1))
        return r;
    // The first octet is the service centre address's own length, so the skip covers it plus its
    // body.
    i += 1 + p[0]; // service centre address
    if (!need(3))
        return r;
    uint8_t first = p[i++];
    i++; // message reference
    size_t digits = p[i++];
    // Needs the type-of-address octet plus one octet per two digits, rounded up.
    if (!need(1 + (digits + 1) / 2))
        return r;
    uint8_t toa = p[i++];
    // Bits 4–6 of the type of address equal to 1 mean an international number, so it gets a
    // leading '+'. For 0x91, 0x91 & 0x70 is 0x10.
    std::string num = (toa & 0x70) == 0x10 ? "+" : "";
    for (size_t k = 0; k < digits; k++) {
        // The low nibble holds the earlier digit. Only the declared digit count is read, so any
        // 0xF filler is never turned into text.
        uint8_t b = p[i + k / 2];
        num += (char)('0' + (k % 2 ? b >> 4 : b & 0xF));
    }
    i += (digits + 1) / 2;
    if (!need(2))
        return r;
    i++; // protocol identifier
    uint8_t dcs = p[i++];
    // Bits 3–4 of the first octet give the validity-period format: 2 means one octet, 1 or 3 mean
    // seven octets, and 0 means none.
    uint8_t vpf = (first >> 3) & 3;
    i += vpf == 2 ? 1 : vpf ? 7 : 0;
    if (!need(1))
        return r;
    size_t udl = p[i++];
    std::u32string text;
    // Bits 2–3 of the coding scheme select the decoding: 10 is UCS-2 in pairs of octets, 01 is
    // 8-bit with each byte as a code point, and anything else is 7-bit.
    if ((dcs & 0x0C) == 0x08) {
        for (size_t k = 0; k + 1 < udl && need(k + 2); k += 2)
            text += (char32_t)(p[i + k] << 8 | p[i + k + 1]);
    } else if ((dcs & 0x0C) == 0x04) {
        for (size_t k = 0; k < udl && need(k + 1); k++)
            text += (char32_t)p[i + k];
    } else {
        bool esc = false;
        for (size_t k = 0; k < udl; k++) {
            // Septet k starts at bit 7k. When it starts at bit 2 or later within a byte, its high
            // bits come from the next byte. For k=1 (bit 7), one bit comes from byte 0 and six
            // from byte 1.
            size_t bit = k * 7;
            if (!need(bit / 8 + 1))
                return r;
            unsigned v = p[i + bit / 8] >> (bit % 8);
            if (bit % 8 > 1 && need(bit / 8 + 2))
                v |= p[i + bit / 8 + 1] << (8 - bit % 8);
            uint8_t s = v & 0x7F;
            // An escape followed by a code not in gsm_ext adds nothing.
            if (esc) {
                for (auto &e : gsm_ext)
                    if (e.code == s)
                        text += e.ch;
                esc = false;
            } else if (s == 0x1B) {
                esc = true;
            } else {
                text += gsm_basic[s];
            }
        }
    }
    // ok is set only once the user data has decoded to its declared length.
    r.number = num;
    r.text = to_utf8(text);
    r.ok = true;
    return r;
}

} // namespace pdu
