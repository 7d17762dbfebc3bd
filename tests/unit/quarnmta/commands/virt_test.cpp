// virt_test.cpp - virtual-user tables and domain users on real files: the
// rewrites of a table (a domain moved with "%1@", full-address keys before
// domain keys, bare and full values), letter case, the lines that are
// skipped, unreadable files, the values applied directly, the domain-user
// file with its reloads, lookups and drop names, and that no key or address
// reaches a bucket outside its table.
#include "quarnmta/commands/virt.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <initializer_list>
#include <string>

#include "common/log.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/virt_internal.h"
#include "testutil.h"

namespace {

class VirtTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("virt");
        ASSERT_FALSE(dir_.empty());
        qn::log_reset_for_test();
        qn::qnc_clear();
        qn::fd_init();
        qn::qnc_put(qn::M_WORK, (dir_ + "/").c_str());
        qn::qnc_put(qn::M_LOG_PATH, (dir_ + "/").c_str());
        qn::qnc_put(qn::M_HOST_DOMAIN, "mail.example.test");
        qn::log_flags().info = 1;
        qn::log_flags().debug = 1;
        ASSERT_EQ(qn::log_open_main(1), 0);
        mta::virt_reset_for_test();
    }
    void TearDown() override {
        mta::virt_reset_for_test();
        qn::log_reset_for_test();
        testutil::remove_tree(dir_);
    }

    static void set(int id, std::initializer_list<std::string> values) {
        qn::qnc_remove(id);
        for (const std::string& v : values) qn::qnc_putn(id, v.c_str());
    }
    std::string put(const std::string& name, const std::string& text, long mtime = 1000000) {
        const std::string path = dir_ + "/" + name;
        testutil::write_file(path, text);
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(utimes(path.c_str(), tv), 0);
        return path;
    }
    // The rewritten address, or "-" when no rule applies.
    static std::string search(const std::string& addr, int ispre = 1) {
        std::string out = "untouched";
        const int rc = mta::virt_search(addr, out, ispre);
        if (!rc) {
            EXPECT_EQ(out, "untouched");
        }
        return rc ? out : "-";
    }
    std::string log() const {
        if (FILE* f = qn::log_main_stream()) fflush(f);
        return testutil::read_file(qn::log_main_name());
    }

    std::string dir_;
};

TEST_F(VirtTest, PreTableRewrites) {
    const std::string table = put("virt.pre",
                                  "@a\t%1@b\n"
                                  "joe@a\tjsmith@c\n"
                                  "@old.test\t  \t%1@new.test\n"
                                  "plain.test\tinfo\n"
                                  "sales@plain.test\tboss@elsewhere.test\n"
                                  "no tab here\n"
                                  "\tno key\n"
                                  "nothing\t\n"
                                  "\n"
                                  "dos@x.test\tdos@y.test\r\n");
    set(qn::M_VIRTUAL_USER_PRE, {table});
    mta::virt_init();
    EXPECT_EQ(mta::virt_state().precount, 6);
    EXPECT_EQ(mta::virt_state().postcount, 0);
    EXPECT_NE(log().find("** virtual user table " + table + ": found 6 entries"),
              std::string::npos);

    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        // Every user of a domain moves to another domain.
        {"ann@a", "ann@b"},
        {"<ann@a>", "<ann@b>"},
        // A full address wins over its domain's key.
        {"joe@a", "jsmith@c"},
        {"ann@old.test", "ann@new.test"},
        // A bare value keeps the domain; a key without '@' covers the domain.
        {"x@plain.test", "info@plain.test"},
        {"sales@plain.test", "boss@elsewhere.test"},
        {"dos@x.test", "dos@y.test"},
        // Letter case counts unless the tables ignore it.
        {"ANN@A", "-"},
        {"ann@a.example", "-"},
        {"ann@other.test", "-"},
        {"", "-"},
    };
    for (const Case& c : cases) EXPECT_EQ(search(c.in), c.out) << c.in;
    EXPECT_NE(log().find("** virtual table turned <ann@a> into <ann@b>"), std::string::npos);
    // The post tables are separate.
    EXPECT_EQ(search("ann@a", 0), "-");

    // An address without '@' is a user of the primary host domain.
    set(qn::M_VIRTUAL_USER_PRE, {put("virt.pre", "@mail.example.test\t%1@host.test\n")});
    mta::virt_reread();
    EXPECT_EQ(search("<bob>"), "<bob@host.test>");
    EXPECT_EQ(search("ann@a"), "-");  // the reload replaced the table
}

TEST_F(VirtTest, NocaseAndSeveralFiles) {
    set(qn::M_VIRTUAL_USER_PRE,
        {put("one", "JOE@A.TEST\tjoe@b.test\n"), dir_ + "/missing",
         put("two", "@Dom.Test\tall@dom.test\n@dom.test\tlater-wins@dom.test\n")});
    set(qn::M_VIRTUAL_USER_POST, {put("post", "post@a.test\tafter@a.test\n")});
    mta::virt_init();
    EXPECT_EQ(search("joe@a.test"), "-");
    EXPECT_EQ(search("x@dom.test"), "later-wins@dom.test");
    EXPECT_EQ(search("post@a.test", 0), "after@a.test");
    EXPECT_NE(log().find("** Error reading " + dir_ + "/missing: No such file or directory"),
              std::string::npos);

    set(qn::M_VIRTUAL_USER_NOCASE, {"true"});
    mta::virt_reread();
    EXPECT_EQ(search("joe@a.test"), "joe@b.test");
    EXPECT_EQ(search("x@DOM.test"), "later-wins@dom.test");
    EXPECT_EQ(mta::virt_state().precount, 3);
    EXPECT_EQ(mta::virt_state().postcount, 1);
}

TEST_F(VirtTest, OverlongLinesAreSkippedWhole) {
    // The tail of a long line must not become a rule of its own.
    const std::string line = std::string(mta::kVirtLineMax, 'k') + "@evil.test\tvictim@a.test";
    set(qn::M_VIRTUAL_USER_PRE,
        {put("t", "x@a.test\ty@a.test\n" + line + "\nz@a.test\tw@a.test\n")});
    mta::virt_init();
    EXPECT_EQ(mta::virt_state().precount, 2);
    EXPECT_EQ(search("x@a.test"), "y@a.test");
    EXPECT_EQ(search("z@a.test"), "w@a.test");
    EXPECT_EQ(search("@evil.test"), "-");
    EXPECT_NE(log().find("line 2 is longer than 999 characters, skipped"), std::string::npos);
}

TEST_F(VirtTest, ApplyingOneValue) {
    struct Case {
        const char* addr;
        const char* rule;
        const char* out;
    };
    const Case cases[] = {
        {"ann@a.test", "%1@b.test", "ann@b.test"},  {"ann@a.test", "bob", "bob@a.test"},
        {"ann@a.test", "bob@c.test", "bob@c.test"}, {"ann", "%1@b.test", "ann@b.test"},
        {"ann", "bob", "bob@mail.example.test"},    {"<ann@a.test>", "%1@b.test", "ann@b.test"},
        {"\"a@b\"@c.test", "x", "x@c.test"},
    };
    for (const Case& c : cases) {
        std::string out;
        mta::virt_apply(c.addr, out, c.rule);
        EXPECT_EQ(out, c.out) << c.addr << " " << c.rule;
    }
}

TEST_F(VirtTest, DomainUsers) {
    const std::string file = put("domusers",
                                 "# shop users\n"
                                 "*@shop.test owner@host.test\n"
                                 "sales@shop.test Sales.Team@host.test extra words\n"
                                 "*@*.wild.test nobody@host.test\n"
                                 "lonely\n"
                                 "  info@SHOP.test\t\tinfo-desk@host.test\r\n");
    std::string reason = "stale";
    ASSERT_EQ(mta::domuser_reload(file.c_str(), reason), 1);
    EXPECT_EQ(reason, "");
    EXPECT_EQ(mta::domuser_state().count, 4);

    struct Case {
        const char* addr;
        int rc;
        const char* real;
        const char* drop;
    };
    const Case cases[] = {
        {"anyone@shop.test", 1, "owner@host.test", "owner__host.test"},
        {"ANYONE@Shop.Test", 1, "owner@host.test", "owner__host.test"},
        // The later line is tried first.
        {"sales@shop.test", 1, "sales.team@host.test", "sales.team__host.test"},
        {"info@shop.test", 1, "info-desk@host.test", "info-desk__host.test"},
        // A wildcard in the domain part maps nothing.
        {"a@b.wild.test", 0, "", ""},
        {"x@other.test", 0, "", ""},
        {"noat", 0, "", ""},
    };
    for (const Case& c : cases) {
        std::string real, drop;
        EXPECT_EQ(mta::domuser_find(c.addr, real, drop, 200), c.rc) << c.addr;
        EXPECT_EQ(real, c.real) << c.addr;
        EXPECT_EQ(drop, c.drop) << c.addr;
    }
    std::string real, drop;
    ASSERT_EQ(mta::domuser_find("x@shop.test", real, drop, 10), 1);
    EXPECT_EQ(real, "owner@hos");  // at most rsize - 1 characters
    EXPECT_EQ(drop, "owner");

    // Unchanged: nothing is read.  Changed: read again.
    put("domusers", "*@shop.test other@host.test\n");
    ASSERT_EQ(mta::domuser_reload(file.c_str(), reason), 1);
    ASSERT_EQ(mta::domuser_find("x@shop.test", real, drop, 200), 1);
    EXPECT_EQ(real, "owner@host.test");
    put("domusers", "*@shop.test other@host.test\n", 2000000);
    ASSERT_EQ(mta::domuser_reload(file.c_str(), reason), 1);
    ASSERT_EQ(mta::domuser_find("x@shop.test", real, drop, 200), 1);
    EXPECT_EQ(real, "other@host.test");

    // A file that cannot be read keeps the entries in force.
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_EQ(mta::domuser_reload(file.c_str(), reason), 0);
    EXPECT_EQ(reason, "Could not open (" + file + ") No such file or directory");
    EXPECT_EQ(mta::domuser_find("x@shop.test", real, drop, 200), 1);
    // Not tried again while its time stays the same.
    EXPECT_EQ(mta::domuser_reload(file.c_str(), reason), 1);
    EXPECT_EQ(mta::domuser_reload("", reason), 1);
    // A file that never existed loads nothing and reports nothing.
    mta::virt_reset_for_test();
    EXPECT_EQ(mta::domuser_reload((dir_ + "/never").c_str(), reason), 1);
    EXPECT_EQ(reason, "");

    // Lines past the bound are skipped whole.
    const std::string longline = std::string(mta::kDomuserLineMax, 'w') + "@shop.test x@y";
    put("domusers", longline + "\n*@shop.test fine@host.test\n", 3000000);
    ASSERT_EQ(mta::domuser_reload(file.c_str(), reason), 1);
    EXPECT_EQ(mta::domuser_state().count, 1);
}

TEST_F(VirtTest, DropNames) {
    struct Case {
        const char* real;
        size_t rsize;
        const char* drop;
    };
    const Case cases[] = {
        {"ab@cd.test", 40, "ab__cd.test"},  // ten characters and room for 30 more
        {"ab@cd.test", 39, "ab"},          {"nodomain", 40, "nodomain"},
        {"nodomain", 5, "nodo"},           {"ab@cd.test", 0, ""},
    };
    for (const Case& c : cases) {
        std::string drop = "junk";
        mta::domuser_dropuser(drop, c.rsize, c.real);
        EXPECT_EQ(drop, c.drop) << c.real << " " << c.rsize;
    }
}

TEST_F(VirtTest, BucketsAndTokens) {
    for (const std::string& key : {std::string("\xff\xff\xff"), std::string("\x80"),
                                   std::string(2000, '\xfe'), std::string()}) {
        const int v = mta::virt_hash(key);
        EXPECT_GE(v, 0);
        EXPECT_LT(v, mta::VIRT_BUCKETS);
        const int d = mta::domuser_hash(key);
        EXPECT_GE(d, 0);
        EXPECT_LT(d, mta::DOMUSER_BUCKETS);
    }
    EXPECT_EQ(mta::domuser_hash("*@Shop.Test"), mta::domuser_hash("joe@shop.test"));
    EXPECT_EQ(mta::domuser_str_hash("abc", 0), 0);
    EXPECT_EQ(mta::domuser_str_hash("abc", 10000), (('a' * 8 + 'b') * 8 + 'c') % 10000);

    char text[] = "  one\t two\r\n";
    char* cursor = nullptr;
    EXPECT_STREQ(mta::domuser_mystrtok(text, " \t\r\n", &cursor), "one");
    EXPECT_STREQ(mta::domuser_mystrtok(nullptr, " \t\r\n", &cursor), "two");
    EXPECT_EQ(mta::domuser_mystrtok(nullptr, " \t\r\n", &cursor), nullptr);
    EXPECT_EQ(mta::domuser_mystrtok(nullptr, " \t\r\n", &cursor), nullptr);
}

}  // namespace
