// users.cpp - the user index in memory and in users.idx.
//
// Owns the records (sorted part first, then the ones added since, in the
// order they came), the count of added ones, and a save in progress.  A
// save writes the whole index to users_file + "_new", makes it durable and
// renames it over the index: a reader sees the old index or the new one,
// never a part.  From the loop the sync goes to the disk-sync workers and
// the rename follows their answer.
#include "quarnbox/users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/log.h"
#include "quarnbox/tcp.h"
#include "shared/fdio.h"
#include "shared/syncpool.h"
#include "store/idxfile.h"
#include "store/strutil.h"

namespace pop {

namespace {

struct UsersUnit {
    std::vector<usrrec> recs;
    int added = 0;     // records at the end that are not sorted in
    int save_fd = -1;  // a save waiting for its sync
    uint32_t save_serial = 0;
};

UsersUnit& U() {
    static UsersUnit u;
    return u;
}

std::string lowered(const char* name) {
    std::string s = name ? name : "";
    if (qn::qnc_true(qn::M_LOWERCASE_USERNAME)) {
        std::string l = store::lower(s);
        if (l != s)
            log_debug("Lower cased user name to {%s} as %s true.\n", l.c_str(),
                      qn::qnc_name(qn::M_LOWERCASE_USERNAME));
        s = l;
    }
    return s;
}

bool by_name(const usrrec& a, const usrrec& b) { return std::strcmp(a.name, b.name) < 0; }

void sort_all() {
    UsersUnit& u = U();
    std::sort(u.recs.begin(), u.recs.end(), by_name);
    u.added = 0;
}

bool drop_match(const char* name) {
    const char* list = qn::qnc_get_list(qn::C_DROP_USERS);
    return list && *list && store::list_match(list, name);
}

bool write_users(int fd) {
    UsersUnit& u = U();
    usrhdr h;
    std::strncpy(h.ffvrsn, kUsersVersion, sizeof h.ffvrsn - 1);
    h.nusers = static_cast<std::int32_t>(u.recs.size());
    std::string data(reinterpret_cast<const char*>(&h), sizeof h);
    if (!u.recs.empty())
        data.append(reinterpret_cast<const char*>(u.recs.data()), u.recs.size() * sizeof(usrrec));
    return qn::write_all(fd, data);
}

// Writes the new file; its descriptor, or -1.
int write_new() {
    log_debug("Sorting users array before save");
    sort_all();
    const std::string path = users_path() + "_new";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log_error("save_userf: Error opening %s - %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    if (!write_users(fd)) {
        log_error("save_userf: Could not write %d user records to file\n",
                  static_cast<int>(U().recs.size()));
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

// The directory's sync after the rename of an asynchronous save goes to
// the pool as well; its descriptor is closed when the pool has done it.
void dir_synced(int fd, uint32_t, int) { close(fd); }

int commit(int fd, int err, bool async = false) {
    const std::string path = users_path();
    const std::string tmp = path + "_new";
    close(fd);
    if (err) {
        log_error("save_userf: Could not write %d user records to file\n",
                  static_cast<int>(U().recs.size()));
        unlink(tmp.c_str());
        return 0;
    }
    // The new index takes the name in one step: no moment without one.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        log_error("save_userf: Can't rename %s as %s\n", tmp.c_str(), path.c_str());
        unlink(tmp.c_str());
        return 0;
    }
    if (!async) {
        store::sync_dir_of(path);
        return 1;
    }
    const int dfd = open(store::dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) qn::sync_request(dfd, false, dir_synced, dfd, 0);
    return 1;
}

void saved(int, uint32_t serial, int err) {
    UsersUnit& u = U();
    if (serial != u.save_serial || u.save_fd < 0) return;
    const int fd = u.save_fd;
    u.save_fd = -1;
    commit(fd, err, true);
}

bool create_empty(const std::string& path) {
    log_error("users_init: Creating %s\n", path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log_error("users_init: Can't create users file %s\n", path.c_str());
        return false;
    }
    usrhdr h;
    std::strncpy(h.ffvrsn, kUsersVersion, sizeof h.ffvrsn - 1);
    const bool ok = write(fd, &h, sizeof h) == static_cast<ssize_t>(sizeof h) && fsync(fd) == 0;
    close(fd);
    if (!ok) {
        log_error("users_init: Could not write usridx header \n");
        return false;
    }
    store::sync_dir_of(path);
    return true;
}

bool move_aside(const std::string& path, const char* suffix) {
    const std::string aside = path + suffix;
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        log_error("users_init: couldnt move %s aside to %s", path.c_str(), aside.c_str());
        return false;
    }
    log_error("users_init: %s moved aside to %s", path.c_str(), aside.c_str());
    return true;
}

}  // namespace

std::string users_path() {
    std::string p = qn::qnc_get(qn::C_USERS_FILE);
    if (p.empty() || p == "work_path/users.idx")
        p = std::string(qn::ini_get(qn::M_WORK)) + "/users.idx";
    return p;
}

int users_init() {
    UsersUnit& u = U();
    const std::string path = users_path();
    // At most: move an index of another version aside, create, read.
    for (int round = 0; round < 3; ++round) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno != ENOENT || !create_empty(path)) return 0;
            continue;
        }
        usrhdr h;
        struct stat st;
        if (fstat(fd, &st) != 0 || read(fd, &h, sizeof h) != static_cast<ssize_t>(sizeof h)) {
            // Not even a header: kept aside, and the index starts empty (the
            // users come back as they log in).
            log_error("users_init: could not read usridx header - %s\n", std::strerror(errno));
            close(fd);
            if (!move_aside(path, ".bad")) return 0;
            continue;
        }
        char version[9] = {};
        std::memcpy(version, h.ffvrsn, 8);
        if (std::strcmp(version, kUsersVersion) != 0) {
            close(fd);
            // Someone else's index (or an older one) is kept aside, not lost.
            log_info("users_init: Wrong file format. %s cf %s moving it to %s", version,
                     kUsersVersion, (path + ".old").c_str());
            if (!move_aside(path, ".old")) return 0;
            continue;
        }
        // A count the file does not bear out (a truncated file, a count
        // written wrong) takes the whole records there are.
        const long long held =
            (static_cast<long long>(st.st_size) - static_cast<long long>(sizeof h)) /
            static_cast<long long>(sizeof(usrrec));
        if (h.nusers < 0 || h.nusers > held) {
            log_error("users_init: %s says %d users but holds %lld records: taking those",
                      path.c_str(), h.nusers, held);
            h.nusers = static_cast<std::int32_t>(std::min<long long>(held, 100000000));
        }
        std::vector<usrrec> recs;
        try {
            recs.resize(static_cast<std::size_t>(h.nusers));
            recs.reserve(recs.size() + kUsersGrowth);
        } catch (...) {
            log_error("users_init: Cant allocate memory for %d users idx\n", h.nusers);
            close(fd);
            return 0;
        }
        const std::size_t bytes = recs.size() * sizeof(usrrec);
        std::size_t off = 0;
        while (off < bytes) {
            const ssize_t r = read(fd, reinterpret_cast<char*>(recs.data()) + off, bytes - off);
            if (r <= 0) {
                log_error("users_init: Error reading in user index (%s) - %s\n", path.c_str(),
                          r < 0 ? std::strerror(errno) : "short file");
                break;
            }
            off += static_cast<std::size_t>(r);
        }
        recs.resize(off / sizeof(usrrec));
        close(fd);
        for (usrrec& r : recs) r.name[sizeof r.name - 1] = 0;
        u.recs = std::move(recs);
        u.added = 0;
        if (const char* list = qn::qnc_get_list(qn::C_DROP_USERS); list && *list)
            for (usrrec& r : u.recs) r.drop_user = store::list_match(list, r.name) ? 1 : 0;
        log_debug("Sorting users array");
        sort_all();
        return 1;
    }
    return 0;
}

int save_userf() {
    UsersUnit& u = U();
    if (u.save_fd >= 0) {
        // A save on its way finishes first: the two share the new file's name.
        qn::sync_drain(10000);
        if (u.save_fd >= 0) {
            // Never answered: its descriptor stays with the worker.
            ++u.save_serial;
            u.save_fd = -1;
        }
    }
    const int fd = write_new();
    if (fd < 0) return 0;
    return commit(fd, fsync(fd) == 0 ? 0 : errno);
}

int save_userf_async() {
    UsersUnit& u = U();
    if (u.save_fd >= 0) return 1;  // the last one is still on its way
    const int fd = write_new();
    if (fd < 0) return 0;
    u.save_fd = fd;
    qn::sync_request(fd, false, saved, 0, ++u.save_serial);
    return 1;
}

usrrec* find_user(const char* name) {
    UsersUnit& u = U();
    const std::string n = lowered(name);
    const auto sorted_end = u.recs.end() - u.added;
    usrrec key;
    std::strncpy(key.name, n.c_str(), sizeof key.name - 1);
    auto it = std::lower_bound(u.recs.begin(), sorted_end, key, by_name);
    if (it != sorted_end && std::strcmp(it->name, key.name) == 0) return &*it;
    for (auto a = sorted_end; a != u.recs.end(); ++a)
        if (std::strcmp(a->name, key.name) == 0) {
            log_debug("Found user %s in addusers", key.name);
            return &*a;
        }
    return nullptr;
}

int add_user(int c, const char* name) {
    UsersUnit& u = U();
    const std::string n = lowered(name);
    if (n.size() >= sizeof(usrrec::name)) {
        log_error("Username too long {%s}\n", n.c_str());
        return 0;
    }
    if (n.empty() || find_user(n.c_str())) {
        log_info("Cant add user %s, name already used", n.c_str());
        return 0;
    }
    log_info("Adding user %s %d/%d\n", n.c_str(), u.added + 1, static_cast<int>(u.recs.size()) + 1);
    if (u.added + 1 >= kUsersGrowth) {
        // The unsorted tail would grow long: sort it in and save.
        sort_all();
        save_userf_async();
        log_info("add_user: Save/Reload user index need %d kbytes\n",
                 static_cast<int>((u.recs.size() + kUsersGrowth) * sizeof(usrrec) / 1000));
    }
    usrrec r;
    std::strncpy(r.name, n.c_str(), sizeof r.name - 1);
    r.drop_user = drop_match(r.name) ? 1 : 0;
    const int hbna = c >= 0 && c < MAX_CHANS ? pchan(c).hbna : 0;
    r.hbna = hbna < 0 ? 0 : hbna;
    u.recs.push_back(r);
    ++u.added;
    return 1;
}

int del_user(int, const char* name) {
    UsersUnit& u = U();
    const std::string n = lowered(name);
    if (n.size() >= sizeof(usrrec::name)) {
        log_error("Username too long {%s}\n", n.c_str());
        return 0;
    }
    usrrec* r = find_user(n.c_str());
    if (!r) {
        log_info("Cant delete user %s, name not found", n.c_str());
        return 0;
    }
    log_info("Deleting user %s\n", n.c_str());
    const auto idx = r - u.recs.data();
    if (idx >= static_cast<long>(u.recs.size()) - u.added) --u.added;
    u.recs.erase(u.recs.begin() + idx);
    return 1;
}

const char* user_name(int i) {
    UsersUnit& u = U();
    if (i < 0 || i >= static_cast<int>(u.recs.size())) return nullptr;
    return u.recs[static_cast<std::size_t>(i)].name;
}

int user_comp(const usrrec* a, const usrrec* b) {
    if (!a && !b) return 0;
    if (!a) return 1;
    if (!b) return -1;
    return std::strcmp(a->name, b->name);
}

int users_count() { return static_cast<int>(U().recs.size()); }

void cmd_users(int c) {
    UsersUnit& u = U();
    tcp_write_t(c, "+OK %d (id name drop_user last_bulletin_read)",
                static_cast<int>(u.recs.size()));
    for (std::size_t i = 0; i < u.recs.size(); ++i)
        tcp_write_s(c, "%5d %20s %1d", static_cast<int>(i), u.recs[i].name, u.recs[i].drop_user);
    tcp_write_s(c, ".");
}

void users_reset_for_test() {
    UsersUnit& u = U();
    if (u.save_fd >= 0) close(u.save_fd);
    u = UsersUnit{};
}

}  // namespace pop
