// SPDX-License-Identifier: ISC
// SMS PDUs as a GSM modem exchanges them: the SMS-DELIVER it hands to the
// SMS service for a received message, and the SMS-SUBMIT it is given to send.
#pragma once

#include <string>

namespace pdu {

// The hex PDU (no service centre address) of a received SMS from number
// (digits, international). The text is UTF-8; it is sent in the GSM 7-bit
// alphabet, or as UCS-2 when ucs2 is set or a character is not in it.
std::string deliver(const std::string &number, const std::string &text, bool ucs2);

struct Submit {
    std::string number; // digits, "+" first for an international number
    std::string text;   // UTF-8
    bool ok = false;
};

// Decodes the hex PDU given with AT+CMGS (it begins with the service centre
// address).
Submit decode_submit(const std::string &hex);

} // namespace pdu
