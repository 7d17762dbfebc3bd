// hashdir_test.cpp - hashed user directories: the paths of every level that
// existing mailboxes sit at, the encoded names, the refusals, and that no
// user name, whatever the invalid set, yields a path that leaves its
// directory.
#include "shared/hashdir.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct HashCase {
    std::string dir;
    std::string user;
    std::string invalid;
    int level;
    int append;
    int rc;
    std::string result;
    std::string userpart;
};

TEST(HashNew, PathsOfEveryLevel) {
    const HashCase cases[] = {
        // The hash name of John.Smith is johnsmith.
        {"/var/mail", "John.Smith", "/", 2, 1, 1, "/var/mail/j/o/John.Smith", "John.Smith"},
        {"/var/mail", "John.Smith", "", 2, 1, 1, "/var/mail/j/o/John.Smith", "John.Smith"},
        {"/var/mail/", "John.Smith", "/", 2, 0, 1, "/var/mail/j/o", "John.Smith"},
        {"/var/mail", "John.Smith", "/", 0, 0, 1, "/var/mail/", "John.Smith"},
        {"/var/mail", "John.Smith", "/", 0, 1, 1, "/var/mail//John.Smith", "John.Smith"},
        // Level 1: 'a' + (106 + 111 + 104 + 110) % 26.
        {"/var/mail", "John.Smith", "/", 1, 1, 1, "/var/mail/p/John.Smith", "John.Smith"},
        {"/var/mail", "ab", "/", 1, 0, 1, "/var/mail/n", "ab"},  // (97 + 98) % 26 = 13
        // Level 3: even positions j h s i h = 534 % 256 = 22, odd o n m t = 446 % 256 = 190.
        {"/var/mail", "John.Smith", "/", 3, 1, 1, "/var/mail/n_c2/t0/John.Smith", "John.Smith"},
        {"/var/mail", "abc", "/", 3, 0, 1, "/var/mail/n_t6/j8", "abc"},
        {"/var/mail", "x", "/", 2, 0, 1, "/var/mail/x/x", "x"},
        {"/var/mail", "x", "/", 3, 0, 1, "/var/mail/n_m0/a0", "x"},
        // A base ending in a backslash gets no '/'.
        {"C:\\mail\\", "bob", "/", 2, 1, 1, "C:\\mail\\b/o/bob", "bob"},
        // Invalid characters and dots do not hash; the comma is always encoded.
        {"/m", "a,b", "/", 2, 1, 1, "/m/a/,/a,2cb", "a,2cb"},
        {"/m", ".:x.y", ":", 2, 1, 1, "/m/x/y/,2e,3ax.y", ",2e,3ax.y"},
        // Signed bytes at level 1: 4 * (233 - 256) = -92, -92 % 26 = -14, 'a' - 14 = 'S'.
        {"/m", "\xe9\xe9\xe9\xe9", "/", 1, 0, 1, "/m/S", "\xe9\xe9\xe9\xe9"},
        {"/m", "\xe9\xe9", "\xe9", 1, 1, 0, "", ""},  // nothing left to hash
        {"/m", "\xe9z", "\xe9", 2, 1, 1, "/m/z/z/,17z", ",17z"},
        // Refusals.
        {"/var/mail", "", "/", 2, 1, 0, "", ""},
        {"", "bob", "/", 2, 1, 0, "", ""},
        {"/var/mail", "bob", "/", 4, 1, 0, "", ""},
        {"/var/mail", "bob", "/", -1, 1, 0, "", ""},
        {"/var/mail", "...", "/", 0, 1, 0, "", ""},
        {"/var/mail", "//", "/", 2, 1, 0, "", ""},
    };
    for (const auto& c : cases) {
        std::string dir = c.dir;
        std::string userpart = "old";
        const int rc = qn::hash_new(dir, c.user, c.invalid, c.level, c.append, &userpart);
        EXPECT_EQ(rc, c.rc) << c.user << " level " << c.level;
        EXPECT_EQ(dir, c.result) << c.user << " level " << c.level;
        EXPECT_EQ(userpart, c.userpart) << c.user << " level " << c.level;
    }
    std::string dir = "/var/mail";
    EXPECT_EQ(qn::hash_new(dir, "bob", "/", 2, 1), 1);  // no userpart wanted
    EXPECT_EQ(dir, "/var/mail/b/o/bob");
}

TEST(HashNew, LongResultsAreRefusedNotCut) {
    // A cut path could be another user's file.
    // 480 + "/" + "u/u" + "/" + 13 = 498 characters.
    const std::string base(480, 'd');
    std::string dir = base;
    EXPECT_EQ(qn::hash_new(dir, std::string(13, 'u'), "/", 2, 1), 1);
    EXPECT_EQ(dir.size(), qn::kHashMax);
    dir = base;
    EXPECT_EQ(qn::hash_new(dir, std::string(14, 'u'), "/", 2, 1), 0);
    EXPECT_EQ(dir, "");
}

TEST(EncodeInvalid, Encodings) {
    const struct {
        std::string user;
        std::string invalid;
        std::string out;
    } cases[] = {
        {"a,b", "/", "a,2cb"},
        {"John.Smith", "", "John.Smith"},
        {"a/b", "", "a,2fb"},
        {"a:b", ":", "a,3ab"},
        {"ABC", "b", "A,42C"},        // compared by the lower-case form, escaped as written
        {"abB", "B", "abB"},          // so an upper-case letter in the set matches nothing
        {"x\xe9y", "\xe9", "x,17y"},  // above 127: 256 minus the code
        {"\xff", "\xff", ",01"},
        {"\xe9", "/", "\xe9"},
        {"", "/", ""},
        // Never a separator, a dot-name or a control byte, whatever the set.
        {"a/../b", ":", "a,2f..,2fb"},
        {".", "/", ",2e"},
        {"..", "/", ",2e."},
        {".profile", "", ",2eprofile"},
        {"a.b.", "/", "a.b."},
        {"a\x01z", "/", "a,01z"},
        {"a\nz", "x", "a,0az"},
        {"a\x7f", "/", "a,7f"},
        {std::string("a\0b", 3), "/", "a,00b"},
    };
    for (const auto& c : cases) EXPECT_EQ(qn::encode_invalid(c.user, c.invalid), c.out) << c.user;
}

TEST(EncodeInvalid, OverLongEncodingIsEmpty) {
    EXPECT_EQ(qn::encode_invalid(std::string(166, ','), "/").size(), 498u);
    EXPECT_EQ(qn::encode_invalid(std::string(167, ','), "/"), "");
    EXPECT_EQ(qn::encode_invalid(std::string(498, 'a'), "/").size(), 498u);
    EXPECT_EQ(qn::encode_invalid(std::string(499, 'a'), "/"), "");
}

TEST(EncodeLast, EncodesTheLastComponent) {
    const struct {
        std::string path;
        std::string invalid;
        int rc;
        std::string out;
    } cases[] = {
        {"/var/mail/j/o/a,b", "/", 1, "/var/mail/j/o/a,2cb"},
        {"/var/mail/a:b", ":", 1, "/var/mail/a,3ab"},
        {"/var/mail/a:b/c:d", ":", 1, "/var/mail/a:b/c,3ad"},
        {"/var/mail/..", "/", 1, "/var/mail/,2e."},
        {"/var/mail/", "/", 1, "/var/mail/"},
        {"pl:ain", ":", 1, "pl,3aain"},  // no '/': the whole path is the name
        {"..", "", 1, ",2e."},
        {"/d/" + std::string(495, 'a'), "/", 1, "/d/" + std::string(495, 'a')},
        {"/d/" + std::string(496, 'a'), "/", 0, ""},
        {"/d/" + std::string(300, ','), "/", 0, ""},
    };
    for (const auto& c : cases) {
        std::string p = c.path;
        EXPECT_EQ(qn::encode_last(p, c.invalid), c.rc) << c.path;
        EXPECT_EQ(p, c.out) << c.path;
    }
}

TEST(DecodeInvalid, ReversesTheEscapes) {
    EXPECT_EQ(qn::decode_invalid("a,2cb"), "a,b");
    EXPECT_EQ(qn::decode_invalid("a,2fb,3a"), "a/b:");
    EXPECT_EQ(qn::decode_invalid("a,"), "a,");
    EXPECT_EQ(qn::decode_invalid("a,2"), "a,2");
    EXPECT_EQ(qn::decode_invalid(""), "");
    for (const char* name : {"John.Smith", "a,b,,c", "x/y:z", ".hidden"})
        EXPECT_EQ(qn::decode_invalid(qn::encode_invalid(name, ":/")), name);
}

// Every name built from the bytes that matter for paths, under every level
// and several sets, stays within its directory: the part after the base has
// exactly the components of its level (plus the name), none of them empty
// apart from level 0's empty hash part, none starting with '.', and no
// control byte anywhere.
TEST(HashNew, NoNameLeavesItsDirectory) {
    const std::string alphabet("./\\,:\0\x01\x1f\x7f\x80\xe9\xff aZ", 16);
    std::mt19937 rng(5);
    const char* sets[] = {"", "/", ":", ".", "abc\\"};
    const std::size_t depth[] = {0, 1, 2, 2};
    for (int round = 0; round < 3000; ++round) {
        std::string user;
        const std::size_t len = 1 + rng() % 12;
        for (std::size_t i = 0; i < len; ++i) user += alphabet[rng() % alphabet.size()];
        for (const char* set : sets) {
            for (int level = 0; level <= 3; ++level) {
                std::string dir = "/base";
                std::string part;
                if (!qn::hash_new(dir, user, set, level, 1, &part)) {
                    EXPECT_EQ(dir, "");
                    continue;
                }
                ASSERT_EQ(dir.rfind("/base/", 0), 0u);
                std::string rest = dir.substr(6);
                if (level == 0) {
                    ASSERT_EQ(rest[0], '/');
                    rest.erase(0, 1);
                }
                std::vector<std::string> comps;
                std::size_t from = 0;
                for (std::size_t at; (at = rest.find('/', from)) != std::string::npos;
                     from = at + 1)
                    comps.push_back(rest.substr(from, at - from));
                comps.push_back(rest.substr(from));
                ASSERT_EQ(comps.size(), depth[level] + 1) << dir;
                EXPECT_EQ(comps.back(), part);
                for (const auto& comp : comps) {
                    ASSERT_FALSE(comp.empty()) << dir;
                    EXPECT_NE(comp[0], '.') << dir;
                    for (char ch : comp) {
                        const auto u = static_cast<unsigned char>(ch);
                        EXPECT_TRUE(u >= 0x20 && u != 0x7f) << dir;
                    }
                }
            }
        }
    }
}

}  // namespace

TEST(HashDir, TheInfNameCutsTheDropPathAt123Characters) {
    EXPECT_EQ(qn::inf_path("/var/mail/bob"), "/var/mail/bob_inf");
    const std::string at(123, 'a');
    EXPECT_EQ(qn::inf_path(at), at + "_inf");
    EXPECT_EQ(qn::inf_path(at + "bcde"), at + "_inf");
    EXPECT_EQ(qn::inf_path(at + "bcde").size(), 127u);
}
