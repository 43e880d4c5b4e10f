// SPDX-License-Identifier: ISC
// A simulated GSM modem on a pseudo-terminal: it answers the AT commands
// the SMS service sends, keeps injected SMS in its message store until they
// are read and deleted, and records every SMS it is asked to send.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pdu.h"

class GsmModem {
  public:
    using Clock = std::chrono::steady_clock;

    struct Sent {
        pdu::Submit sms;
        Clock::time_point at;
    };

    // Opens the pseudo-terminal and links its device to link (the path the
    // SMS service is configured with); starts answering.
    bool start(const std::string &link, std::string *why);
    void stop();
    ~GsmModem() {
        stop();
    }

    // Puts a received SMS into the message store; returns when it is there.
    void inject(const std::string &number, const std::string &text, bool ucs2 = false);

    std::vector<Sent> sent();
    size_t stored();
    std::string transcript(); // every command line received, one a line

  private:
    void run();
    std::string answer(const std::string &cmd);

    int master_ = -1;
    int slave_ = -1;
    bool stop_ = false;
    std::thread thread_;
    std::mutex lock_;
    std::map<int, std::string> store_; // index -> hex PDU
    std::vector<Sent> sent_;
    std::string transcript_;
    int reference_ = 0;
};
