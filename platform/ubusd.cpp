// Bus broker: assigns object ids, routes each call to the object's
// connection and the reply back, and forgets a connection's objects and
// calls when it goes away. A client that sends bytes that are not a frame
// is disconnected; one that stalls half-way through a frame only waits.
#include <errno.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "libubus.h"
#include "proto.h"

namespace {

// A client's queue of unsent frames holds about one frame of the largest
// size; a frame that would grow it further is dropped and the client kept.
constexpr size_t OUT_LIMIT = UBUS_MAX_FRAME;
constexpr size_t MAX_CLIENTS = 256;

struct Client {
    int fd = -1;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    bool dead = false;
};

struct Object {
    std::string path;
    std::string type;
    std::vector<uint8_t> signature; // payload of the SIGNATURE attribute
    uint32_t owner = 0;
};

struct Call {
    uint32_t caller;
    uint16_t seq;
    uint32_t owner;
};

std::map<uint32_t, Client> clients;
std::map<uint32_t, Object> objects;
std::map<uint32_t, Call> calls;
uint32_t next_call = 1;

uint32_t new_id(bool object) {
    for (;;) {
        uint32_t id = 0;
        if (getrandom(&id, sizeof(id), 0) != sizeof(id))
            id = (uint32_t)rand();
        if (id == 0 || clients.count(id) || (object && objects.count(id)))
            continue;
        return id;
    }
}

void flush(Client &c);

// Queues a frame for a client; false when it was dropped.
bool queue_frame(uint32_t to, uint8_t type, uint16_t seq, uint32_t peer, blob_buf *b) {
    auto it = clients.find(to);
    if (it == clients.end() || it->second.dead)
        return false;
    Client &c = it->second;
    size_t len = UBUS_FRAME_HDR_LEN + blob_raw_len(b->head);
    if (!c.out.empty() && c.out.size() + len > OUT_LIMIT)
        flush(c);
    if (!c.out.empty() && c.out.size() + len > OUT_LIMIT)
        return false;
    uint8_t hdr[UBUS_FRAME_HDR_LEN] = {UBUS_FRAME_VERSION,    type,
                                       (uint8_t)(seq >> 8),   (uint8_t)seq,
                                       (uint8_t)(peer >> 24), (uint8_t)(peer >> 16),
                                       (uint8_t)(peer >> 8),  (uint8_t)peer};
    const uint8_t *body = (const uint8_t *)b->head;
    c.out.insert(c.out.end(), hdr, hdr + sizeof(hdr));
    c.out.insert(c.out.end(), body, body + blob_raw_len(b->head));
    return true;
}

void send_status(uint32_t to, uint16_t seq, uint32_t peer, int status, uint32_t objid = 0) {
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blob_put_u32(&b, UBUS_ATTR_STATUS, (uint32_t)status);
    if (objid)
        blob_put_u32(&b, UBUS_ATTR_OBJID, objid);
    queue_frame(to, UBUS_MSG_STATUS, seq, peer, &b);
    blob_buf_free(&b);
}

void add_object(uint32_t from, const ubus_frame_hdr &hdr, blob_attr **tb) {
    if (!tb[UBUS_ATTR_OBJPATH]) {
        send_status(from, hdr.seq, 0, UBUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    std::string path = blob_get_string(tb[UBUS_ATTR_OBJPATH]);
    for (auto &o : objects) {
        if (o.second.path == path) {
            send_status(from, hdr.seq, 0, UBUS_STATUS_INVALID_ARGUMENT);
            return;
        }
    }
    Object obj;
    obj.path = path;
    obj.owner = from;
    if (tb[UBUS_ATTR_OBJTYPE])
        obj.type = blob_get_string(tb[UBUS_ATTR_OBJTYPE]);
    if (blob_attr *sig = tb[UBUS_ATTR_SIGNATURE]) {
        const uint8_t *p = (const uint8_t *)blob_data(sig);
        obj.signature.assign(p, p + blob_len(sig));
    }
    uint32_t id = new_id(true);
    objects[id] = obj;
    send_status(from, hdr.seq, 0, UBUS_STATUS_OK, id);
}

void lookup(uint32_t from, const ubus_frame_hdr &hdr, blob_attr **tb) {
    const char *want = tb[UBUS_ATTR_OBJPATH] ? blob_get_string(tb[UBUS_ATTR_OBJPATH]) : nullptr;
    std::map<std::string, uint32_t> found; // listed by path
    for (auto &o : objects) {
        if (!want || o.second.path == want)
            found[o.second.path] = o.first;
    }
    for (auto &f : found) {
        const Object &obj = objects[f.second];
        blob_buf b = {};
        blob_buf_init(&b, 0);
        blob_put_string(&b, UBUS_ATTR_OBJPATH, obj.path.c_str());
        blob_put_u32(&b, UBUS_ATTR_OBJID, f.second);
        blob_put(&b, UBUS_ATTR_SIGNATURE, obj.signature.data(), obj.signature.size());
        queue_frame(from, UBUS_MSG_DATA, hdr.seq, 0, &b);
        blob_buf_free(&b);
    }
    send_status(from, hdr.seq, 0, want && found.empty() ? UBUS_STATUS_NOT_FOUND : UBUS_STATUS_OK);
}

void invoke(uint32_t from, const ubus_frame_hdr &hdr, blob_attr **tb) {
    if (!tb[UBUS_ATTR_OBJID] || !tb[UBUS_ATTR_METHOD]) {
        send_status(from, hdr.seq, 0, UBUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    uint32_t objid = blob_get_u32(tb[UBUS_ATTR_OBJID]);
    auto it = objects.find(objid);
    if (it == objects.end()) {
        send_status(from, hdr.seq, 0, UBUS_STATUS_NOT_FOUND);
        return;
    }
    uint32_t id = next_call++;
    if (next_call == 0)
        next_call = 1;
    calls[id] = Call{from, hdr.seq, it->second.owner};
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blob_put_u32(&b, UBUS_ATTR_OBJID, objid);
    blob_put_string(&b, UBUS_ATTR_METHOD, blob_get_string(tb[UBUS_ATTR_METHOD]));
    if (blob_attr *data = tb[UBUS_ATTR_DATA])
        blob_put(&b, UBUS_ATTR_DATA, blob_data(data), blob_len(data));
    // A call the owner cannot take now is forgotten: its caller times out.
    if (!queue_frame(it->second.owner, UBUS_MSG_INVOKE, 0, id, &b))
        calls.erase(id);
    blob_buf_free(&b);
}

// DATA and STATUS frames of a call go back to its caller.
void reply(uint32_t from, const ubus_frame_hdr &hdr, blob_attr **tb) {
    auto it = calls.find(hdr.peer);
    if (it == calls.end() || it->second.owner != from)
        return;
    Call call = it->second;
    blob_buf b = {};
    blob_buf_init(&b, 0);
    if (hdr.type == UBUS_MSG_DATA) {
        if (blob_attr *data = tb[UBUS_ATTR_DATA])
            blob_put(&b, UBUS_ATTR_DATA, blob_data(data), blob_len(data));
    } else {
        uint32_t status = tb[UBUS_ATTR_STATUS] ? blob_get_u32(tb[UBUS_ATTR_STATUS])
                                               : (uint32_t)UBUS_STATUS_UNKNOWN_ERROR;
        blob_put_u32(&b, UBUS_ATTR_STATUS, status);
        calls.erase(it);
    }
    queue_frame(call.caller, hdr.type, call.seq, 0, &b);
    blob_buf_free(&b);
}

// Handles the complete frames at the start of c.in; false on garbage.
bool handle_input(uint32_t id) {
    Client &c = clients[id];
    size_t used = 0;
    for (;;) {
        long len = ubus_frame_check(c.in.data() + used, c.in.size() - used);
        if (len < 0)
            return false;
        if (len == 0 || (size_t)len > c.in.size() - used)
            break;
        ubus_frame_hdr hdr;
        blob_attr *tb[UBUS_ATTR_MAX];
        // Parse from an aligned copy: the stream offset may be unaligned.
        std::vector<uint32_t> frame(((size_t)len + 3) / 4);
        memcpy(frame.data(), c.in.data() + used, (size_t)len);
        if (ubus_frame_parse((const uint8_t *)frame.data(), (size_t)len, &hdr, tb) < 0)
            return false;
        used += (size_t)len;
        switch (hdr.type) {
        case UBUS_MSG_ADD_OBJECT:
            add_object(id, hdr, tb);
            break;
        case UBUS_MSG_LOOKUP:
            lookup(id, hdr, tb);
            break;
        case UBUS_MSG_INVOKE:
            invoke(id, hdr, tb);
            break;
        case UBUS_MSG_DATA:
        case UBUS_MSG_STATUS:
            reply(id, hdr, tb);
            break;
        default:
            return false;
        }
    }
    Client &again = clients[id];
    again.in.erase(again.in.begin(), again.in.begin() + (long)used);
    return true;
}

void drop_client(uint32_t id) {
    close(clients[id].fd);
    clients.erase(id);
    for (auto it = objects.begin(); it != objects.end();)
        it = it->second.owner == id ? objects.erase(it) : std::next(it);
    for (auto it = calls.begin(); it != calls.end();) {
        if (it->second.owner == id) {
            // The object went away mid-call: its caller gets an answer.
            send_status(it->second.caller, it->second.seq, 0, UBUS_STATUS_NO_DATA);
            it = calls.erase(it);
        } else if (it->second.caller == id) {
            it = calls.erase(it);
        } else {
            ++it;
        }
    }
}

void flush(Client &c) {
    while (!c.out.empty() && !c.dead) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                c.dead = true;
            return;
        }
        c.out.erase(c.out.begin(), c.out.begin() + n);
    }
}

void accept_client(int lfd) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    if (clients.size() >= MAX_CLIENTS) {
        close(fd);
        return;
    }
    uint32_t id = new_id(false);
    clients[id].fd = fd;
    blob_buf b = {};
    blob_buf_init(&b, 0);
    queue_frame(id, UBUS_MSG_HELLO, 0, id, &b);
    blob_buf_free(&b);
    flush(clients[id]);
}

int usage(const char *prog) {
    fprintf(stderr, "Usage: %s [-s <socket>]\n", prog);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    const char *path = UBUS_UNIX_SOCKET;
    int ch;
    while ((ch = getopt(argc, argv, "s:")) != -1) {
        if (ch != 's')
            return usage(argv[0]);
        path = optarg;
    }
    signal(SIGPIPE, SIG_IGN);

    sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(sun.sun_path)) {
        fprintf(stderr, "socket path too long: %s\n", path);
        return 1;
    }
    strcpy(sun.sun_path, path);
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    unlink(path);
    if (lfd < 0 || bind(lfd, (sockaddr *)&sun, sizeof(sun)) < 0 || listen(lfd, 64) < 0) {
        fprintf(stderr, "Failed to bind %s: %s\n", path, strerror(errno));
        return 1;
    }

    std::vector<pollfd> pfds;
    std::vector<uint32_t> ids;
    for (;;) {
        pfds.assign(1, pollfd{lfd, POLLIN, 0});
        ids.assign(1, 0);
        for (auto &c : clients) {
            short ev = POLLIN;
            if (!c.second.out.empty())
                ev |= POLLOUT;
            pfds.push_back(pollfd{c.second.fd, ev, 0});
            ids.push_back(c.first);
        }
        if (poll(pfds.data(), pfds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            return 1;
        }
        if (pfds[0].revents & POLLIN)
            accept_client(lfd);
        for (size_t i = 1; i < pfds.size(); i++) {
            auto it = clients.find(ids[i]);
            if (it == clients.end() || !pfds[i].revents)
                continue;
            Client &c = it->second;
            if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                uint8_t buf[16384];
                ssize_t n = read(c.fd, buf, sizeof(buf));
                if (n > 0) {
                    c.in.insert(c.in.end(), buf, buf + n);
                    if (!handle_input(ids[i]))
                        clients[ids[i]].dead = true;
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    c.dead = true;
                }
            }
        }
        // Flush everyone (replies may have been queued for any client), then
        // drop the dead, which may queue answers for their callers.
        for (bool again = true; again;) {
            again = false;
            for (auto &c : clients)
                flush(c.second);
            for (auto &c : clients) {
                if (c.second.dead) {
                    drop_client(c.first);
                    again = true;
                    break;
                }
            }
        }
    }
}
