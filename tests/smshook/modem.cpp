// SPDX-License-Identifier: ISC
#include "modem.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

// inject uses store indices 1 to STORE_SIZE, taking the lowest free one first, and +CPMS reports
// this as the capacity.
constexpr int STORE_SIZE = 20;

bool GsmModem::start(const std::string &link, std::string *why) {
    char name[128];
    // The slave stays open here too, so the terminal survives the SMS
    // service closing and opening it again.
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        *why = std::string("openpty: ") + strerror(errno);
        return false;
    }
    // Raw both ways: no echo, no line editing, CR stays CR.
    termios t;
    // The settings are applied to the slave, so the SMS service sees a raw terminal whenever it
    // opens the link.
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    // The old link is removed first because symlink fails if the path already exists, for example
    // one left by an earlier run.
    unlink(link.c_str());
    if (symlink(name, link.c_str()) != 0) {
        *why = "symlink " + link + ": " + strerror(errno);
        return false;
    }
    // The thread starts only after the pseudo-terminal and the link are both ready. run reads
    // master_ from the moment it starts.
    thread_ = std::thread([this] { run(); });
    return true;
}

// The flag is set under lock_ because run polls it at most 50 ms apart. The join comes before the
// descriptors close, so run never polls a closed fd. Resetting them to -1 makes a second call,
// such as the destructor's, harmless.
void GsmModem::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
        }
        thread_.join();
    }
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
    master_ = slave_ = -1;
}

// Takes the lowest free index. It builds the PDU under lock_ so run never sees a half-filled
// store.
void GsmModem::inject(const std::string &number, const std::string &text, bool ucs2) {
    std::lock_guard<std::mutex> g(lock_);
    for (int i = 1; i <= STORE_SIZE; i++) {
        if (!store_.count(i)) {
            store_[i] = pdu::deliver(number, text, ucs2);
            return;
        }
    }
}

std::vector<GsmModem::Sent> GsmModem::sent() {
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
}

size_t GsmModem::stored() {
    std::lock_guard<std::mutex> g(lock_);
    return store_.size();
}

std::string GsmModem::transcript() {
    std::lock_guard<std::mutex> g(lock_);
    return transcript_;
}

// The answer to one command line, without the leading line end.
std::string GsmModem::answer(const std::string &line) {
    std::string cmd;
    for (char c : line)
        cmd += (char)toupper((unsigned char)c);
    auto starts = [&](const char *p) { return cmd.rfind(p, 0) == 0; };
    if (starts("AT+CPIN?"))
        return "+CPIN: READY\r\n\r\nOK";
    if (starts("AT+CSQ"))
        return "+CSQ: 20,99\r\n\r\nOK";
    if (starts("AT+CREG?"))
        return "+CREG: 2,1\r\n\r\nOK";
    if (starts("AT+CGSN"))
        return "356938035643809\r\n\r\nOK";
    if (starts("AT+CIMI"))
        return "262019876543210\r\n\r\nOK";
    if (starts("AT+CPMS?")) {
        // Reports used,capacity for each of the three storages, for example "2,20" when two
        // messages are stored.
        std::string n = std::to_string(store_.size()) + "," + std::to_string(STORE_SIZE);
        return "+CPMS: \"SM\"," + n + ",\"SM\"," + n + ",\"SM\"," + n + "\r\n\r\nOK";
    }
    if (starts("AT+CMGR=")) {
        // The index is parsed from after the 8 characters of "AT+CMGR=". A missing index answers a
        // bare OK.
        auto it = store_.find(atoi(cmd.c_str() + 8));
        if (it == store_.end())
            return "OK";
        // The length counts the octets after the (empty) service centre address.
        return "+CMGR: 0,," + std::to_string(it->second.size() / 2 - 1) + "\r\n" + it->second +
               "\r\n\r\nOK";
    }
    if (starts("AT+CMGD=")) {
        store_.erase(atoi(cmd.c_str() + 8));
        return "OK";
    }
    return "OK";
}

void GsmModem::run() {
    // buf carries a partial line or PDU across reads until its terminator arrives.
    std::string buf;
    bool pdu_mode = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stop_)
                return;
        }
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = read(master_, chunk, sizeof chunk);
        if (n <= 0)
            continue; // EIO while the SMS service has the terminal closed
        buf.append(chunk, (size_t)n);
        std::string out;
        {
            std::lock_guard<std::mutex> g(lock_);
            for (;;) {
                // After AT+CMGS= the next input is hex up to Ctrl-Z (0x1A), not a CR-ended line.
                if (pdu_mode) {
                    size_t z = buf.find('\x1a');
                    if (z == std::string::npos)
                        break;
                    std::string hex = buf.substr(0, z);
                    buf.erase(0, z + 1);
                    pdu_mode = false;
                    transcript_ += "PDU " + hex + "\n";
                    sent_.push_back({pdu::decode_submit(hex), Clock::now()});
                    // The reference runs 1, 2, …, 255, then wraps to 0.
                    out += "\r\n+CMGS: " + std::to_string(++reference_ % 256) + "\r\n\r\nOK\r\n";
                    continue;
                }
                size_t cr = buf.find('\r');
                if (cr == std::string::npos)
                    break;
                std::string line = buf.substr(0, cr);
                buf.erase(0, cr + 1);
                // Strips the LF or space left over from CRLF line ends, so "\nAT" is matched as
                // "AT".
                while (!line.empty() && (line[0] == '\n' || line[0] == ' '))
                    line.erase(0, 1);
                if (line.empty())
                    continue;
                transcript_ += line + "\n";
                if (strncasecmp(line.c_str(), "AT+CMGS=", 8) == 0) {
                    out += "\r\n> ";
                    pdu_mode = true;
                    continue;
                }
                out += "\r\n" + answer(line) + "\r\n";
            }
        }
        // The write happens outside lock_ so a slow reader never blocks sent(), stored() or
        // inject(). Partial writes are resumed, and an error drops the rest.
        for (size_t off = 0; off < out.size();) {
            ssize_t w = write(master_, out.data() + off, out.size() - off);
            if (w <= 0)
                break;
            off += (size_t)w;
        }
    }
}
