// idxfile.h - the files of a user's store: names, byte order and the
// routines that read and write their records.
//
// Let D be the session's drop_dir.  The store's directory B is D + ".bin"
// when use_drop_dir is true, else bindir_dir + "/" + user_encoded + ".bin".
// In B: "msg.idx" (inbox) and "fldr%03d.idx" (folder n) message indexes,
// "fldrs.idx" the folder list, "bin.idx" the bin index, "bin%.5d.dat" the bin
// data files (".new" and ".tmp" only while a bin is compacted).
//
// Byte order: every integer of these files is 32-bit; a file whose version
// text begins with 'N' holds them big-endian (network order), any other
// file in the writer's own order.  Every record read or write first probes
// the header at offset 0 (position kept) to learn the order, so a file keeps
// its order while it is updated in place; a file that cannot show a header
// yet (new, empty, or opened for writing only) takes the order that the
// setting network_byte_order_idx selects at that moment.
//
// Header routines work at offset 0 and leave the stream just after the
// header; record routines at the current position.  Results are the number
// of headers or records read or written; callers check the version texts.
//
// A bin data file is a run of framed messages: "<< %8ld\n" (12 bytes) with
// the size, the message bytes, ">>\r\n".  Readers find a message by the
// offset and size of its record only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "store/qbtypes.h"

namespace store {

int msghdr_fread(msghdr& h, std::FILE* f);
int msghdr_fwrite(msghdr& h, std::FILE* f);
int binhdr_fread(binhdr& h, std::FILE* f);
int binhdr_fwrite(binhdr& h, std::FILE* f);
int fldhdr_fread(fldhdr& h, std::FILE* f);
int fldhdr_fwrite(fldhdr& h, std::FILE* f);

// Records: in network order every integer is converted (for fldrec only
// whatsit); the caller's records are never changed by a write.
int msgrec_fread(msgrec* r, int count, std::FILE* f);
int msgrec_fwrite(const msgrec* r, int count, std::FILE* f);
int binrec_fread(binrec* r, int count, std::FILE* f);
int binrec_fwrite(const binrec* r, int count, std::FILE* f);
int fldrec_fread(fldrec* r, int count, std::FILE* f);
int fldrec_fwrite(const fldrec* r, int count, std::FILE* f);

// The byte-order decision for a stream: 1 network, 0 host.
int bin_msgnbo(std::FILE* f);
int bin_binnbo(std::FILE* f);
int bin_fldnbo(std::FILE* f);

// Swap one record's integers between host and network order.
void bin_msghdr(msghdr& h);
void bin_msgrec(msgrec& r);
void bin_binhdr(binhdr& h);
void bin_binrec(binrec& r);
void bin_fldhdr(fldhdr& h);
void bin_fldrec(fldrec& r);

// The version checks of the callers: "1.0" (or "1.1" for the folder
// list), with or without the leading N.
bool idx_version_ok(const char* ffvrsn);
bool fld_version_ok(const char* ffvrsn);
// ffvrsn as text, for log lines (never past its 8 bytes).
std::string version_text(const char* ffvrsn);

// B of the session (see the top of this file).
std::string bin_dir(const pop3chan& p);
// B + "/bin%.5d.dat".
std::string bin_fname(const pop3chan& p, int n);
// "msg.idx" for 0, else "fldr%03d.idx".
std::string idx_name(int n);
// B + "/" + name.
std::string store_path(const pop3chan& p, const std::string& name);

// Fills user_encoded from user (invalid_chars encoded); false when the
// encoded name would be longer than the record's 79 characters.
bool fill_user_encoded(pop3chan& p);
// Fills bindir_dir and user_encoded of a record holding user as the POP3
// server's login does, so that every program finds the same B: bin_path,
// or for a bin_path beginning with '~' the user's home directory, cut to
// 125 characters; with hash_bindir the user's hash directories below it and
// the name with invalid_chars encoded (cut to 79), else the name itself;
// lower-cased with lowercase_dropfile.  false when hashing gave no
// directory (bindir_dir is then left unhashed) or one longer than kPathMax
// (bindir_dir is then cut), or the name came out empty.
bool set_user_store(pop3chan& p);
// The parent directory of the user's bins before hashing, as set_user_store
// takes it.
std::string user_bin_parent(const pop3chan& p);

// Loads the inbox index (msg.idx) of B into the record's messages and makes
// it the current folder: 1, or 0 with a log line (no file, a short or bad
// header, a version not known, records missing), the messages then as they
// were.
int get_msgidx(pop3chan& p);

// --- the store's own files ------------------------------------------------------
// Every file of the store is private to its owner: created with mode 0600
// (and given the session's uid and gid when set_user_owned is true), opened
// without following a symbolic link, close-on-exec.

// Opens an existing file for update ("r+"); errno tells why when it fails.
File open_update(const std::string& path);
// Opens an existing file for reading.
File open_read(const std::string& path);
// Opens or creates a file for update, emptied with trunc.
File create_store_file(const std::string& path, const pop3chan& p, bool trunc);
// Mode 0600 and, with set_user_owned, the session's owner.
void store_file_owner(const std::string& path, const pop3chan& p);
// A file written anew: write_new creates path + ".new" empty; commit_new
// makes it durable (flush, fsync), renames it over path and syncs the
// directory, leaving f open on the file now named path.  A failed commit
// removes the ".new" file and leaves path as it was.
File write_new(const std::string& path, const pop3chan& p);
bool commit_new(File& f, const std::string& path);

// Adds d to a counter of a record, kept within the 32 bits of the file (the
// values come from files on disk, which may hold anything).
void add_i32(std::int32_t& v, long long d);

// Makes everything written to the stream durable: flush, then fsync.
bool sync_file(std::FILE* f);
// fsync of the directory that holds path (after a rename or removal there).
void sync_dir_of(const std::string& path);
// The directory that holds path ("." for a bare name).
std::string dir_of(const std::string& path);

// --- deferred commits ------------------------------------------------------------
// A server with one loop must not wait for the disk in it.  Between
// commit_defer_begin and commit_defer_take the store's rewrites (commit_new
// and commit_file: the indexes, a compacted bin; uinfo_set; remove_file: an
// emptied or lost bin) are written and flushed under their temporary names,
// but neither synced nor renamed: each is queued, in order, for the caller.
// The caller makes every queued descriptor durable (the POP3 server hands
// them to its disk-sync workers), then calls commit_finish, which renames
// (or removes) in the queued order, and syncs the directories it names;
// or commit_abandon, which removes the temporary files and leaves every
// file as it was.  A rewrite of a file already queued in the batch starts
// from the queued content (commit_pending), so a batch may change the same
// small file twice.  Outside a batch every call commits at once.
//
// The order of a batch is what keeps a crash harmless: new files first,
// each under a name no index of the old store uses (a compacted bin takes a
// bin number of its own); then the message index, the commit point; then
// the bin index and the small files; the frames of deleted messages are
// marked dead; removals come last, whatever their place in the queue.  A
// crash at any point leaves the old store or the new one, whole (a bin
// index that lags behind the message index is rebuilt at the next load).
// A message of a bin that a compaction copies: its bytes at from in the
// old bin, framed anew in the new one.
struct CopySpan {
    long from = 0;
    long size = 0;
};
struct PendingCommit {
    int fd = -1;              // the new file, owned; -1 for a removal or a mark
    std::string tmp;          // its temporary name ("" for a removal or a mark)
    std::string path;         // the name it takes (or the file to remove or mark)
    std::string text;         // the whole content of a small file (uinfo_set)
    std::vector<long> marks;  // a mark: offsets of length lines to mark dead
    // A compacted bin whose bytes are still to be copied into fd (empty, as
    // created): the spans of src, each framed, one after the other.
    std::string src;
    std::vector<CopySpan> copy;
    bool inplace = false;  // fd names a file changed where it is: synced only
};
// The byte a dead frame's length line carries in place of its blank
// ("<<D%8ld\n"): a conversion back skips the frame.
constexpr char kDeadMark = 'D';
// Marks the frames at offsets (their length lines) of the bin at path dead:
// at once, or queued in a batch to follow the renames.
bool mark_dead(const std::string& path, const std::vector<long>& offsets);
void commit_defer_begin();
bool commit_deferring();
// Ends the batch and hands its queue over.
std::vector<PendingCommit> commit_defer_take();
// The queued commit of path in the open batch, or nullptr.
PendingCommit* commit_pending(const std::string& path);
// Queues fd (taken over) as the new content of path under tmp.
void commit_queue(int fd, const std::string& tmp, const std::string& path, std::string text = {});
// Queues fd (taken over), a file written where it is (an append), to be
// synced with the batch; it is neither renamed nor removed.
void commit_queue_inplace(int fd, const std::string& path);
// Queues the copy that makes a compacted bin: fd (taken over, an empty file
// under tmp) receives the spans of src, framed; then it is synced and
// renamed to path with the rest.  The copy itself is made by commit_copies,
// which a server runs outside its loop.
void commit_queue_copy(int fd, const std::string& tmp, const std::string& path,
                       const std::string& src, std::vector<CopySpan> spans);
// Whether the batch holds copies still to be made.
bool commit_has_copies(const std::vector<PendingCommit>& batch);
// Makes the copies of the batch (reading the old bins, writing the new
// files through their descriptors; nothing synced): true when every span
// was copied whole.
bool commit_copies(std::vector<PendingCommit>& batch);
// Lets go of the batch's descriptors and keeps its files: another process
// (a child that inherited them) commits it.
void commit_forget(std::vector<PendingCommit>& batch);
// Renames in order, then marks, then removes, once every descriptor is
// durable; what must be synced afterwards goes into dirs (each once: the
// directories touched and the bins marked).  False at the first failure,
// with the temporary files not yet renamed removed (and nothing marked or
// removed).  Descriptors are closed.
bool commit_finish(std::vector<PendingCommit>& batch, std::vector<std::string>& dirs);
// A whole batch made durable and committed here and now (a program that
// may wait: the slave): copies, syncs, commit_finish, the syncs after it.
bool commit_now(std::vector<PendingCommit>& batch);
// Removes the temporary files and closes the descriptors.
void commit_abandon(std::vector<PendingCommit>& batch);
// The written file f (under tmp) becomes path: at once (flush, fsync, rename,
// directory sync), or queued in a batch (flushed; f stays usable).  False
// when the data could not be written; tmp is then removed.
bool commit_file(File& f, const std::string& tmp, const std::string& path);
// Removes path, or queues its removal in a batch.  True when there was a file.
bool remove_file(const std::string& path);

}  // namespace store
