// SPDX-License-Identifier: ISC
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
#include <time.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "libubus.h"
#include "monotonic.h"
#include "proto.h"

namespace {

// A client's queue of unsent frames holds about one frame of the largest
// size; a frame that would grow it further is dropped and the client kept.
constexpr size_t OUT_LIMIT = UBUS_MAX_FRAME;
constexpr size_t MAX_CLIENTS = 256;
constexpr size_t MAX_OBJECTS_PER_CLIENT = 64;
// After accept() runs out of descriptors, new connections wait this long
// in the backlog instead of waking the broker on every pass.
constexpr int ACCEPT_PAUSE_MS = 100;

struct Client {
    int fd = -1;
    uid_t uid = (uid_t)-1;
    long long last_active = 0; // ms, monotonic
    size_t n_objects = 0;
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
// A client may keep one connection between calls up to two minutes apart;
// a full table does not wait that long (see accept_client).
int idle_timeout_s = 120;

void flush(Client &c);

// Queues a frame for a client; false when it was dropped. A forced frame
// is queued whatever the queue holds.
bool queue_frame(uint32_t to, uint8_t type, uint16_t seq, uint32_t peer, blob_buf *b,
                 bool force = false) {
    auto it = clients.find(to);
    if (it == clients.end() || it->second.dead)
        return false;
    Client &c = it->second;
    size_t len = UBUS_FRAME_HDR_LEN + blob_raw_len(b->head);
    if (!force && !c.out.empty() && c.out.size() + len > OUT_LIMIT)
        flush(c);
    if (!force && !c.out.empty() && c.out.size() + len > OUT_LIMIT)
        return false;
    uint8_t hdr[UBUS_FRAME_HDR_LEN];
    ubus_frame_pack_hdr(hdr, type, seq, peer);
    const uint8_t *body = (const uint8_t *)b->head;
    c.out.insert(c.out.end(), hdr, hdr + sizeof(hdr));
    c.out.insert(c.out.end(), body, body + blob_raw_len(b->head));
    return true;
}

void send_status(uint32_t to, uint16_t seq, uint32_t peer, int status, uint32_t objid = 0,
                 bool force = false) {
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blob_put_u32(&b, UBUS_ATTR_STATUS, (uint32_t)status);
    if (objid)
        blob_put_u32(&b, UBUS_ATTR_OBJID, objid);
    queue_frame(to, UBUS_MSG_STATUS, seq, peer, &b, force);
    blob_buf_free(&b);
}

// Only root may publish objects and call methods; any local user may
// connect and list. The router's broker does the same unless an access
// file grants more.
bool may_act(uint32_t from, const ubus_frame_hdr &hdr) {
    if (clients[from].uid == 0)
        return true;
    send_status(from, hdr.seq, 0, UBUS_STATUS_PERMISSION_DENIED);
    return false;
}

// A connection that owns no object and waits for no call can be closed
// without loss to anyone: the idle timeout and a full table close these.
bool is_idle(uint32_t id, const Client &c) {
    if (c.n_objects > 0)
        return false;
    for (auto &call : calls) {
        if (call.second.caller == id)
            return false;
    }
    return true;
}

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

// The frame that lists an object in a lookup answer.
void lookup_frame(blob_buf *b, uint32_t id, const Object &obj) {
    blob_buf_init(b, 0);
    blob_put_string(b, UBUS_ATTR_OBJPATH, obj.path.c_str());
    blob_put_u32(b, UBUS_ATTR_OBJID, id);
    blob_put(b, UBUS_ATTR_SIGNATURE, obj.signature.data(), obj.signature.size());
}

void add_object(uint32_t from, const ubus_frame_hdr &hdr, blob_attr **tb) {
    if (!may_act(from, hdr))
        return;
    if (!tb[UBUS_ATTR_OBJPATH]) {
        send_status(from, hdr.seq, 0, UBUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    if (clients[from].n_objects >= MAX_OBJECTS_PER_CLIENT) {
        send_status(from, hdr.seq, 0, UBUS_STATUS_NO_MEMORY);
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
    // An object that a lookup could not list within one frame would make
    // every listing fail: it is refused here.
    blob_buf b = {};
    lookup_frame(&b, 1, obj);
    bool fits = UBUS_FRAME_HDR_LEN + blob_raw_len(b.head) <= UBUS_MAX_FRAME;
    blob_buf_free(&b);
    if (!fits) {
        send_status(from, hdr.seq, 0, UBUS_STATUS_INVALID_ARGUMENT);
        return;
    }
    uint32_t id = new_id(true);
    objects[id] = obj;
    clients[from].n_objects++;
    send_status(from, hdr.seq, 0, UBUS_STATUS_OK, id);
}

void lookup(uint32_t from, const ubus_frame_hdr &hdr, blob_attr **tb) {
    const char *want = tb[UBUS_ATTR_OBJPATH] ? blob_get_string(tb[UBUS_ATTR_OBJPATH]) : nullptr;
    std::map<std::string, uint32_t> found; // listed by path
    for (auto &o : objects) {
        if (!want || o.second.path == want)
            found[o.second.path] = o.first;
    }
    // An answer goes out whole or not at all (to a client that is already
    // a full queue behind): a listing with holes would look complete.
    Client &c = clients[from];
    flush(c);
    if (c.out.size() > OUT_LIMIT)
        return;
    for (auto &f : found) {
        blob_buf b = {};
        lookup_frame(&b, f.second, objects[f.second]);
        queue_frame(from, UBUS_MSG_DATA, hdr.seq, 0, &b, true);
        blob_buf_free(&b);
    }
    send_status(from, hdr.seq, 0, want && found.empty() ? UBUS_STATUS_NOT_FOUND : UBUS_STATUS_OK, 0,
                true);
}

void invoke(uint32_t from, const ubus_frame_hdr &hdr, blob_attr **tb) {
    if (!may_act(from, hdr))
        return;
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

// The idle connection that has been quiet longest, or 0.
uint32_t longest_idle() {
    uint32_t best = 0;
    for (auto &c : clients) {
        if (!c.second.dead && is_idle(c.first, c.second) &&
            (!best || c.second.last_active < clients[best].last_active))
            best = c.first;
    }
    return best;
}

// Accepts one connection; false when the broker is out of descriptors.
bool accept_client(int lfd) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
    if (clients.size() >= MAX_CLIENTS) {
        // A full table makes room by closing the connection that has been
        // idle longest; only when none is idle is the newcomer turned away.
        uint32_t idle = longest_idle();
        if (!idle) {
            close(fd);
            return true;
        }
        drop_client(idle);
    }
    ucred cred = {};
    socklen_t len = sizeof(cred);
    uint32_t id = new_id(false);
    Client &c = clients[id];
    c.fd = fd;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        c.uid = cred.uid;
    c.last_active = platform_now_ms();
    blob_buf b = {};
    blob_buf_init(&b, 0);
    queue_frame(id, UBUS_MSG_HELLO, 0, id, &b);
    blob_buf_free(&b);
    flush(clients[id]);
    return true;
}

// Closes connections idle longer than the idle timeout; returns the ms until
// the next one would be due, or -1 when none is idle.
int close_idle() {
    long long now = platform_now_ms(), next = -1;
    for (bool again = true; again;) {
        again = false;
        for (auto &c : clients) {
            if (!is_idle(c.first, c.second))
                continue;
            long long due = c.second.last_active + idle_timeout_s * 1000LL;
            if (due <= now) {
                drop_client(c.first);
                again = true;
                break;
            }
            if (next < 0 || due - now < next)
                next = due - now;
        }
    }
    return (int)next;
}

int usage(const char *prog) {
    fprintf(stderr, "Usage: %s [-s <socket>] [-i <idle timeout in seconds>]\n", prog);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    const char *path = UBUS_UNIX_SOCKET;
    int ch;
    while ((ch = getopt(argc, argv, "s:i:")) != -1) {
        if (ch == 's')
            path = optarg;
        else if (ch == 'i' && atoi(optarg) > 0)
            idle_timeout_s = atoi(optarg);
        else
            return usage(argv[0]);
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
    // Any local user may connect; what a user may do is decided per request.
    if (lfd < 0 || bind(lfd, (sockaddr *)&sun, sizeof(sun)) < 0 || chmod(path, 0666) < 0 ||
        listen(lfd, 64) < 0) {
        fprintf(stderr, "Failed to bind %s: %s\n", path, strerror(errno));
        return 1;
    }

    std::vector<pollfd> pfds;
    std::vector<uint32_t> ids;
    long long accept_paused_until = 0;
    for (;;) {
        int wait = close_idle();
        long long pause = accept_paused_until - platform_now_ms();
        if (pause > 0 && (wait < 0 || pause < wait))
            wait = (int)pause;
        pfds.assign(1, pollfd{pause > 0 ? -1 : lfd, POLLIN, 0});
        ids.assign(1, 0);
        for (auto &c : clients) {
            short ev = POLLIN;
            if (!c.second.out.empty())
                ev |= POLLOUT;
            pfds.push_back(pollfd{c.second.fd, ev, 0});
            ids.push_back(c.first);
        }
        if (poll(pfds.data(), pfds.size(), wait) < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            return 1;
        }
        if ((pfds[0].revents & POLLIN) && !accept_client(lfd))
            accept_paused_until = platform_now_ms() + ACCEPT_PAUSE_MS;
        for (size_t i = 1; i < pfds.size(); i++) {
            auto it = clients.find(ids[i]);
            if (it == clients.end() || !pfds[i].revents)
                continue;
            Client &c = it->second;
            if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                uint8_t buf[16384];
                ssize_t n = read(c.fd, buf, sizeof(buf));
                if (n > 0) {
                    c.last_active = platform_now_ms();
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
