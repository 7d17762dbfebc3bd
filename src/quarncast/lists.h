// lists.h - the list definitions of lists.dat, each list's state in
// info.dat, the list addresses, moderator tests, limits and the hourly
// throttle.
//
// lists.dat (in quarncast_path) holds lines of an option name and its value;
// a "list" line begins a list, the following lines set its options.  Lists
// stand in the chain in the reverse order of the file.  A repeated option
// adds its value to the old one after a ','.  The three options the drop
// files depend on are read as the SMTP server reads them (shared/listdrop.h):
// the domain after the '@' of a "list name@domain" line wins over a domain
// line, and a repeated "domain" or "list_global" line replaces the earlier
// one; the file's "drop_path" line, wherever it stands, names the directory
// of the drop files unless quarncast_drop_path does.
//
// info.dat (in the list's directory, quarncast_path/<name with '.' made
// '_'>) holds "upto N" and seven "stats kind messages bytes" lines; it is
// written whole through info.new, fsync and rename.
//
//     for (cast::LIST* l = cast::list_top(); l; l = l->next.get()) ...
//     cast::LIST* l = cast::list_find_name("news@x.test");
//     std::string addr = cast::list_request(l);   // "news-request@x.test"
#pragma once

#include <array>
#include <bitset>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "quarncast/users.h"
#include "quarncast/util.h"
#include "shared/listdrop.h"

namespace cast {

constexpr std::size_t kListsLineMax = 999;  // characters of one lists.dat line
constexpr std::size_t kJoinCut = 200;       // each side of a joined option
constexpr int kStatKinds = 20;              // counters kept per list
constexpr int kThrottleSeconds = 3600;
constexpr long long kDefaultMaxSize = 40000;
constexpr int kDefaultMaxPerHour = 200;
constexpr int kModeratorsMax = 95;

enum class ListOption {
    L_LIST = 0,
    L_PATH,
    L_ARCHIVE,
    L_QUOTA,
    L_REPLY_TO_USER,
    L_MAX_SIZE,
    L_FROM_LIST,
    L_MODERATOR,
    L_STATUS_INTERVAL,
    L_SUBJECT_PREFIX,
    L_ACCESS_JOIN,
    L_ACCESS_PUT,
    L_ACCESS_GET,
    L_ACCESS_WHO,
    L_ACCESS_POST,
    L_ACCESS_OVERWRITE,
    L_WEB_ABS,
    L_WEB_REL,
    L_WEB,
    L_BOUNCE_REMOVE,
    L_DIGEST_ONLY,
    L_DIGEST_DAYS,
    L_DIGEST,
    L_DOMAIN,
    L_TITLE,
    L_INVISIBLE,
    L_ACCESS_LEAVE,
    L_PASSWORD,
    L_JOIN_COOKIE,
    L_FROM,
    L_FOOTER,
    L_MAX_PER_USER,
    L_LIST_GLOBAL,
    L_SKIP_POSTMASTER_CHECK,
    L_SKIP_MAILER_CHECK,
    L_FORWARD_FROM_USER,
    L_FOOTER_HTML,
    L_JOIN_COOKIE_SUBJECT,
    L_ACCESS_BLOCK,
    L_LOG_BOUNCE,
    L_MAX_USERS,
    L_NO_WELCOME_MESSAGE,
    L_NO_PROCESSED_MESSAGE,
    L_LANGUAGE_FILE,
    L_TEXT_DIGEST,
    L_SEND_FASTER,
    L_TO_USER,
    L_BODY_TEMPLATE,
    L_THROTTLE_HOURLY,
    L_LEAVE_BOUNCES,
};
using enum ListOption;
constexpr int kListOptions = 50;

// The option's name in lists.dat; the option of a name (ignoring case), -1
// for none.
const char* list_option_name(ListOption o);
int list_option(std::string_view name);

enum class StatKind { S_LIST = 0, S_SENT, S_BOUNCES, S_REQUESTS, S_LOOP, S_JOINED, S_LEFT };
using enum StatKind;
constexpr int kStatShown = 7;
const char* stat_description(StatKind k);

// What a message was sent to: the list, its -request or -bounce address,
// or the command robot (the message names the list).
enum class ScanMode { M_LIST = 0, M_REQUEST, M_BOUNCE, M_MAISER };
using enum ScanMode;

struct LIST {
    std::array<std::string, kListOptions> values;
    std::bitset<kListOptions> set;  // which options have a value
    // The cached subscriber chain (users.h), when it was read, what the
    // file held then and its stamp.
    UserChain users;
    UserChain users_base;
    bool users_loaded = false;
    time_t users_time = 0;
    FileStamp users_stamp;
    int upto = 0;
    std::array<long long, kStatKinds> stats_n{};
    std::array<long long, kStatKinds> stats_k{};
    int current_users = 0;
    int throttle_messages_sent = 0;
    time_t throttle_time_reset = 0;
    std::unique_ptr<LIST> next;
};

// Reads lists.dat text into a new chain without touching any file: the
// lists in reverse order of the file, domains and the drop_path line
// settled.  name is the file's name for the log.
std::unique_ptr<LIST> lists_parse(FILE* f, const std::string& name, std::string& drop_path);
// Builds the chain from the file: also makes each list's directory and reads
// its info.dat, and resets each throttle.  False when it cannot be opened.
bool read_lists(const std::string& file);
bool list_reload(const std::string& file);
// Saves each list's state and frees the chain.
void list_free();
// Once per loop pass: reloads when lists.dat changed since the last look
// (the first look always reloads).
void check_config();

bool list_read_info(LIST* list);
bool list_write_info(LIST* list);
// The text list_write_info writes.
std::string list_info_text(const LIST* list);

LIST* list_top();
LIST* list_find_name(std::string_view name);

const std::string& l_str(const LIST* list, ListOption o);
bool l_true(const LIST* list, ListOption o);      // holds "true"
bool l_notfalse(const LIST* list, ListOption o);  // set and without "false"
long long l_num(const LIST* list, ListOption o);  // with 'k' and 'm' for the options that take them
std::string l_nameonly(const LIST* list);

// The list's domain: its domain option, else quarncast_domain, else
// host_domain.
std::string list_domain_of(const LIST* list);
std::string list_email(const LIST* list);
std::string list_request(const LIST* list);
std::string list_bounce(const LIST* list);

void list_lang_change(const LIST* list);
bool list_ismod(const LIST* list, std::string_view address);
void list_setmod(bool approved);
long long list_max_size(const LIST* list);
int max_per_hour(const LIST* list);
int l_current_users(const LIST* list);
void l_current_users_inc(LIST* list);
void stats_add(LIST* list, StatKind kind, long long bytes);

void throttle_reset(LIST* list, bool force);
void throttle_increment(LIST* list);
bool throttle_hit_limit(LIST* list);

// quarncast_path '/' the list's directory name '/' name (each part cut to 200).
std::string file_alist(const LIST* list, std::string_view name);
std::string list_dirname(const LIST* list);

// The drop file of one address of a list (the short name, or it with
// "-request" or "-bounce"), or with no list the command robot's; "" when
// the names cannot make one.  The same file the SMTP server's list alias
// writes.
std::string list_drop_path(const LIST* list, std::string_view address);
qn::ListDropName list_drop_name_of(const LIST* list);

void lists_reset_for_test();

}  // namespace cast
