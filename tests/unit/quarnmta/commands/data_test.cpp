// data_test.cpp - DATA and the lines of a message: the message file byte for
// byte, where the data ends, the header rules, footers, the Received line.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "data_fixture.h"
#include "quarnmta/engine/syncpool.h"

namespace {

using datatest::DataTest;
using datatest::grab;
using datatest::k250;
using datatest::k354;

class Data : public DataTest {};

TEST_F(Data, MessageFileHoldsTheReceivedLineAndTheLinesAsSent) {
    open();
    const std::string out = message(
        "Subject: hello\r\n"
        "From: Sender <sender@example.org>\r\n"
        "\r\n"
        "first line\r\n"
        "..a stuffed dot stays stuffed\r\n"
        "\r\n"
        "last line\r\n"
        ".\r\n");
    EXPECT_EQ(lines(out), (std::vector<std::string>{k354, k250}));
    ASSERT_EQ(grab().calls, 1);
    EXPECT_EQ(grab().message, received_line() +
                                  "Subject: hello\n"
                                  "From: Sender <sender@example.org>\n"
                                  "X-Rcpt-To: <user@mail.example.test>\n"
                                  "\n"
                                  "first line\n"
                                  "..a stuffed dot stays stuffed\n"
                                  "\n"
                                  "last line\n");
    EXPECT_EQ(grab().envelope, "From: <sender@example.org>\nTo: <user@mail.example.test>\n");
    EXPECT_EQ(grab().tmpmode, 0600u);
    EXPECT_EQ(grab().envmode, 0600u);
    EXPECT_EQ(grab().hdr_subject, "hello");
    EXPECT_EQ(grab().hdr_from, "Sender <sender@example.org>");
    // The transaction is over: no message file is left under its name (it
    // waits as "m_5.old" for the connection's next message), the next MAIL
    // is taken.
    EXPECT_FALSE(exists(qn::file_tmp(kChan)));
    EXPECT_TRUE(exists(mta::chan_oldfile(kChan)));
    EXPECT_FALSE(paused());
    EXPECT_EQ(send("MAIL FROM:<next@example.org>\r\n"), "250 Command MAIL OK\r\n");
}

// The next message of a connection writes over the files its last one left;
// a shorter one leaves nothing of the longer one behind it, in the message
// file nor in the envelope.
TEST_F(Data, TheNextMessageOfAConnectionWritesOverTheLastOnesFiles) {
    open({{"<a@mail.example.test>", ""}, {"<longer.name@mail.example.test>", ""}});
    message("Subject: first\r\n\r\n" + std::string(9000, 'x') + "\r\n.\r\n");
    EXPECT_NE(grab().message.find(std::string(9000, 'x')), std::string::npos);
    EXPECT_TRUE(exists(mta::chan_oldfile(kChan)));
    open();
    message("Subject: second\r\n\r\nshort\r\n.\r\n");
    EXPECT_EQ(grab().message,
              received_line() + "Subject: second\nX-Rcpt-To: <user@mail.example.test>\n\nshort\n");
    EXPECT_EQ(grab().envelope, "From: <sender@example.org>\nTo: <user@mail.example.test>\n");
    EXPECT_EQ(grab().calls, 2);
    // The connection's end has them emptied for the channel's next
    // connection, by the disk workers, whose answers the loop collects.
    mta::cmd_event(kChan, "", mta::CE_CLOSE);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(testutil::read_file(mta::chan_oldfile(kChan)), "");
    EXPECT_EQ(testutil::read_file(qn::file_env(kChan)), "");
    EXPECT_FALSE(exists(qn::file_tmp(kChan)));
}

// The next connection on the channel takes up the files the last one
// emptied (the same files, not new ones) and finds nothing of its mail in
// them.
TEST_F(Data, TheNextConnectionTakesUpTheEmptiedFilesAndFindsNothingOfTheLast) {
    auto inode = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    open({{"<first.long.name@mail.example.test>", ""}, {"<second@mail.example.test>", ""}});
    message("Subject: secret\r\n\r\n" + std::string(9000, 's') + "\r\n.\r\n");
    ASSERT_NE(grab().message.find("secret"), std::string::npos);
    const ino_t msg_ino = inode(mta::chan_oldfile(kChan)), env_ino = inode(qn::file_env(kChan));
    mta::cmd_event(kChan, "", mta::CE_CLOSE);
    mta::chan_poolfiles(kChan);  // the channel layer's release after the close: nothing more
    ASSERT_EQ(mta::sync_drain(5000), 1);

    mta::tcp_chan_init(kChan, mta::U_IN);
    mta::tcp_chan(kChan).sock = sv_[0];
    mta::tcp_chan(kChan).cmdgood = 1;
    mta::chan_init(kChan);
    EXPECT_EQ(testutil::read_file(mta::chan_oldfile(kChan)), "") << "kept while nobody uses it";
    open();
    message("Subject: next\r\n\r\nshort\r\n.\r\n");
    EXPECT_EQ(grab().message,
              received_line() + "Subject: next\nX-Rcpt-To: <user@mail.example.test>\n\nshort\n");
    EXPECT_EQ(grab().envelope, "From: <sender@example.org>\nTo: <user@mail.example.test>\n");
    EXPECT_EQ(grab().tmpmode, 0600u);
    EXPECT_EQ(inode(mta::chan_oldfile(kChan)), msg_ino) << "the message file was reused";
    EXPECT_EQ(inode(qn::file_env(kChan)), env_ino) << "the envelope was reused";
    EXPECT_EQ(log().find("Removed file"), std::string::npos) << log();
}

int failed_cut(int) {
    errno = EIO;
    return -1;
}

// The next connection's DATA may come before the disk workers' cut of the
// last connection's files is back: it waits, paused, and runs once the cut
// is; the message written then holds nothing of the last one, whether the
// cut emptied the kept files or failed and had them made anew.
TEST_F(Data, ADataThatComesBeforeTheCutIsBackWaitsForIt) {
    auto inode = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const struct {
        const char* what;
        int (*cut)(int fd);
        bool same_files;
    } cases[] = {{"the cut empties the files", nullptr, true},
                 {"the cut fails", failed_cut, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mta::sync_set_truncate_for_test(c.cut);
        open({{"<first.long.name@mail.example.test>", ""}, {"<second@mail.example.test>", ""}});
        message("Subject: secret\r\n\r\n" + std::string(9000, 's') + "\r\n.\r\n");
        ASSERT_NE(grab().message.find("secret"), std::string::npos);
        const int calls = grab().calls;
        const ino_t msg_ino = inode(mta::chan_oldfile(kChan));
        const ino_t env_ino = inode(qn::file_env(kChan));
        mta::cmd_event(kChan, "", mta::CE_CLOSE);
        mta::chan_poolfiles(kChan);

        mta::tcp_chan_init(kChan, mta::U_IN);
        mta::tcp_chan(kChan).sock = sv_[0];
        mta::tcp_chan(kChan).cmdgood = 1;
        mta::chan_init(kChan);
        open();
        // No answer has been collected yet: DATA waits.
        EXPECT_EQ(message("Subject: next\r\n\r\nshort\r\n.\r\n"), "");
        EXPECT_TRUE(paused());
        EXPECT_EQ(grab().calls, calls);
        ASSERT_EQ(mta::sync_drain(5000), 1);
        const std::string then = cmdtest::written()[kChan];
        EXPECT_EQ(lines(then + send("")), (std::vector<std::string>{k354, k250}));
        EXPECT_FALSE(paused());
        EXPECT_EQ(grab().calls, calls + 1);
        EXPECT_EQ(
            grab().message,
            received_line() + "Subject: next\nX-Rcpt-To: <user@mail.example.test>\n\nshort\n");
        EXPECT_EQ(grab().envelope, "From: <sender@example.org>\nTo: <user@mail.example.test>\n");
        if (c.same_files) {
            EXPECT_EQ(inode(mta::chan_oldfile(kChan)), msg_ino);
            EXPECT_EQ(inode(qn::file_env(kChan)), env_ino);
        }
        // (The grab had the names: the envelope is emptied by its name.)
        EXPECT_EQ(log().find("Removed file " + mta::chan_oldfile(kChan)) == std::string::npos,
                  c.same_files);
        mta::sync_set_truncate_for_test(nullptr);
        mta::cmd_event(kChan, "", mta::CE_CLOSE);
        ASSERT_EQ(mta::sync_drain(5000), 1);
        EXPECT_EQ(testutil::read_file(mta::chan_oldfile(kChan)), "");
        EXPECT_EQ(testutil::read_file(qn::file_env(kChan)), "");
        mta::tcp_chan_init(kChan, mta::U_IN);
        mta::tcp_chan(kChan).sock = sv_[0];
        mta::tcp_chan(kChan).cmdgood = 1;
        mta::chan_init(kChan);
    }
}

// A reader that had the message file's name may have made it longer than
// the message (a program appending in place): the next message, longer than
// the last one but shorter than what the file then held, still ends where
// its own text does.
TEST_F(Data, AFileAReaderHadIsCutWholeByTheNextMessage) {
    open();
    message("Subject: first\r\n\r\nx\r\n.\r\n");  // the grab reads it by its name
    ASSERT_EQ(grab().calls, 1);
    {
        FILE* f = fopen(mta::chan_oldfile(kChan).c_str(), "a");
        ASSERT_NE(f, nullptr);
        fputs(std::string(9000, 'J').c_str(), f);
        fclose(f);
    }
    open();
    const std::string body(400, 'b');
    message("Subject: second\r\n\r\n" + body + "\r\n.\r\n");
    EXPECT_EQ(
        grab().message,
        received_line() + "Subject: second\nX-Rcpt-To: <user@mail.example.test>\n\n" + body + "\n");
}

// Only "." between two CR LF ends the data; a "." brought in by any other
// line end is content, stored as "..", and every bare LF or CR is a line end.
TEST_F(Data, OnlyCrLfDotCrLfEndsTheData) {
    struct Case {
        const char* what;
        std::string bytes;  // after "DATA\r\n"
        bool ends;
        std::string body;  // the message file after the header lines
    } cases[] = {
        {"CR LF . CR LF", "S: x\r\n\r\nbody\r\n.\r\n", true, "body\n"},
        {"LF . LF", "S: x\r\n\r\nbody\n.\nmore\r\n.\r\n", true, "body\n..\nmore\n"},
        {"CR . CR", "S: x\r\n\r\nbody\r.\rmore\r\n.\r\n", true, "body\n..\nmore\n"},
        {"CR LF . LF", "S: x\r\n\r\nbody\r\n.\nmore\r\n.\r\n", true, "body\n..\nmore\n"},
        {"LF . CR LF", "S: x\r\n\r\nbody\n.\r\nmore\r\n.\r\n", true, "body\n..\nmore\n"},
        {"CR . CR LF", "S: x\r\n\r\nbody\r.\r\nmore\r\n.\r\n", true, "body\n..\nmore\n"},
        {"CR LF . CR", "S: x\r\n\r\nbody\r\n.\rmore\r\n.\r\n", true, "body\n..\nmore\n"},
        {"a bare CR inside a line", "S: x\r\n\r\na\rb\r\n.\r\n", true, "a\nb\n"},
        {"CR CR LF", "S: x\r\n\r\nbody\r\r\n.\r\n", true, "body\n\n"},
        {"no end at all", "S: x\r\n\r\nbody\n.\n", false, ""},
        {"a dot line then text", "S: x\r\n\r\n.\r\nx\r\n.\r\n", true, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        open();
        const std::string out = message(k.bytes);
        if (!k.ends) {
            EXPECT_EQ(lines(out), (std::vector<std::string>{k354}));
            EXPECT_EQ(chan().state, mta::C_DATA);
            EXPECT_EQ(grab().calls, 0);
            continue;
        }
        EXPECT_EQ(lines(out)[0], k354);
        ASSERT_EQ(grab().calls, 1);
        const std::string head = received_line() + "S: x\nX-Rcpt-To: <user@mail.example.test>\n\n";
        EXPECT_EQ(grab().message, head + k.body);
    }
}

TEST_F(Data, EndOfDataSplitAcrossReadsAndTheDataCommandsOwnLineEnd) {
    // A CR that is the last byte read waits for the next byte.
    open();
    EXPECT_EQ(lines(send("DATA\r\nS: x\r\n\r\nbody\r")), (std::vector<std::string>{k354}));
    EXPECT_EQ(lines(send("\n.\r\n")), (std::vector<std::string>{k250}));
    EXPECT_NE(grab().message.find("\n\nbody\n"), std::string::npos);

    // ... and a CR followed by anything but LF is a bare one.
    TearDown();
    SetUp();
    open();
    send("DATA\r\nS: x\r\n\r\nbody\r");
    EXPECT_EQ(send(".\r\n"), "");
    EXPECT_EQ(lines(send("\r\n.\r\n")), (std::vector<std::string>{k250}));
    EXPECT_NE(grab().message.find("\n\nbody\n..\n"), std::string::npos);

    // The CR LF of the DATA line itself comes before a first "." line.
    TearDown();
    SetUp();
    open();
    EXPECT_EQ(lines(send("DATA\r\n.\r\n")), (std::vector<std::string>{k354, k250}));
    EXPECT_EQ(grab().message, received_line() + "\n[This message had no body]\n");

    // A DATA line ended by a bare LF does not.
    TearDown();
    SetUp();
    open();
    EXPECT_EQ(lines(send("DATA\n.\r\n")), (std::vector<std::string>{k354}));
    EXPECT_EQ(lines(send("\r\n.\r\n")), (std::vector<std::string>{k250}));
    EXPECT_EQ(grab().message, received_line() + "X-Rcpt-To: <user@mail.example.test>\n\n..\n\n");
}

// A line longer than the read cut arrives in pieces.  The piece after a cut
// has no line end before it: it never ends the data, and a body line stays
// one line in the message file, its pieces as they came (a "." or "From "
// at the cut is the middle of the line).  A cut header line goes on as a
// folded line; one that starts the body as an invalid header goes on in
// the body.
TEST_F(Data, CutLinesStayWholeAndNeverEndTheData) {
    const std::string x(4088, 'x');
    struct Case {
        const char* what;
        std::string data;    // after "DATA\r\n", before the final "."
        std::string stored;  // the message file after the Received line
    };
    const std::string xrcpt = "X-Rcpt-To: <user@mail.example.test>\n";
    const std::vector<Case> cases = {
        {"lone dot after the cut", "S: x\r\n\r\n" + x + ".\r\nnext\r\n",
         "S: x\n" + xrcpt + "\n" + x + ".\nnext\n"},
        {"dot and From after the cut", "S: x\r\n\r\n" + x + ".." + x + "From y\r\n",
         "S: x\n" + xrcpt + "\n" + x + ".." + x + "From y\n"},
        {"line of exactly the cut", "S: x\r\n\r\n" + x + "\r\n.." + x + "\r\n",
         "S: x\n" + xrcpt + "\n" + x + "\n.." + x + "\n"},
        {"header line", "S: " + x.substr(3) + ".z\r\n\r\nb\r\n",
         "S: " + x.substr(3) + "\n\t.z\n" + xrcpt + "\nb\n"},
        {"invalid header line", x + ".z\r\n\r\nb\r\n", xrcpt + "\n" + x + ".z\n\nb\n"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        TearDown();
        SetUp();
        open();
        const std::string out = message(t.data + ".\r\n");
        EXPECT_EQ(lines(out), (std::vector<std::string>{k354, k250}));
        EXPECT_EQ(grab().message, received_line() + t.stored);
    }
}

// The message stops being stored in the middle of a line longer than the
// read cut (the size limit crossed there, or the message file failing):
// the rest of that line is still the middle of a line, and the "." after
// it still ends the data, with the refusal.
TEST_F(Data, AnEarlyStopInsideACutLineStillEndsTheDataWithItsRefusal) {
    const std::string x(4088, 'x');
    struct Case {
        const char* what;
        const char* max_msgsize;
        bool full;  // the message file fails from the second piece on
        const char* reply;
    } cases[] = {
        {"size limit", "6", false, "552 Message size exceeds fixed maximum message size"},
        {"write failure", "", true, "452 Command DATA Cannot write all data to ("},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        qn::qnc_remove(qn::M_MAX_MSGSIZE);
        if (k.max_msgsize[0]) qn::qnc_put(qn::M_MAX_MSGSIZE, k.max_msgsize);
        open();
        EXPECT_EQ(lines(message("S: x\r\n\r\n" + x)), (std::vector<std::string>{k354}));
        if (k.full) {
            FILE* f = FOPEN_M("/dev/full", "w");
            ASSERT_NE(f, nullptr);
            setvbuf(f, nullptr, _IONBF, 0);
            chan().txn.f.reset(f);
        }
        const std::string out = send(x + x + "tail\r\n.\r\nNOOP\r\n");
        const std::vector<std::string> got = lines(out);
        ASSERT_EQ(got.size(), 2u) << out;
        EXPECT_EQ(got[0].substr(0, strlen(k.reply)), k.reply);
        EXPECT_EQ(got[1], "250 Command NOOP OK");
    }
}

TEST_F(Data, MessageWithoutBlankLineGetsABody) {
    open();
    message("Subject: no body\r\nX-Other: y\r\n.\r\n");
    EXPECT_EQ(grab().message,
              received_line() + "Subject: no body\nX-Other: y\n\n[This message had no body]\n");
    EXPECT_NE(log().find("Got a message with no body. Giving it one"), std::string::npos);
}

// The header lines the POP store reads as its own never come from a sender;
// the administrator's strip rules apply to the rest.
TEST_F(Data, HeaderStripping) {
    struct Case {
        const char* what;
        std::vector<const char*> strip, except;
        const char* content_len;  // drop_content_len
        std::string in, kept;
    } cases[] = {
        {"store marks",
         {},
         {"*"},
         "false",
         "X-UIDL: 123.456\r\nx-uidl:lower\r\nStatus: RO\r\nX-QUARNBOX: yes\r\ndeleted: 1\r\n"
         "DeletedMark: 1\r\nContent-Length: 10\r\nSubject: s\r\n",
         "Content-Length: 10\nSubject: s\n"},
        {"Content-Length when the store honours it",
         {},
         {},
         "true",
         "Content-Length: 10\r\nSubject: s\r\n",
         "Subject: s\n"},
        {"a store mark's continuation is judged on its own",
         {},
         {},
         "false",
         "X-UIDL: 1\r\n\tmore\r\nSubject: s\r\n",
         "\tmore\nSubject: s\n"},
        {"* alone strips nothing",
         {"*"},
         {},
         "false",
         "Subject: s\r\nX-Mailer: m\r\n",
         "Subject: s\nX-Mailer: m\n"},
        {"* with an exception strips the rest",
         {"*"},
         {"subject", "Received"},
         "false",
         "Subject: s\r\nX-Mailer: m\r\nDate: d\r\n",
         "Subject: s\n"},
        {"names are compared in lower case",
         {"X-MAILER", "x-spam*"},
         {},
         "false",
         "X-Mailer: m\r\nX-Spam-Score: 3\r\nSubject: s\r\n",
         "Subject: s\n"},
        {"a name over 250 characters stays",
         {"*"},
         {"subject", "Received"},
         "false",
         std::string(251, 'n') + ": v\r\nSubject: s\r\n",
         std::string(251, 'n') + ": v\nSubject: s\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        set(qn::M_STRIP_HEADER, {});
        for (const char* v : k.strip) qn::qnc_putn(qn::M_STRIP_HEADER, v);
        set(qn::M_STRIP_HEADER_EXCEPT, {});
        for (const char* v : k.except) qn::qnc_putn(qn::M_STRIP_HEADER_EXCEPT, v);
        set(qn::M_DROP_CONTENT_LEN, {k.content_len});
        open();
        message(k.in + "\r\nbody\r\n.\r\n");
        ASSERT_EQ(grab().calls, 1);
        EXPECT_EQ(grab().message,
                  received_line() + k.kept + "X-Rcpt-To: <user@mail.example.test>\n\nbody\n");
    }
}

TEST_F(Data, ReceivedLineTemplateAndItsTokens) {
    struct Case {
        const char* what;
        const char* tmpl;  // nullptr: the default
        std::vector<std::pair<std::string, std::string>> rcpts;
        const char* from;
        const char* hide;  // hide_rcvd_ip
        std::string want;  // the text after "Received: "
    } cases[] = {
        {"default",
         nullptr,
         {{"<a@x>", ""}},
         "<s@y>",
         nullptr,
         "from client.example.test ([10.0.0.5]) by mail.example.test ; DATE"},
        {"hidden IP",
         "from $REMOTE by $LOCAL",
         {{"<a@x>", ""}},
         "<s@y>",
         "10.0.0.*",
         "from client.example.test by mail.example.test"},
        {"same ORCPT twice",
         "for $RCPT",
         {{"<a@x>", "rfc822;a@x"}, {"<b@x>", "rfc822;a@x"}},
         "<s@y>",
         nullptr,
         "for rfc822;a@x"},
        {"ORCPTs that differ",
         "for $RCPT",
         {{"<a@x>", "rfc822;a@x"}, {"<b@x>", "rfc822;a@x"}, {"<c@x>", "rfc822;c@x"}},
         "<s@y>",
         nullptr,
         "for rfc822;c@x and others"},
        {"RCPT addresses that differ",
         "for $RCPT",
         {{"<a@x>", ""}, {"<b@x>", ""}},
         "<s@y>",
         nullptr,
         "for <b@x> and others"},
        {"the null sender and an unknown $ word",
         "$FROM $USD $",
         {{"<a@x>", ""}},
         "<>",
         nullptr,
         "<> $USD $"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        if (k.tmpl) qn::qnc_put(qn::M_RECEIVED_TEMPLATE, k.tmpl);
        if (k.hide) qn::qnc_put(qn::M_HIDE_RCVD_IP, k.hide);
        open(k.rcpts, k.from);
        message("\r\nb\r\n.\r\n");
        std::string want = k.want;
        if (size_t d = want.find("DATE"); d != std::string::npos)
            want.replace(d, 4, qn::rcvd_date());
        const std::string& msg = grab().message;
        EXPECT_EQ(msg.substr(0, msg.find('\n')), "Received: " + want);
    }

    // Stripped by strip_header, and back with strip_header_except.
    TearDown();
    SetUp();
    set(qn::M_STRIP_HEADER, {"Rec*"});
    open();
    message("\r\nb\r\n.\r\n");
    EXPECT_EQ(grab().message.find("Received:"), std::string::npos);
    TearDown();
    SetUp();
    set(qn::M_STRIP_HEADER, {"Rec*"});
    set(qn::M_STRIP_HEADER_EXCEPT, {"Received"});
    open();
    message("\r\nb\r\n.\r\n");
    EXPECT_EQ(grab().message.find("Received:"), 0u);
}

TEST_F(Data, ClientTextInTheServersLinesIsMadePrintable) {
    open({{"<a\rb@x>", ""}});
    chan().sess.domain = "evil\rname";
    message("\r\nb\r\n.\r\n");
    EXPECT_EQ(grab().message.find('\r'), std::string::npos);
    EXPECT_NE(grab().message.find("from evil?name ([10.0.0.5])"), std::string::npos);
    EXPECT_NE(grab().message.find("X-Rcpt-To: <a?b@x>\n"), std::string::npos);
}

TEST_F(Data, HeaderCapturesAndTheServersHeaderLines) {
    const std::string longid = "<" + std::string(300, 'i') + ">";
    open();
    message("Message-id: " + longid +
            "\r\n"
            "Message-ID: <second@x>\r\n"
            "From:\t  first@x\r\n"
            "From: second@x\r\n"
            "Date: today\r\n"
            "Return-Path: bare@x\r\n"
            "X-Rcpt-To: already@x\r\n"
            "\r\n"
            "b\r\n.\r\n");
    EXPECT_EQ(grab().msgid, "<" + std::string(198, 'i') + ">");
    EXPECT_EQ(grab().hdr_from, "first@x");
    EXPECT_EQ(grab().hdr_date, "today");
    EXPECT_EQ(grab().hdr_retpath, "<bare@x>");
    // The data has an X-Rcpt-To already: none is added.
    EXPECT_EQ(testutil::count_of(grab().message, "X-Rcpt-To:"), 1);

    // With two recipients there is no X-Rcpt-To; the blocklist header line
    // goes in when the blocklist action adds one.
    TearDown();
    SetUp();
    open({{"<a@x>", ""}, {"<b@x>", ""}});
    chan().sess.rblaction = 4;
    chan().sess.rblrule = "X-RBL-Warning: listed";
    message("S: s\r\n\r\nb\r\n.\r\n");
    EXPECT_EQ(grab().message, received_line() + "S: s\nX-RBL-Warning: listed\n\nb\n");
}

TEST_F(Data, InvalidHeaderLineStartsTheBody) {
    open();
    message("Subject: s\r\nnot a header\r\nX-Later: y\r\n.\r\n");
    EXPECT_EQ(grab().message, received_line() +
                                  "Subject: s\nX-Rcpt-To: <user@mail.example.test>\n\n"
                                  "not a header\nX-Later: y\n");
    // With reject_bad_header the message is refused at the end.
    TearDown();
    SetUp();
    set(qn::M_REJECT_BAD_HEADER, {"true"});
    open();
    const std::string out = message("Bad Name: s\r\n\r\nb\r\n.\r\n");
    EXPECT_EQ(lines(out).back(), "570 This message appears to have an invalid header line");
    EXPECT_EQ(grab().calls, 0);
    EXPECT_FALSE(exists(qn::file_tmp(kChan)));
}

TEST_F(Data, CopiedHeaderLinesFollowTheBodyNewestFirstAndAreBounded) {
    set(qn::M_COPY_HEADER_TO_BODY, {"Subject", "X-Keep"});
    open();
    message("Subject: s\r\nX-Keep: 1\r\nX-Keep: 2\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(grab().message, received_line() +
                                  "Subject: s\nX-Keep: 1\nX-Keep: 2\n"
                                  "X-Rcpt-To: <user@mail.example.test>\n\nbody\n"
                                  "X-Keep: 2\nX-Keep: 1\nSubject: s\n");

    // A header section without end copies no more than the bound.
    TearDown();
    SetUp();
    set(qn::M_COPY_HEADER_TO_BODY, {"X-Keep"});
    open();
    std::string many;
    for (int i = 0; i < 3000; i++) many += "X-Keep: " + std::to_string(i) + "\r\n";
    message(many + ".\r\n");
    const std::string& msg = grab().message;
    const size_t tail = msg.find("[This message had no body]\n");
    ASSERT_NE(tail, std::string::npos);
    EXPECT_EQ(testutil::count_of(msg.substr(tail), "X-Keep:"), mta::kShuntLinesMax);
}

TEST_F(Data, FootersChosenAtMailAndAppended) {
    write_file("footer.txt", "-- \r\nsent through us\n.dotted\n");
    write_file("other.txt", "other footer\n");
    set(qn::M_QUARNMTA_PATH, {work_.c_str()});
    set(qn::M_ADD_FOOTER, {"other.txt *.net", "footer.txt default,example.com"});
    open();
    EXPECT_EQ(chan().txn.footer, work_ + "footer.txt");
    message("Subject: s\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(grab().message, received_line() +
                                  "Subject: s\nX-QUARNMTAFooter: true\n"
                                  "X-Rcpt-To: <user@mail.example.test>\n\nbody\n"
                                  "-- \nsent through us\n..dotted\n");

    // The domain's own footer; an incoming marker drops it.
    TearDown();
    SetUp();
    write_file("other.txt", "other footer\n");
    set(qn::M_QUARNMTA_PATH, {work_.c_str()});
    set(qn::M_ADD_FOOTER, {"other.txt *.net", "footer.txt default"});
    open({{"<a@x>", ""}}, "<s@mail.example.net>");
    EXPECT_EQ(chan().txn.footer, work_ + "other.txt");
    message("X-QUARNMTAFooter: true\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(grab().message,
              received_line() + "X-QUARNMTAFooter: true\nX-Rcpt-To: <a@x>\n\nbody\n");

    // Messages that already passed a server get no footer at the end.
    TearDown();
    SetUp();
    write_file("footer.txt", "foot\n");
    set(qn::M_QUARNMTA_PATH, {work_.c_str()});
    set(qn::M_ADD_FOOTER, {"footer.txt default"});
    open();
    message("Received: from elsewhere\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(grab().message.find("foot\n"), std::string::npos);
}

TEST_F(Data, DataCommandRefusalsAndReplies) {
    // No MAIL.
    EXPECT_EQ(send("HELO client.example.test\r\n").substr(0, 3), "250");
    EXPECT_EQ(send("DATA\r\n"), "503 Command DATA rejected: no valid from field\r\n");
    EXPECT_EQ(chan().sess.badcoms, 1);
    // MAIL but no recipient.
    EXPECT_EQ(send("MAIL FROM:<s@x>\r\n"), "250 Command MAIL OK\r\n");
    EXPECT_EQ(send("DATA\r\n"), "503 Command DATA rejected: no valid rcpt fields\r\n");
    EXPECT_EQ(chan().sess.badcoms, 2);
    EXPECT_EQ(chan().state, mta::C_NORM);
    // A vanished sender is taken without recipients.
    chan().txn.mailaction = 2;
    EXPECT_EQ(lines(send("DATA\r\n")), (std::vector<std::string>{k354}));
    EXPECT_EQ(chan().state, mta::C_DATA);
    EXPECT_EQ(mta::cmd_getchanstate(kChan), mta::CS_HEADER);
    send("S: s\r\n\r\n");
    EXPECT_EQ(mta::cmd_getchanstate(kChan), mta::CS_BODY);

    // BODY=8BITMIME gets the 8BITMIME form.
    TearDown();
    SetUp();
    open();
    chan().txn.bitflags = 0x01;
    EXPECT_EQ(send("DATA\r\n"),
              "354 Command DATA Start 8BITMIME mail input; end with <CRLF>.<CRLF>\r\n");
}

TEST_F(Data, SelfHopTest) {
    struct Case {
        const char* line;
        int result;
    } cases[] = {
        {"Received: from mail.example.test by mail.example.test ; now", 0},
        {"Received: from mail.example.test  by  mail.example.test x", 0},
        {"Received: from mail.example.test by mail.example.test", 1},  // C needs a blank after
        {"Received: from other.test by other.test ; now", 1},
        {"Received: from mail.example.test ([1.2.3.4]) by mail.example.test ; now", 1},
        {"received: from mail.example.test by mail.example.test ; now", 1},
        {"Received: from", 1},
        {"", 1},
    };
    for (const auto& k : cases) EXPECT_EQ(mta::cmd_chkloop(k.line), k.result) << k.line;
}

}  // namespace
