// users.h - the user index users.idx: every user that ever logged in.
//
// Held in memory for the life of the process and saved to users_file
// (default users.idx in work_path): a 12-byte header (version "1.6" padded
// to 8 bytes, the record count) and one 88-byte record per user (name of at
// most 79 characters, NUL-padded to 80; the drop-user flag; 3 bytes of
// padding; the bulletin mark), sorted by name, 32-bit integers in the host's
// order.  Records added since the load are appended unsorted and searched
// one by one.  The file is replaced by writing "_new", syncing it and
// renaming it over the index; a file of another version is moved aside to
// users_file + ".old", never deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pop {

constexpr char kUsersVersion[] = "1.6";
constexpr int kUsersGrowth = 1000;
constexpr std::size_t kUserNameMax = 79;

struct usrhdr {
    char ffvrsn[8] = {};
    std::int32_t nusers = 0;
};

struct usrrec {
    char name[80] = {};
    char drop_user = 0;
    char pad[3] = {};
    std::int32_t hbna = 0;
};

static_assert(sizeof(usrhdr) == 12 && sizeof(usrrec) == 88, "users.idx layout");

int users_init();
// Sorts and writes the file at once (syncing it): 1, or 0.
int save_userf();
// The same from the loop: the sync goes to the workers and the rename
// follows their answer.  1 when the new file was written.
int save_userf_async();
int add_user(int c, const char* name);
int del_user(int c, const char* name);
usrrec* find_user(const char* name);
const char* user_name(int i);
int user_comp(const usrrec* a, const usrrec* b);
int users_count();
// The path of the index file.
std::string users_path();
void cmd_users(int c);
void users_reset_for_test();

}  // namespace pop
